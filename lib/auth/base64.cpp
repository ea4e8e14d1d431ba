/*
 * Converts bytes to base64 text and back: encoding turns each three bytes into four 6-bit alphabet
 * symbols, and decoding maps characters through a compile-time table and emits bytes whenever four
 * symbols or a padding sign close a group.
 */
#include "auth/base64.h"

#include <array>
#include <cstdint>

namespace vantrel::auth {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kSkip = -1;
constexpr int8_t kPad = -2;

// Entries start as kSkip, so only the 64 alphabet characters and "=" get values; every other
// character is ignored by the decoder.
constexpr std::array<int8_t, 128> makeTable() {
    std::array<int8_t, 128> table{};
    for (auto& v : table) v = kSkip;
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    table['='] = kPad;
    return table;
}
constexpr std::array<int8_t, 128> kTable = makeTable();

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    // Four characters per started triple: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                           static_cast<uint8_t>(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest != 0) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        // For "f" (0x66), v is 0x660000, giving symbols 25 and 32, so the output is "Zg==".
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64Decode(std::string_view text) {
    std::string out;
    uint32_t group = 0;
    int symbols = 0;
    // Emits the bytes of `count` symbols of the current group.
    auto flush = [&](int count) {
        // A group of n symbols holds n - 1 whole bytes, so a count of 0 or 1 emits nothing and
        // only resets the state.
        if (count >= 2) out += static_cast<char>(group >> 16);
        if (count >= 3) out += static_cast<char>((group >> 8) & 0xFF);
        if (count >= 4) out += static_cast<char>(group & 0xFF);
        group = 0;
        symbols = 0;
    };
    for (const char ch : text) {
        if (ch == '\0') break;
        // Masking to seven bits keeps the index inside the 128-entry table.
        const int8_t v = kTable[static_cast<uint8_t>(ch) & 0x7F];
        if (v == kSkip) continue;
        if (v == kPad) {
            // "=" ends the group after what its symbols hold.
            group <<= 6 * (4 - symbols);
            flush(symbols);
            continue;
        }
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++symbols == 4) flush(4);
    }
    // A lone leftover symbol holds no whole byte and is dropped; two or three are shifted into
    // place as if padded, so "YWI" gives "ab".
    if (symbols >= 2) {
        group <<= 6 * (4 - symbols);
        flush(symbols);
    }
    return out;
}

}  // namespace vantrel::auth
