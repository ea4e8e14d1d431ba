#pragma once

#include <string>

#include "support/session/session.h"

namespace vantrel::vxservice {

// The product service's recovery: the immediate action schedules the
// deferred one, which writes the restart settings as a drop-in of the
// service's unit ("<unit folder>/<name>.service.d/recovery.conf").
int VXServiceProductConfigure(session::Session& s);
int VXServiceExecuteAction(session::Session& s);

struct RecoveryData {
    std::string action;  // trimmed, upper-cased
    std::string service;
    std::string parameters;
};
// "ACTION;service[;parameters]"; false when invalid.
bool parseRecoveryData(const std::string& data, RecoveryData& out);

inline constexpr char kRecoveryDropIn[] = "recovery";

}  // namespace vantrel::vxservice
