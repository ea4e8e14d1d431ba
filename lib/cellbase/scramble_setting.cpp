#include "cellbase/scramble_setting.h"

namespace vantrel::cellbase {

std::string scrambleKeySetting(platform::Registry& registry) {
    // Only the first 24 characters count; anything far longer is not a
    // scramble text.
    constexpr std::size_t kMaxBytes = 256;
    auto text = registry.readString(kScrambleTextKey, kScrambleTextValue, kMaxBytes);
    if (!text || text->empty()) return kDefaultScrambleText;
    return std::move(*text);
}

}  // namespace vantrel::cellbase
