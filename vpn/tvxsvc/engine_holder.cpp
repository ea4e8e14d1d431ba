#include "tvxsvc/engine_holder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "cellbase/server.h"
#include "tvxsvc/service_log.h"
#include "tvxsvc/vpn_config.h"
#include "tvxsvc/vpn_fsm.h"

namespace vantrel::tvxsvc {
namespace {

// The control port may be moved for tests.
constexpr const char* kPortVariable = "VANTREL_CONTROL_PORT";

uint16_t controlPort() {
    const char* value = std::getenv(kPortVariable);
    if (!value || !*value) return kControlPort;
    char* end = nullptr;
    errno = 0;
    const long port = std::strtol(value, &end, 10);
    if (errno != 0 || *end != '\0' || port < 1 || port > 65535) return kControlPort;
    return static_cast<uint16_t>(port);
}

class ProgramHolder final : public EngineHolder {
public:
    explicit ProgramHolder(std::unique_ptr<RpcServerHolder> server) : server_(std::move(server)) {}

private:
    std::unique_ptr<RpcServerHolder> server_;
};

}  // namespace

RpcServerHolder::~RpcServerHolder() { cellbase::cellbase_server_stop(); }

std::unique_ptr<RpcServerHolder> startRpcServer(uint16_t port, const std::string& baseFolder) {
    std::error_code ec;
    std::filesystem::create_directories(baseFolder, ec);
    if (ec) {
        logError("VpnRpc", "Cannot create %s: %s", baseFolder.c_str(), ec.message().c_str());
        return nullptr;
    }
    ::chmod(baseFolder.c_str(), 0700);
    cellbase::CellbaseServerSettings settings;
    settings.port = port;
    settings.baseDir = baseFolder;
    settings.localOnly = true;
    const int32_t code = cellbase::cellbase_server_start(settings);
    if (code != 0) {
        logError("VpnRpc", "Failed to start RPC server (%d): %s", code, settings.errorText.c_str());
        return nullptr;
    }
    auto holder = std::make_unique<RpcServerHolder>();
    holder->port_ = settings.port;
    logDebug(kLogVpnRpc, "RPC server listens on port %u.", static_cast<unsigned>(settings.port));
    return holder;
}

std::unique_ptr<EngineHolder> makeEngineHolder(VpnFSM& /*fsm*/, const ServiceFolders& folders) {
    VpnConfig::instance();
    std::unique_ptr<RpcServerHolder> server = startRpcServer(controlPort(), folders.state);
    if (!server) return nullptr;
    return std::make_unique<ProgramHolder>(std::move(server));
}

}  // namespace vantrel::tvxsvc
