#pragma once

#include <string>
#include <string_view>

namespace vantrel::utils {

// Code-page identifiers as the system names them. On Linux the system ("ANSI")
// code page is UTF-8, so every code page converts as UTF-8.
constexpr unsigned kCodePageAnsi = 0;
constexpr unsigned kCodePageUtf8 = 65001;

// UTF-16 to the code page's bytes into `out`; `out` is empty when the text
// can't be converted. Returns &out.
std::string* wideToMultiByte(std::u16string_view text, std::string& out, unsigned codePage);
// The code page's bytes to UTF-16 into `out`; empty when invalid. Returns &out.
std::u16string* multiByteToWide(std::u16string& out, std::string_view text, unsigned codePage);

// System code page to UTF-8 and back, through UTF-16 (both identity on valid
// UTF-8 here; invalid input gives an empty text).
void ansiToUtf8(std::string_view text, std::string& out);
void utf8ToAnsi(std::string_view text, std::string& out);

}  // namespace vantrel::utils
