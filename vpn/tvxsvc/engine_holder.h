#pragma once

#include <cstdint>
#include <memory>

#include "tvxsvc/service_shell.h"

namespace vantrel::tvxsvc {

// The program's holder: the configuration model, the engine over `fsm`, the
// client manager and the RPC server with "dbSSL" in `folders.state`. Null
// when the RPC server did not start.
std::unique_ptr<EngineHolder> makeEngineHolder(VpnFSM& fsm, const ServiceFolders& folders);

}  // namespace vantrel::tvxsvc
