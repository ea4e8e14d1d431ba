/*
 * Reads and writes 16- and 32-bit big-endian and 16-bit little-endian fields byte by byte, so
 * neither alignment nor host byte order matters.
 */
#pragma once

#include <cstdint>

namespace vantrel::utils {

// Network (big-endian) and little-endian fields in packet bytes, at any
// alignment.
inline uint16_t loadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline uint32_t loadBe32(const uint8_t* p) {
    // Each byte is widened to uint32_t first; shifted as a promoted int, p[0] << 24 could reach
    // the sign bit.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline void storeBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void storeBe32(uint8_t* p, uint32_t v) {
    storeBe16(p, static_cast<uint16_t>(v >> 16));
    storeBe16(p + 2, static_cast<uint16_t>(v));
}

inline uint16_t loadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline void storeLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace vantrel::utils
