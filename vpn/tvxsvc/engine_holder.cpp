#include "tvxsvc/engine_holder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tvxsvc/rpc_commands.h"
#include "tvxsvc/vpn_engine.h"
#include "tvxsvc/vpn_fsm.h"
#include "tvxsvc/vpn_manager.h"
#include "vpncmgr/control_port.h"
#include "vpncmgr/service_log.h"
#include "vpncmgr/vpn_config.h"

namespace vantrel::tvxsvc {
namespace {

using vpncmgr::logError;

}  // namespace

const utils::Clock& engineClock(const ServiceFolders& folders) {
    if (folders.root.empty()) return utils::steadyClock();
    const char* value = std::getenv(kTimeScaleVariable);
    if (!value || !*value) return utils::steadyClock();
    char* end = nullptr;
    errno = 0;
    const long scale = std::strtol(value, &end, 10);
    if (errno != 0 || *end != '\0' || scale < 1 || scale > 1000) return utils::steadyClock();
    static const utils::ScaledClock clock(static_cast<uint32_t>(scale));
    return clock;
}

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
    auto holder = std::make_unique<ProgramHolder>(fsm, engineClock(folders));
    if (!holder->startServer(folders)) return nullptr;
    return holder;
}

}  // namespace vantrel::tvxsvc
