/*
 * ASCII-only case folding for names: lower maps only 'A' to 'Z' onto 'a' to 'z', compareIgnoreCase
 * orders the folded bytes as unsigned values, and lowerCase builds the folded copy.
 */
#include "cellbase/names.h"

#include <algorithm>

namespace vantrel::cellbase {
namespace {

inline unsigned char lower(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes above 0x7F pass unchanged; adding 32 maps 'A' (65) to 'a' (97).
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + 32) : u;
}

}  // namespace

int compareIgnoreCase(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = lower(a[i]);
        const unsigned char y = lower(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    // The texts are equal up to the shorter length, so the shorter sorts first: "ab" comes before
    // "abc".
    return a.size() < b.size() ? -1 : 1;
}

std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(lower(c));
    return out;
}

}  // namespace vantrel::cellbase
