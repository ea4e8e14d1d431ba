#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tvxsvc/service_shell.h"

namespace vantrel::tvxsvc {

inline constexpr uint16_t kControlPort = 43434;

// The running RPC server; stopping it ends every client session.
class RpcServerHolder {
public:
    RpcServerHolder() = default;
    ~RpcServerHolder();
    RpcServerHolder(const RpcServerHolder&) = delete;
    RpcServerHolder& operator=(const RpcServerHolder&) = delete;

    uint16_t port() const { return port_; }

private:
    friend std::unique_ptr<RpcServerHolder> startRpcServer(uint16_t port, const std::string& baseFolder);
    uint16_t port_ = 0;
};

// Starts the control RPC server on 127.0.0.1:`port` (host order; 0 picks
// one) with "dbSSL" under `baseFolder`. Null when it did not start; the
// reason is in the error log.
std::unique_ptr<RpcServerHolder> startRpcServer(uint16_t port, const std::string& baseFolder);

// The program's holder over `fsm`, with the RPC server's base folder taken
// from `folders.state`.
std::unique_ptr<EngineHolder> makeEngineHolder(VpnFSM& fsm, const ServiceFolders& folders);

}  // namespace vantrel::tvxsvc
