/*
 * Runs the VPN client service and its command-line switches. tvxsvcMain parses the arguments,
 * answers help, version and usage errors at once, requires root, works out the folders from
 * systemd variables or a root prefix, and opens the logs. It then either installs or removes the
 * systemd units, or runs the service. For a run it takes the control sockets systemd passed, sets
 * up the config registry and instance locks, and stores a ShellContext in the process-wide Program
 * record. It then hands the descriptor to platform::runService, whose run callback is serviceRun.
 * serviceRun checks for conflicting products, starts sockets, initialises the VpnFSM and keeps an
 * engine holder alive until the stop flag is set, leaving a fixed error text and a cause behind
 * for reportStartFailure.
 */
#include "tvxsvc/service_shell.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "libvpn/vvpn_calls.h"
#include "log/log_man.h"
#include "platform/event_log.h"
#include "platform/instance_lock.h"
#include "platform/os_info.h"
#include "platform/passed_sockets.h"
#include "platform/registry.h"
#include "platform/service_host.h"
#include "platform/tap_device.h"
#include "platform/vantrel_units.h"
#include "tvxsvc/vpn_fsm.h"
#include "utils/error_text.h"
#include "utils/sockets.h"
#include "utils/standard_output.h"
#include "vpncmgr/control_port.h"
#include "vpncmgr/service_log.h"
#include "vpncmgr/vpn_config.h"

