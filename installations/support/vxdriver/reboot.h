#pragma once

#include <cstdint>

#include "support/session/session.h"

namespace vantrel::vxdriver {

// The restart request: Debian's /run/reboot-required, with the package's
// line in /run/reboot-required.pkgs. 0 request created, 1 already placed,
// or a negative HRESULT.
int32_t requestScheduleReboot(session::Session& s);

// Entries: RequestScheduleReboot answers its own codes; the other 0 or 1603.
int RequestScheduleReboot(session::Session& s);
int VXDriverScheduleReboot(session::Session& s);

inline constexpr char kRebootPackage[] = "vantrel";

}  // namespace vantrel::vxdriver
