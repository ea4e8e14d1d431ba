#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tvxsvc/service_shell.h"
#include "utils/clock.h"

namespace vantrel::tvxsvc {

// Under a test root only: how many times as fast the engine's clock runs
// (reconnect delays), an integer 1-1000. Ignored without a test root, so
// that it cannot change a service started by the system.
inline constexpr const char* kTimeScaleVariable = "VANTREL_TIME_SCALE";

// The engine's clock for a program with `folders`: steady time, or under a
// test root as many times as fast as the time-scale variable says (the
// first valid scale read stays for the process).
const utils::Clock& engineClock(const ServiceFolders& folders);

// The state folder's mode: "dbSSL" (0700, with the key) and the published
// certificate, which every user reads, lie in it.
inline constexpr mode_t kStateFolderMode = 0755;

// Makes the state folder `path` (with its parents) when missing and leaves
// it root's, kStateFolderMode. False, with the reason in `why`, for a link,
// anything but a folder, or a folder of another owner.
bool prepareStateFolder(const std::string& path, std::string& why);

// The program's holder: the configuration model, the engine over `fsm`, the
// client manager and the RPC server with "dbSSL" in `folders.state`. Null
// when the RPC server did not start.
std::unique_ptr<EngineHolder> makeEngineHolder(VpnFSM& fsm, const ServiceFolders& folders);

}  // namespace vantrel::tvxsvc