namespace vantrel::tvxsvc {
namespace {

using vpncmgr::closeLogs;
using vpncmgr::logDebug;
using vpncmgr::logError;
using vpncmgr::openLogs;
using vpncmgr::VpnConfig;
using enum vpncmgr::LogCategory;
using namespace std::chrono_literals;

// The first folder of a systemd directory variable (several are joined by
// ":"), else `fallback`.
std::string fromVariable(const char* name, const std::string& fallback) {
    // An unset or empty variable gives the fallback.
    const char* value = std::getenv(name);
    if (!value || !*value) return fallback;
    const std::string text = value;
    // With "/run/a:/run/b" this yields "/run/a"; with no ':' find returns npos and substr keeps
    // the whole text.
    return text.substr(0, text.find(':'));
}

// Serialises building and destroying the holder; at most one exists.
std::mutex& holderMutex() {
    static std::mutex mu;  // guards holderExists(); taken alone
    return mu;
}
bool& holderExists() {
    static bool exists = false;
    return exists;
}

// Returns null without calling the factory when a holder already exists or no factory was given;
// only the factory fills `why`.
std::unique_ptr<EngineHolder> createEngineHolder(ShellContext& context, VpnFSM& fsm, std::string& why) {
    std::lock_guard lock(holderMutex());
    if (holderExists() || !context.makeHolder) return nullptr;
    std::unique_ptr<EngineHolder> holder = context.makeHolder(fsm, context.folders, why);
    // The flag is set only for a holder actually built, so a failed build leaves the slot free for
    // a later try.
    holderExists() = holder != nullptr;
    return holder;
}

// Resets under the same mutex as creation and clears the flag, so a new holder can be built
// afterwards.
void destroyEngineHolder(std::unique_ptr<EngineHolder>& holder) {
    std::lock_guard lock(holderMutex());
    holder.reset();
    holderExists() = false;
}

// The cause beside the fixed start error: for the logs and stderr
// (tvxsvcMain) and for the status lines of application mode.
void setStartCause(ShellContext& context, const std::string& cause) {
    context.startCause = cause;
    // strncpy does not terminate a source as long as the limit, hence the explicit '\0'; with a
    // 256-byte field at most 255 characters are kept.
    std::strncpy(context.descriptor.errorCause, cause.c_str(), sizeof context.descriptor.errorCause - 1);
    context.descriptor.errorCause[sizeof context.descriptor.errorCause - 1] = '\0';
}

// Builds the holder, reports "running" only once it exists, waits for the
// stop flag and tears the holder down. False when it could not be built.
bool runEngineHolder(ShellContext& context, VpnFSM& fsm, std::string& why) {
    std::unique_ptr<EngineHolder> holder = createEngineHolder(context, fsm, why);
    if (!holder) return false;
    // Set only after the holder exists, so "running" is never reported for an engine that failed
    // to build.
    context.descriptor.running = 1;
    // Blocks this thread until the stop flag is set; the holder is destroyed only after that.
    context.descriptor.stopFlag.waitSet();
    destroyEngineHolder(holder);
    return true;
}

}  // namespace

// One function-local set for the process; tvxsvcMain fills it before runService starts any thread.
platform::PassedSockets& passedControlSockets() {
    static platform::PassedSockets sockets;
    return sockets;
}

// The first folder of LOGS_DIRECTORY, given a trailing '/' because callers append file names
// directly, as in the "error.log" path of serviceRun.
std::string serviceLogFolder(const std::string& root) {
    if (const char* logs = std::getenv("LOGS_DIRECTORY"); logs && *logs) {
        std::string folder(logs);
        folder = folder.substr(0, folder.find(':'));
        if (folder.back() != '/') folder += '/';
        return folder;
    }
    return root + "/var/log/vantrel/";
}

// With an empty root the defaults are the plain system paths, e.g. "/var/lib/vantrel"; units and
// registry always sit under the root, while logs, state and run may come from systemd variables.
ServiceFolders serviceFolders(const std::string& root) {
    ServiceFolders f;
    f.root = root;
    f.logs = serviceLogFolder(root);
    f.state = fromVariable("STATE_DIRECTORY", root + "/var/lib/vantrel");
    f.run = fromVariable("RUNTIME_DIRECTORY", root + platform::kDefaultRunFolder);
    f.units = root + platform::kDefaultUnitFolder;
    f.packageUnits = {root + "/lib/systemd/system", root + "/usr/lib/systemd/system"};
    f.registry = root + platform::kDefaultRegistryRoot;
    return f;
}

void initServiceDescriptor(platform::ServiceDescriptor& d, const std::string& modulePath) {
    d.dialogId = 1001;
    d.iconId = 136;
    d.statusTextId = 1002;
    d.dialogClassName = kServiceName;
    d.serviceMode = 0;
    d.serviceName = kServiceName;
    d.eventName = kInstanceEvent;
    d.displayName = kDisplayName;
    d.versionText = kVersionText;
    // These flags are combined with eventName in tvxsvcMain to form the instance lock name.
    d.osFlags = platform::osInfo().flags;
    (void)modulePath;
}

void setStartError(platform::ServiceDescriptor& d, const char* text) {
    // Truncated and always terminated, as in setStartCause.
    std::strncpy(d.errorText, text, sizeof d.errorText - 1);
    d.errorText[sizeof d.errorText - 1] = '\0';
}

namespace {

// What holds a conflicting product's lock, for the error log.
void logHolder(const platform::InstanceLocks& locks, const char* event) {
    const std::string holder = locks.holderText(event);
    if (!holder.empty()) logError("main", "%s.", holder.c_str());
}

}  // namespace

// The firewall is checked before another client, and the first match wins. On true the conflict
// has been logged and the start error set; the caller then sets errorFlag.
bool checkConflictingProducts(platform::ServiceDescriptor& d, const platform::InstanceLocks& locks) {
    if (locks.isHeld(kFirewallEvent)) {
        logError("main", "%s %s failed to start because Vantrel Gatemark Firewall is running.", d.displayName.c_str(),
                 d.versionText.c_str());
        logHolder(locks, kFirewallEvent);
        setStartError(d, "Cannot run concurrently with Vantrel Gatemark Firewall.");
        return true;
    }
    if (locks.isHeld(kOtherClientWindow)) {
        logError("main", "%s %s failed to start because another instance of Vantrel VPN Client is running.",
                 d.displayName.c_str(), d.versionText.c_str());
        logHolder(locks, kOtherClientWindow);
        setStartError(d, "Cannot run concurrently with another Vantrel VPN Client.");
        return true;
    }
    return false;
}

// Turns a driver status into the cause line shown after the fixed start error; errorLog is the
// path of the error log, named in the text.
std::string driverFailureCause(int status, const std::string& errorLog) {
    switch (status) {
        case vpn::VVPN_STATUS_DETECT_NETWORK:
            return std::string("no VPN adapter (a network device with the alias \"") + platform::kAdapterDescription +
                   "\"): \"systemctl restart vantrel-adapter@vvnet0\" makes it where the package is installed, "
                   "\"scripts/adapter create\" in a source tree.";
        case vpn::VVPN_STATUS_API_ALREADY_OPENED:
            return "the VPN adapter is in use by another program; " + errorLog + " names it.";
        case vpn::VVPN_STATUS_NOT_INSTALLED:
        case vpn::VVPN_STATUS_DRIVER_DISABLED:
            return "the kernel's TUN/TAP driver (/dev/net/tun) cannot be used; " + errorLog + " says why.";
        default: {
            // Any other status is rendered through VVpnStatusString into a fixed-size buffer.
            std::array<char, vpn::kStatusTextSize> text{};
            vpn::VVpnStatusString(text, status);
            return std::string("Unable to open VPN driver: ") + text.data() + " More in " + errorLog + ".";
        }
    }
}

void serviceRun(ShellContext& context) {
    platform::ServiceDescriptor& d = context.descriptor;
    // An error already recorded leaves nothing to do.
    if (d.errorFlag) return;
    if (checkConflictingProducts(d, context.locks)) {
        d.errorFlag = 1;
        return;
    }
    // From here socketsCleanup at the end runs on every path, so the startup and cleanup calls
    // stay paired.
    const int code = utils::socketsStartup();
    if (code != 0) {
        logError("main", "Call of initSockets failed (%d).", code);
        setStartError(d, "Failed to initialize application.");
        d.errorFlag = 1;
        return;
    }
    logDebug(kLogInfo, "%s %s started.", d.displayName.c_str(), d.versionText.c_str());

    // A context factory, if given, supplies the state machine; otherwise a default VpnFSM is made.
    std::unique_ptr<VpnFSM> fsm = context.makeFsm ? context.makeFsm() : std::make_unique<VpnFSM>();
    // Called only for its effect; the result is discarded.
    VpnFSM::globalGmMutex();
    // The adapter lock folder is set before init so the driver opening in init uses the run
    // folder.
    vpn::setAdapterLockFolder(context.folders.run);
    fsm->init();
    int error = 0;
    // kVpnError leaves the driver status in `error`, which driverFailureCause turns into the
    // cause.
    if (fsm->GetStatus(&error) == kVpnError) {
        logError("VpnFSM", "Failed to initialize VPN driver (%d).", error);
        setStartError(d, "Failed to initialize vpn driver.");
        setStartCause(context, driverFailureCause(error, context.folders.logs + "error.log"));
        d.errorFlag = 1;
    } else if (std::string why; !runEngineHolder(context, *fsm, why)) {
        setStartError(d, "Failed to start VPN Client Service.");
        setStartCause(context, why);
        d.errorFlag = 1;
    }
    // Shutdown runs whether or not the start failed, before the FSM is freed.
    fsm->shutdown();
    fsm.reset();
    logDebug(kLogInfo, "%s %s stopped.", d.displayName.c_str(), d.versionText.c_str());
    utils::socketsCleanup();
}

// Ties this file's names and port to the constants the platform unit writer uses; any mismatch
// fails the build.
static_assert(std::string_view(kServiceName) == platform::kTvxsvcUnitName);
static_assert(std::string_view(kDisplayName) == platform::kTvxsvcDisplayName);
static_assert(vpncmgr::kControlPort == platform::kTvxsvcControlPort);

// Fails without updating if the first step fails; errno from that failure is what runSwitch
// inspects.
bool installTvxsvc(const std::string& programPath, const std::string& unitFolder) {
    const platform::SystemdUnits units(unitFolder);
    if (!platform::installService(programPath, units)) return false;
    // The unit is written with the short name first; the display name and the
    // restarts (the failure actions) follow as a second step.
    return units.update(tvxsvcServiceUnit(programPath));
}

platform::ServiceUnit tvxsvcServiceUnit(const std::string& programPath) {
    return platform::tvxsvcUnit(programPath, kDisplayName);
}

bool uninstallTvxsvc(const std::string& unitFolder) {
    return platform::uninstallService(platform::SystemdUnits(unitFolder));
}

namespace {

// The program's process-wide records.
struct Program {
    // The descriptor lasts for the whole process; the context exists only while runService runs.
    platform::ServiceDescriptor descriptor;
    std::unique_ptr<ShellContext> context;
};

Program& program() {
    static Program p;
    return p;
}

// Dereferences the context, so it must only be called between its creation and reset in
// tvxsvcMain.
void runCallback(void* /*mode*/) { serviceRun(*program().context); }

// What the command line asks for.
enum class Command { kRun, kInstall, kUninstall, kHelp, kVersion, kUsageError };

// No argument means run; exactly one argument must match a switch exactly, and anything else,
// including two valid switches, is a usage error.
Command parseCommandLine(const std::vector<std::string>& args) {
    if (args.empty()) return Command::kRun;
    if (args.size() > 1) return Command::kUsageError;
    if (args[0] == "--install") return Command::kInstall;
    if (args[0] == "--uninstall") return Command::kUninstall;
    if (args[0] == "--help") return Command::kHelp;
    if (args[0] == "--version") return Command::kVersion;
    return Command::kUsageError;
}

std::string usageText() {
    return "Usage: tvxsvc [--install | --uninstall | --help | --version]\n"
           "\n"
           "Without an argument tvxsvc runs the Vantrel VPN Client Service: under\n"
           "systemd as the unit's service, or from a terminal until Ctrl-C. It needs root.\n"
           "  --install    write and enable the systemd units tvxsvc.service, tvxsvc.socket\n"
           "               and its keeper tvxsvc-port.service\n"
           "  --uninstall  disable and remove what --install wrote\n"
           "  --help       show this text\n"
           "  --version    show the version\n";
}

// The command line as it came, shown with what a terminal cannot print
// replaced.
std::string shownArguments(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) {
        if (!text.empty()) text += ' ';
        // Bytes below 0x20 and DEL become '?'; the cast keeps bytes of 0x80 and above unchanged,
        // so "a\tb" shows as "a?b".
        for (const char c : arg) text += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
    }
    return text;
}

// The package's unit of the service, empty when none is installed.
std::string packageUnit(const ServiceFolders& folders) {
    // The first existing unit in packageUnits order is returned; access with F_OK tests existence
    // only.
    for (const std::string& folder : folders.packageUnits) {
        const std::string unit = folder + "/" + kServiceName + ".service";
        if (access(unit.c_str(), F_OK) == 0) return unit;
    }
    return {};
}

int runSwitch(Command command, const std::string& modulePath, const ServiceFolders& folders) {
    const bool install = command == Command::kInstall;
    const std::string packaged = packageUnit(folders);
    // A unit in our folder would hide the package's, and its links are the
    // package's to keep.
    if (install && !packaged.empty()) {
        std::fprintf(stderr,
                     "%s: the service is installed by its package (%s); \"tvxsvc --install\" would hide that unit. "
                     "Nothing was changed.\n",
                     kDisplayName, packaged.c_str());
        return 1;
    }
    // Returns 0 on success and 1 on any failure; failures print a message chosen from errno.
    if (install ? installTvxsvc(modulePath, folders.units) : uninstallTvxsvc(folders.units)) {
        std::printf("%s: %s\n", kDisplayName,
                    install ? "Service successfully installed" : "Service successfully uninstalled");
        return 0;
    }
    // Saved right away, since building the unit path and printing may change errno.
    const int error = errno;
    const std::string unit = platform::SystemdUnits(folders.units).unitPath(kServiceName);
    // EEXIST on install means a unit is already there. On uninstall, ENOENT is told apart by
    // whether a package unit exists, and EPERM means the unit was not written by --install.
    if (install && error == EEXIST) {
        std::fprintf(stderr,
                     "%s: the service is already installed (%s); run \"tvxsvc --uninstall\" first to "
                     "install it again.\n",
                     kDisplayName, unit.c_str());
    } else if (!install && error == ENOENT && !packaged.empty()) {
        std::fprintf(stderr,
                     "%s: the service was installed by its package (%s), not by \"tvxsvc --install\"; remove the "
                     "package to remove it. Nothing was changed.\n",
                     kDisplayName, packaged.c_str());
    } else if (!install && error == ENOENT) {
        std::fprintf(stderr, "%s: the service is not installed (there is no %s).\n", kDisplayName, unit.c_str());
    } else if (!install && error == EPERM) {
        std::fprintf(stderr, "%s: %s was not written by \"tvxsvc --install\"; it is left alone.\n", kDisplayName,
                     unit.c_str());
    } else {
        std::fprintf(stderr, "%s: %s\n", kDisplayName, utils::errorText(utils::kSystemError, error));
    }
    return 1;
}

// Writes why runService ended the start with `status` to the error log and
// to stderr (which is the journal under systemd).
void reportStartFailure(int status, const platform::ServiceDescriptor& d, const std::string& cause) {
    const char* name = d.displayName.c_str();
    const char* version = d.versionText.c_str();
    switch (status) {
        case 1:
            if (d.errorFlag) {
                logError("main", "%s %s failed to start: %s", name, version, d.errorText);
                std::fprintf(stderr, "%s failed to start: %s\n", name, d.errorText);
                // The start error is the fixed text that the event log and
                // the status carry; what to do follows on a line of its own.
                if (!cause.empty()) {
                    logError("main", "%s", cause.c_str());
                    std::fprintf(stderr, "%s\n", cause.c_str());
                }
                break;
            }
            logError("main", "%s %s failed to start because creating of service thread failed.", name, version);
            logError("main", "%s", d.wrapperError.c_str());
            std::fprintf(stderr, "%s failed to start because creating of service thread failed.\n%s\n", name,
                         d.wrapperError.c_str());
            break;
        case 2:
            logError("main", "%s %s failed to start: %s.", name, version, d.wrapperError.c_str());
            // A wrapper error starting with the already-running text gets the same concurrency
            // wording as checkConflictingProducts.
            if (d.wrapperError.starts_with(platform::kAlreadyRunningText)) {
                std::fprintf(stderr, "Cannot run concurrently with another Vantrel VPN Client.\n%s.\n",
                             d.wrapperError.c_str());
            } else {
                std::fprintf(stderr, "%s failed to start: %s.\n", name, d.wrapperError.c_str());
            }
            break;
        case 3:
            logError("main", "%s %s failed to start because of service error.", name, version);
            logError("main", "%s", d.wrapperError.c_str());
            std::fprintf(stderr, "%s failed to start because of service error.\n%s\n", name, d.wrapperError.c_str());
            break;
        default: break;
    }
}

}  // namespace

