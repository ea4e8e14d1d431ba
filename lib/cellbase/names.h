#pragma once

#include <string>
#include <string_view>

namespace vantrel::cellbase {

// Names of units, variables, columns, functions and options, and STRING
// cells, compare ignoring ASCII case (as the C library's stricmp does).
int compareIgnoreCase(std::string_view a, std::string_view b);
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && compareIgnoreCase(a, b) == 0;
}
// ASCII lower-case copy; the form under which keys and names are indexed.
std::string lowerCase(std::string_view text);

}  // namespace vantrel::cellbase
