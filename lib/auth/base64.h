#pragma once

#include <string>
#include <string_view>

namespace vantrel::auth {

// RFC 4648 alphabet with "=" padding, no line breaks.
std::string base64Encode(std::string_view bytes);

// Never fails: white space and characters outside the alphabet are skipped,
// a NUL ends the input. An unpadded tail of two or three symbols gives its
// one or two bytes; a single left-over symbol carries no whole byte.
std::string base64Decode(std::string_view text);

}  // namespace vantrel::auth
