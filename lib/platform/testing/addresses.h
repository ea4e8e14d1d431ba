#pragma once

// Address literals for tests: network-order values as the layers take them.

#include <cstdint>
#include <cstring>

#include "platform/ip_helper.h"

namespace vantrel::platform::testing {

inline uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
}

// The mask of a prefix length.
inline uint32_t pfx(int bits) { return maskFromPrefix(bits); }

}  // namespace vantrel::platform::testing
