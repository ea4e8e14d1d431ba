#include "tvxsvc/engine_holder.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "tvxsvc/rpc_commands.h"
#include "tvxsvc/vpn_engine.h"
#include "tvxsvc/vpn_fsm.h"
#include "tvxsvc/vpn_manager.h"
#include "utils/clock.h"
#include "vpncmgr/control_port.h"
#include "vpncmgr/service_log.h"
#include "vpncmgr/vpn_config.h"

namespace vantrel::tvxsvc {
namespace {

using vpncmgr::logError;

}  // namespace

namespace {

// Members in building order; destroyed in reverse: RPC server (ends every
// session), manager, engine (disconnects and waits).
class ProgramHolder final : public EngineHolder {
public:
    ProgramHolder(VpnFSM& fsm, const utils::Clock& clock)
        : engine_(VpnConfig::instance(), fsm, clock), manager_(engine_, engine_) {}
    bool startServer(const ServiceFolders& folders) {
        server_ = startRpcServer(manager_, RpcServerOptions{vpncmgr::controlPort(), folders.state});
        return server_ != nullptr;
    }

private:
    VpnEngine engine_;
    VpnManager manager_;
    std::unique_ptr<RpcServerHolder> server_;
};

}  // namespace

std::unique_ptr<EngineHolder> makeEngineHolder(VpnFSM& fsm, const ServiceFolders& folders) {
    std::error_code ec;
    std::filesystem::create_directories(folders.state, ec);
    if (ec) {
        logError("RpcServer", "CellBase Server error: %s.", ec.message().c_str());
        return nullptr;
    }
    ::chmod(folders.state.c_str(), 0700);
    auto holder = std::make_unique<ProgramHolder>(fsm, utils::testScaledClock(folders.root));
    if (!holder->startServer(folders)) return nullptr;
    return holder;
}

}  // namespace vantrel::tvxsvc
