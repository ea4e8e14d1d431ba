#include "tvxsvc/engine_holder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/passed_sockets.h"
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
        : clock_(clock), engine_(VpnConfig::instance(), fsm, clock), manager_(engine_, engine_) {}
    bool startServer(const ServiceFolders& folders, std::string& why) {
        RpcServerOptions options{vpncmgr::controlPort(), folders.state};
        options.clock = &clock_;
        platform::PassedSockets& passed = passedControlSockets();
        options.passedStream = passed.stream.release();
        options.passedDatagram = passed.datagram.release();
        server_ = startRpcServer(manager_, options, &why);
        return server_ != nullptr;
    }

private:
    const utils::Clock& clock_;
    VpnEngine engine_;
    VpnManager manager_;
    std::unique_ptr<RpcServerHolder> server_;
};

}  // namespace

bool prepareStateFolder(const std::string& path, std::string& why) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        if (ec) {
            why = "state folder " + path + ": " + ec.message();
            return false;
        }
    }
    if (::lstat(path.c_str(), &st) != 0) {
        why = "state folder " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = "state folder " + path + " is not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        why = "state folder " + path + " is owned by uid " + std::to_string(st.st_uid) + ", not root";
        return false;
    }
    // Every user's tray program reads the published certificate here; the
    // key stays in "dbSSL", which is root's alone.
    if ((st.st_mode & 07777) != kStateFolderMode && ::chmod(path.c_str(), kStateFolderMode) != 0) {
        why = "state folder " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::unique_ptr<EngineHolder> makeEngineHolder(VpnFSM& fsm, const ServiceFolders& folders, std::string& why) {
    // The reason follows the start error on stderr (the journal under
    // systemd) and on the status lines: a port that another process holds
    // must be found without reading the error log.
    if (!prepareStateFolder(folders.state, why)) {
        logError("RpcServer", "CellBase Server error: %s.", why.c_str());
        why += ".";
        return nullptr;
    }
    auto holder = std::make_unique<ProgramHolder>(fsm, utils::testScaledClock(folders.root));
    if (!holder->startServer(folders, why)) {
        while (!why.empty() && (why.back() == '\n' || why.back() == '.')) why.pop_back();
        why = "the control channel cannot be opened: " + why + ".";
        return nullptr;
    }
    return holder;
}

}  // namespace vantrel::tvxsvc
