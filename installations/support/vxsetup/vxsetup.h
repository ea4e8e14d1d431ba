#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "support/session/session.h"

namespace vantrel::vxsetup {

// The whole program: every installer entry of the driver and service
// libraries, the command-line entries, and the unit texts that the
// package ships ("service-unit PROGRAM", "adapter-unit PROGRAM").
int vxsetupMain(const std::vector<std::string>& args, session::CommandRunner* runner, std::FILE* out, std::FILE* err);

}  // namespace vantrel::vxsetup
