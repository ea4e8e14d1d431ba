#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::utils {

// "Jan".."Dec" for 0-11; any other index gives "Jan".
const char* monthName(int index);

struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

// The standard text form, lower-case hex groups joined by "-", no braces.
std::string guidToString(const Guid& guid);

// UTF-8 (the system code page here) to UTF-16. Empty on invalid input.
std::u16string utf8ToUtf16(std::string_view text);
// UTF-16 to UTF-8. Empty on unpaired surrogates.
std::string utf16ToUtf8(std::u16string_view text);

// The system code page's text to wide text; empty for a null or invalid text.
std::u16string ansiToWide(const char* text);

}  // namespace vantrel::utils