// Help and version return 1 when standard output could not be written; a usage error returns 2.
// All three are handled before the root check, so they work unprivileged.
int tvxsvcMain(const std::string& modulePath, const std::vector<std::string>& args, EngineHolderFactory makeHolder) {
    const Command command = parseCommandLine(args);
    switch (command) {
        case Command::kHelp:
            std::fputs(usageText().c_str(), stdout);
            return utils::standardOutputWritten("tvxsvc") ? 0 : 1;
        case Command::kVersion:
            std::printf("%s %s\n", kDisplayName, kVersionText);
            return utils::standardOutputWritten("tvxsvc") ? 0 : 1;
        case Command::kUsageError:
            std::fprintf(stderr, "tvxsvc: unexpected command line \"%s\"\n%s", shownArguments(args).c_str(),
                         usageText().c_str());
            return 2;
        default: break;
    }
    if (geteuid() != 0) {
        if (command == Command::kRun) {
            std::fprintf(stderr, "%s needs root: start it with \"systemctl start tvxsvc\", or run tvxsvc as root.\n",
                         kDisplayName);
        } else {
            // args[0] exists here because a command other than run came from exactly one argument.
            std::fprintf(stderr, "%s: \"tvxsvc %s\" needs root.\n", kDisplayName, args[0].c_str());
        }
        return 1;
    }

    const char* rootValue = std::getenv(kRootVariable);
    // With the root variable unset the root is empty and every default is an absolute system path.
    const ServiceFolders folders = serviceFolders(rootValue ? rootValue : "");

    Program& p = program();
    initServiceDescriptor(p.descriptor, modulePath);
    p.descriptor.runCallback = runCallback;
    // Static so the log manager outlives the calls that write through it.
    static log::LogMan logMan("");
    const bool logsOpen = openLogs(folders.logs, logMan);
    // Logs that fail to open are reported on stderr but do not stop the command.
    if (!logsOpen) std::fprintf(stderr, "%s\n", logMan.getErrorText().c_str());

    int status = 0;
    if (command != Command::kRun) {
        status = runSwitch(command, modulePath, folders);
    } else {
        // Taken before any thread runs (the variables are removed): under
        // systemd the socket unit has held the port since boot, so that no
        // user can take it while the service is down.
        passedControlSockets() = platform::takePassedSockets(vpncmgr::controlPort());
        // A failed handover ends the start with status 1 before runService; the logs are closed
        // first.
        if (!passedControlSockets().error.empty()) {
            const char* why = passedControlSockets().error.c_str();
            logError("main", "%s %s failed to start: %s.", kDisplayName, kVersionText, why);
            std::fprintf(stderr, "%s failed to start: %s.\n", kDisplayName, why);
            if (logsOpen) closeLogs(logMan);
            return 1;
        }
        if (passedControlSockets().passed()) {
            logDebug(kLogInfo, "Control port %u: the sockets systemd passed.",
                     static_cast<unsigned>(vpncmgr::controlPort()));
        }
        // Static so it stays alive while VpnConfig holds its address; it is installed only when a
        // root prefix is given.
        static platform::FileRegistry registry(folders.registry);
        if (!folders.root.empty()) VpnConfig::setRegistry(&registry);
        VpnConfig::setRootOwnedOnly(true);
        const platform::InstanceLocks locks(folders.run);
        p.context =
            std::make_unique<ShellContext>(ShellContext{p.descriptor, locks, folders, std::move(makeHolder), {}, {}});
        // A running instance is only logged here; the start still goes on to runService, whose
        // status is reported below.
        if (locks.isHeld(platform::instanceEventName(p.descriptor.eventName, p.descriptor.osFlags))) {
            logError("main", "%s %s failed to start because another instance of Vantrel VPN Client service is running.",
                     p.descriptor.displayName.c_str(), p.descriptor.versionText.c_str());
        }
        const platform::ServicePlatform platform{platform::systemServiceHost(), platform::systemEventLog(), locks};
        status = platform::runService(p.descriptor, 0, platform);
        // startCause is read before the context is reset on the next line.
        reportStartFailure(status, p.descriptor, p.context->startCause);
        p.context.reset();
    }
    // The logs close on both the switch and the run paths; the one early return above closes them
    // itself.
    if (logsOpen) closeLogs(logMan);
    return status;
}

}  // namespace vantrel::tvxsvc
