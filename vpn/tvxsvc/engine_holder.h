#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tvxsvc/service_shell.h"

namespace vantrel::tvxsvc {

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
std::unique_ptr<EngineHolder> makeEngineHolder(VpnFSM& fsm, const ServiceFolders& folders, std::string& why);

}  // namespace vantrel::tvxsvc
