#pragma once

#include <cstdint>
#include <memory>

#include "tvxsvc/service_shell.h"

namespace vantrel::tvxsvc {

inline constexpr uint16_t kControlPort = 43434;
// Moves the control port for tests (decimal, 1-65535).
inline constexpr const char* kControlPortVariable = "VANTREL_CONTROL_PORT";

// The program's holder: the configuration model, the engine over `fsm`, the
// client manager and the RPC server with "dbSSL" in `folders.state`. Null
// when the RPC server did not start.
std::unique_ptr<EngineHolder> makeEngineHolder(VpnFSM& fsm, const ServiceFolders& folders);

}  // namespace vantrel::tvxsvc
