/*
 * Encodes bytes as lower-case hex, with or without colons between them. Decoding goes through a
 * 256-entry table built at compile time, where every character that is not a hex digit maps to
 * 0xFF.
 */
#include "utils/hex.h"

#include <array>

namespace vantrel::utils {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Maps '0'-'9' to 0-9 and both cases of a-f to 10-15. Every other entry is 0xFF.
constexpr std::array<uint8_t, 256> kDecode = [] {
    std::array<uint8_t, 256> t{};
    t.fill(0xFF);
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 6; ++i) {
        t['a' + i] = static_cast<uint8_t>(10 + i);
        t['A' + i] = static_cast<uint8_t>(10 + i);
    }
    return t;
}();

}  // namespace

void formatHexColons(char* out, const uint8_t* bytes, std::size_t count) {
    char* p = out;
    for (std::size_t i = 0; i < count; ++i) {
        // A colon goes before every byte but the first: {0x0a, 0xff} gives "0a:ff" plus the
        // terminator, 6 bytes, which is 3 * count.
        if (i) *p++ = ':';
        *p++ = kDigits[bytes[i] >> 4];
        *p++ = kDigits[bytes[i] & 0x0F];
    }
    *p = '\0';
}

bool hexEncode(const uint8_t* bytes, std::size_t count, std::size_t size, char* buf) {
    if (!buf || size == 0) return false;
    // Two digits per byte plus the terminator: 3 bytes need 7. With count 0, null bytes or a small
    // buffer still give an empty text and true.
    if (!bytes || size < 2 * count + 1) {
        buf[0] = '\0';
        return count == 0;
    }
    for (std::size_t i = 0; i < count; ++i) {
        buf[2 * i] = kDigits[bytes[i] >> 4];
        buf[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    buf[2 * count] = '\0';
    return true;
}

std::size_t hexDecode(const char* text, std::size_t length, uint8_t* out) {
    const std::size_t n = length / 2;
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t hi = kDecode[static_cast<uint8_t>(text[2 * i])];
        const uint8_t lo = kDecode[static_cast<uint8_t>(text[2 * i + 1])];
        // The sum is cut to 8 bits: "z0" gives 255 * 16 = 4080, stored as 240.
        out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return n;
}

}  // namespace vantrel::utils
