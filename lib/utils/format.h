#pragma once

#include <cstdarg>
#include <cstddef>

namespace vantrel::utils {

// Bounded printf into `buf` of `size` bytes; the text is always terminated and
// cut at size - 1 characters when it does not fit. Returns the characters
// written (never more than size - 1). A null buffer or size 0 writes nothing.
[[gnu::format(printf, 3, 4)]] int safeSnprintf(char* buf, std::size_t size, const char* fmt, ...);
[[gnu::format(printf, 3, 0)]] int safeVsnprintf(char* buf, std::size_t size, const char* fmt, va_list args);

}  // namespace vantrel::utils
