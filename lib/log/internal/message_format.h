#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace vantrel::log::internal {

// printf into at most `maxLength` characters. Control characters (other than
// tab) in the text of %s and %c arguments are escaped as \n, \r or \xNN, so
// that an argument cannot break or forge a line; the format's own text is
// kept. A format with positional arguments ("%1$s") is escaped as a whole.
// %n writes nothing and stores nothing.
[[gnu::format(printf, 1, 0)]] std::string formatMessage(const char* format, va_list args, std::size_t maxLength);

// Appends `text` with its control characters (other than tab) escaped.
void appendEscaped(std::string& out, const char* text, std::size_t length);

}  // namespace vantrel::log::internal
