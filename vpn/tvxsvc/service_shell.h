#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/service.h"

namespace vantrel::platform {
class EventLog;
class InstanceLocks;
class ServiceHost;
struct PassedSockets;
}  // namespace vantrel::platform

// The entry of the program `tvxsvc`: the service descriptor, the two
// command-line switches, the conflict checks and the server thread that
// keeps the state machine and the engine holder alive until a stop.
namespace vantrel::tvxsvc {

class VpnFSM;

inline constexpr const char* kServiceName = "tvxsvc";
inline constexpr const char* kDisplayName = "Vantrel VPN Client Service";
inline constexpr const char* kVersionText = "6.6.0 build 5729";
inline constexpr const char* kInstanceEvent = "Global\\VPNChkEvent";
// The firewall product's single-instance event and the other client's
// hidden window, both as lock files in the run folder.
inline constexpr const char* kFirewallEvent = "Global\\GmChkEvent";
inline constexpr const char* kOtherClientWindow = "PXF_VpnClient_hiddenWnd";
// The test root comes only from the environment: the command line must stay
// exactly "--install" or "--uninstall".
inline constexpr const char* kRootVariable = "VANTREL_ROOT";

// Where the service keeps its files. Each follows systemd's variable for the
// unit's directory settings, else the machine's place under `root` (empty
// outside tests).
struct ServiceFolders {
    std::string root;
    std::string logs;   // with a trailing "/"
    std::string state;  // holds "dbSSL"
    std::string run;    // lock files
    std::string units;  // systemd unit folder of "--install"
    // Where packages put their units (a unit there is not "--install"'s).
    std::vector<std::string> packageUnits;
    std::string registry;  // the registry stand-in
};
ServiceFolders serviceFolders(const std::string& root);
// Where the service keeps its logs, with a trailing "/": `$LOGS_DIRECTORY`
// (set by systemd for `LogsDirectory=vantrel`; the first of several) when
// set, else `root` + "/var/log/vantrel/". `root` is empty outside tests.
std::string serviceLogFolder(const std::string& root = "");

// An engine holder: alive while the service runs, torn down in reverse order
// of building by its destructor.
class EngineHolder {
public:
    virtual ~EngineHolder() = default;
};
// Builds the holder over an initialised state machine; null when it could
// not be built (its own error line is written by then), with `why` in words
// for the administrator (e.g. who holds the control port), or left empty.
using EngineHolderFactory =
    std::function<std::unique_ptr<EngineHolder>(VpnFSM& fsm, const ServiceFolders& folders, std::string& why)>;

// Everything the server thread needs; tests pass doubles.
struct ShellContext {
    platform::ServiceDescriptor& descriptor;
    const platform::InstanceLocks& locks;
    ServiceFolders folders;
    EngineHolderFactory makeHolder;
    // Builds the state machine; null: over the real tunnel.
    std::function<std::unique_ptr<VpnFSM>()> makeFsm;
    // Why the VPN driver could not be opened or the engine holder not be
    // built, in words that say what to do; set by serviceRun, printed after
    // the start error by tvxsvcMain (and shown after it in application mode).
    std::string startCause;
};

// What a failed opening of the VPN driver with `status` (the driver-call
// layer's status) means for the one who started the service; `errorLog`
// is where the details are.
std::string driverFailureCause(int status, const std::string& errorLog);

// The control port's sockets that systemd passed, taken by tvxsvcMain
// before the service starts; the RPC server takes them from here. Empty in
// application mode.
platform::PassedSockets& passedControlSockets();

// Fills `d` for this program; `modulePath` is the program file.
void initServiceDescriptor(platform::ServiceDescriptor& d, const std::string& modulePath);

// True (with errorText set and the error line written) when a conflicting
// product runs.
bool checkConflictingProducts(platform::ServiceDescriptor& d, const platform::InstanceLocks& locks);

// Copies `text` into errorText, cut to 127 characters and terminated.
void setStartError(platform::ServiceDescriptor& d, const char* text);

// The server thread's work, from the conflict checks to the teardown.
void serviceRun(ShellContext& context);

// Writes the unit and its socket unit (display name "tvxsvc", restarts
// twice after 15 s), then sets the display name. False with errno set.
bool installTvxsvc(const std::string& programPath, const std::string& unitFolder);
// The unit as installTvxsvc leaves it; the package ships this same text.
platform::ServiceUnit tvxsvcServiceUnit(const std::string& programPath);
// Removes what installTvxsvc wrote; anything else stays. False with errno
// set: ENOENT when nothing is installed there, EPERM when the unit there is
// another's.
bool uninstallTvxsvc(const std::string& unitFolder);

// The whole program: `args` without the program name, which must be empty or
// exactly one of "--install", "--uninstall", "--help", "--version"; anything
// else prints the usage and starts nothing. Writes its messages to
// stdout (success) and stderr (failure). The exit status of the program: 0;
// 1 when the start failed (also without root) or a switch failed; 2 for a
// command line it does not know, or when another instance holds the lock; 3
// when the service manager could not be reached.
int tvxsvcMain(const std::string& modulePath, const std::vector<std::string>& args, EngineHolderFactory makeHolder);

}  // namespace vantrel::tvxsvc
