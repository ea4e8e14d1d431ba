/*
 * Converts between UTF-8 and UTF-16 by decoding each code point and encoding it again, and formats
 * month names and GUIDs. Both converters reject input as a whole: the first malformed sequence
 * makes them return an empty string, so an empty result means either empty or invalid input.
 */
#include "utils/text.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace vantrel::utils {

const char* monthName(int index) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Out-of-range indexes, negative ones included, fall back to "Jan" instead of reading past the
    // table.
    return index >= 0 && index < 12 ? kMonths[index] : kMonths[0];
}

std::string guidToString(const Guid& g) {
    // 36 characters (32 hex digits and 4 dashes) plus the terminating NUL.
    char buf[37];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.data1, g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return buf;
}

std::u16string utf8ToUtf16(std::string_view in) {
    std::u16string out;
    // Each UTF-8 byte yields at most one UTF-16 unit, so the input size is an upper bound.
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto b0 = static_cast<uint8_t>(in[i]);
        uint32_t cp;
        std::size_t len;
        // The lead byte's high bits give the sequence length and its low bits the first bits of
        // the code point; a continuation byte or a byte of 0xF8 and above in lead position fails.
        if (b0 < 0x80) {
            cp = b0;
            len = 1;
        } else if ((b0 & 0xE0) == 0xC0) {
            cp = b0 & 0x1F;
            len = 2;
        } else if ((b0 & 0xF0) == 0xE0) {
            cp = b0 & 0x0F;
            len = 3;
        } else if ((b0 & 0xF8) == 0xF0) {
            cp = b0 & 0x07;
            len = 4;
        } else {
            return {};
        }
        if (i + len > in.size()) return {};
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<uint8_t>(in[i + k]);
            if ((b & 0xC0) != 0x80) return {};
            cp = (cp << 6) | (b & 0x3F);
        }
        // The minimum code point for each length rejects overlong forms: C0 80 decodes to 0, below
        // 0x80, so it fails; surrogate values and anything past U+10FFFF fail too.
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
        if (cp >= 0x10000) {
            // Split into a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving 0xD83D (0xD800
            // + 0x3D) and 0xDE00 (0xDC00 + 0x200).
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        uint32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return {};
            // A high surrogate must be followed by a low one; D83D DE00 rebuilds 0x10000 + (0x3D
            // << 10) + 0x200 = 0x1F600, which the last branch writes as F0 9F 98 80.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[++i] - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return {};
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::u16string ansiToWide(const char* text) {
    if (!text) return {};
    const std::size_t len = std::strlen(text);
    if (len > static_cast<std::size_t>(INT_MAX)) return {};
    return utf8ToUtf16({text, len});
}

}  // namespace vantrel::utils
