#pragma once

#include <string>

#include "platform/registry.h"

namespace vantrel::cellbase {

// Where the scramble text lives: one registry value that the service, the GUI
// and the helper all read, because values one of them writes the others must
// decode. Installations that never set it use the built-in default.
inline constexpr const char* kScrambleTextKey = "SOFTWARE\\Vantrel\\tvxgui";
inline constexpr const char* kScrambleTextValue = "ScrambleText";
inline constexpr const char* kDefaultScrambleText = "load_peppers_word(3829)";

// The configured scramble text, or kDefaultScrambleText when the value is
// missing, empty or unreadable. Pass the result to setScrambleKey.
std::string scrambleKeySetting(platform::Registry& registry);

}  // namespace vantrel::cellbase
