/*
 * Bounded printf: clamps the size to the int range and turns vsnprintf's full text length into the
 * count actually written.
 */
#include "utils/format.h"

#include <cstdio>

namespace vantrel::utils {

int safeVsnprintf(char* buf, std::size_t size, const char* fmt, va_list args) {
    if (!buf || size == 0) return 0;
    if (size == 1) {
        buf[0] = '\0';
        return 0;
    }
    constexpr std::size_t kMaxSize = 0x7FFFFFFF;
    // Clamped so the count still fits the int that is returned.
    if (size > kMaxSize) size = kMaxSize;
    const int n = std::vsnprintf(buf, size, fmt, args);
    if (n < 0) {
        buf[0] = '\0';  // a formatting error leaves no partial text behind
        return 0;
    }
    // Size 5 with the text "abcdefg": vsnprintf returns 7 and leaves "abcd", so this returns 4.
    if (static_cast<std::size_t>(n) >= size) return static_cast<int>(size - 1);
    return n;
}

int safeSnprintf(char* buf, std::size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = safeVsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

}  // namespace vantrel::utils
