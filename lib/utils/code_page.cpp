/*
 * Maps the code-page conversions onto plain UTF-8 and UTF-16 conversion, ignoring the code-page
 * number. ansiToUtf8 and utf8ToAnsi both go through UTF-16.
 */
#include "utils/code_page.h"

#include "utils/text.h"

namespace vantrel::utils {

std::string* wideToMultiByte(std::u16string_view text, std::string& out, unsigned) {
    out = utf16ToUtf8(text);
    return &out;
}

std::u16string* multiByteToWide(std::u16string& out, std::string_view text, unsigned) {
    out = utf8ToUtf16(text);
    return &out;
}

void ansiToUtf8(std::string_view text, std::string& out) {
    std::u16string wide;
    // Since the code page is ignored, this and utf8ToAnsi run the same two steps.
    wideToMultiByte(*multiByteToWide(wide, text, kCodePageAnsi), out, kCodePageUtf8);
}

void utf8ToAnsi(std::string_view text, std::string& out) {
    std::u16string wide;
    wideToMultiByte(*multiByteToWide(wide, text, kCodePageUtf8), out, kCodePageAnsi);
}

}  // namespace vantrel::utils
