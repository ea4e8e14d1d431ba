/*
 * Holds the service library's log templates and the helper that builds an action log from them.
 * The helper fills in the status and value templates, with the log name given.
 */
#pragma once

#include <string>

#include "support/session/frame.h"

namespace vantrel::vxservice {

// [1] takes the log name and [2] to [4] the values; a braced group whose field is empty drops out,
// so the status {"tvxsvc", "X", ""} logs "VXService::Name : tvxsvc, X".
inline constexpr char kStatusTemplate[] = "VXService::[1] : [2]{, [3]}{, [4]}";
inline constexpr char kValueTemplate[] = "VXService::[1] : [2] = [3] {, [4]}";
inline constexpr char kInvalidValueTemplate[] = "VXService::[1] : Invalid value of [2] {(= [3])}{, [4]}";

inline session::ActionLog actionLog(session::Session& s, const std::string& logName) {
    return session::ActionLog(s, kStatusTemplate, kValueTemplate, logName);
}

// Writes the invalid-value line through `record` (its template replaced).
void invalidValueLine(session::InstallerRecord& record, const std::string& action, const std::string& name,
                      const std::string& value);

}  // namespace vantrel::vxservice
