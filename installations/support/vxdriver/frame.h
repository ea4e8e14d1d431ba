#pragma once

#include <string>

#include "support/session/frame.h"

namespace vantrel::vxdriver {

inline constexpr char kStatusTemplate[] = "VXDriver::[1]: [2]{, [3]}{, [4]}";
inline constexpr char kValueTemplate[] = "VXDriver::[1]: [2] = [3] {, [4]}";

// The status and value records of a driver-library action.
inline session::ActionLog actionLog(session::Session& s, const std::string& logName) {
    return session::ActionLog(s, kStatusTemplate, kValueTemplate, logName);
}

// The rundll32 frame's cleaning of a command line: double quotes at its
// end, then at its start, removed.
std::string unquotedCommandLine(const std::string& commandLine);

}  // namespace vantrel::vxdriver
