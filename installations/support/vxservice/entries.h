#pragma once

#include <vector>

#include "support/session/command_line.h"

namespace vantrel::vxservice {

// The service library's installer entries.
std::vector<session::ActionEntry> actionEntries();

}  // namespace vantrel::vxservice
