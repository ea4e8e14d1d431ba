#pragma once

#include <vector>

#include "support/session/command_line.h"

namespace vantrel::vxdriver {

// The driver library's installer entries and command-line entries.
std::vector<session::ActionEntry> actionEntries();
std::vector<session::CommandEntry> commandEntries();

}  // namespace vantrel::vxdriver
