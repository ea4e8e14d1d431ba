#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::platform {

// Service states, controls and accepted-control bits with the service
// manager's numbers.
enum ServiceState : uint32_t {
    kServiceStopped = 1,
    kServiceStartPending = 2,
    kServiceStopPending = 3,
    kServiceRunning = 4,
};
enum ServiceControl : uint32_t {
    kControlNone = 0,
    kControlStop = 1,
    kControlInterrogate = 4,
    kControlShutdown = 5,
};
enum ServiceAccept : uint32_t {
    kAcceptStop = 0x1,
    kAcceptShutdown = 0x4,
};
// Exit code meaning "see the service-specific code".
inline constexpr uint32_t kErrorServiceSpecific = 1066;

struct ServiceStatus {
    uint32_t state = kServiceStartPending;
    uint32_t controlsAccepted = 0;
    uint32_t exitCode = 0;
    uint32_t serviceExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHintMs = 0;
    std::string text;  // status line for the administrator; may be empty
};

// What the service wrapper needs of the service manager and the terminal.
class ServiceHost {
public:
    virtual ~ServiceHost() = default;

    // Whether the service manager started this process as service
    // `serviceName` and waits for it to come up.
    virtual bool isStartPending(const std::string& serviceName) = 0;

    // Reports the service's status to the manager.
    virtual void setStatus(const ServiceStatus& status) = 0;

    // Starts turning stop requests into controls for waitControl; false with
    // errno set when that is impossible. At most one opening at a time.
    virtual bool openControls() = 0;
    // The next control, waiting up to `timeoutMs` (-1: without limit);
    // kControlNone when none came or wakeControlWait was called.
    virtual uint32_t waitControl(int timeoutMs) = 0;
    // Ends the current (or the next) waitControl with kControlNone; from
    // any thread, while the controls are open.
    virtual void wakeControlWait() = 0;
    // Ends what openControls started.
    virtual void closeControls() = 0;

    // One line of the status display in application mode.
    virtual void printStatus(const std::string& line) = 0;
};

// systemd: service mode when NOTIFY_SOCKET is set; status through sd_notify
// (READY=1, STOPPING=1, STATUS=, EXTEND_TIMEOUT_USEC= for wait hints);
// SIGTERM and SIGINT are the stop control; status lines go to stdout.
class SystemdServiceHost final : public ServiceHost {
public:
    bool isStartPending(const std::string& serviceName) override;
    void setStatus(const ServiceStatus& status) override;
    bool openControls() override;
    uint32_t waitControl(int timeoutMs) override;
    void wakeControlWait() override;
    void closeControls() override;
    void printStatus(const std::string& line) override;

    // The sd_notify message for `status`.
    static std::string notifyMessage(const ServiceStatus& status);
};

// The process's host.
ServiceHost& systemServiceHost();

inline constexpr const char* kDefaultUnitFolder = "/etc/systemd/system";

// What a root service keeps of the system: the capabilities it may use,
// the socket address families, the device nodes it opens read-write and the
// paths outside its own folders that it may write (each may be missing).
// Everything else is closed: the file system read-only, no home folders,
// a private /tmp, no kernel tunables, modules, logs or clock, no new
// privileges, namespaces, realtime or set-id files, and the system calls of
// an ordinary service. A service that needs less still can close more.
struct ServiceSandbox {
    std::vector<std::string> capabilities;     // "CAP_NET_ADMIN", ...
    std::vector<std::string> addressFamilies;  // "AF_INET", ...
    std::vector<std::string> devices;          // "/dev/net/tun", ...
    std::vector<std::string> writablePaths;    // absolute
    mode_t umask = 0027;
    bool noIpTraffic = false;        // IPAddressDeny=any: no IP packet in or out
    bool privateIpc = false;         // its own System V IPC and POSIX message queues
    bool processesOnlyProc = false;  // /proc without the system's own files (ProcSubset=pid)
    // System call groups or calls taken from those of an ordinary service,
    // "@privileged", ...
    std::vector<std::string> deniedSystemCalls{};
};

// The listening sockets of a service, held by systemd from boot and handed
// to the service when it starts, so that no other process can take its
// ports while it is down, restarting, failed or masked. No manual stop; no
// sandbox settings: systemd itself binds them. Traffic while the service
// does not run starts only a keeper unit "<name>-port.service" that does
// nothing, never the service.
struct SocketUnit {
    std::string name;  // unit "<name>.socket"; the service takes it with Sockets=
    std::string description;
    std::vector<std::string> listenStream;    // "127.0.0.1:43434", ...
    std::vector<std::string> listenDatagram;  // the same for UDP
};

// A service as a systemd unit: its own process, started at boot, restarted
// `restartDelaySec` after it failed (a non-zero exit status, a signal), as
// often as it fails; no start limit, so an administrator's restarts are
// never refused.
struct ServiceUnit {
    std::string name;         // unit "<name>.service"
    std::string description;  // display name
    std::string programPath;  // absolute
    int restartDelaySec = 15;
    // Non-empty: the name of the folders systemd makes for the service's
    // logs, state and run files (LogsDirectory=, StateDirectory=,
    // RuntimeDirectory=; the run folder is the service's alone).
    std::string directoryName;
    // Set: the service runs in this sandbox.
    std::optional<ServiceSandbox> sandbox;
    // Units started before it, which it also pulls in (Wants= and After=),
    // e.g. "network-online.target".
    std::vector<std::string> after;
    // Set: the socket unit of the same name that holds its sockets; the
    // service requires it, starts after it and is enabled with it.
    std::optional<SocketUnit> socket;
};

// Unit files in a unit folder (owned by root, not writable by others).
// What install writes begins with a line that marks it as written by the
// service's "--install" (installMark); update and uninstall touch only
// such files, never a unit another wrote there (an administrator's copy, a
// mask) or one in another folder (a package's), nor a link to one.
class SystemdUnits {
public:
    explicit SystemdUnits(std::string folder = kDefaultUnitFolder);

    // Writes "<name>.service" (and its socket and keeper units) and enables
    // the first two for multi-user.target (sockets.target). False with errno
    // set: EEXIST when
    // one of them exists, EINVAL for a relative path, a text with a line
    // break or a sandbox or socket entry that is not one word.
    bool install(const ServiceUnit& unit) const;
    // Replaces the files of a unit that install wrote. False with errno set:
    // ENOENT when the unit is absent, EPERM when install did not write it,
    // EINVAL as for install.
    bool update(const ServiceUnit& unit) const;
    // Disables and deletes the service "<name>" and its socket unit
    // `socket` (none when empty) with its keeper where install wrote them. False with errno
    // set, leaving everything as it was: ENOENT when there is no
    // "<name>.service" in the folder, EPERM when install did not write it.
    bool uninstall(const std::string& name, const std::string& socket = {}) const;

    // The unit file's text as a package ships it (install puts the mark in
    // front).
    static std::string unitText(const ServiceUnit& unit);
    static std::string socketText(const SocketUnit& socket);
    // The keeper unit that the socket unit `socket` starts and triggers, and
    // its name (without ".service"). It runs `command` (an Exec line's
    // words, its program as execPath writes it) with the sockets, or
    // nothing when empty.
    static std::string keeperText(const SocketUnit& socket, const std::string& command = {});
    static std::string keeperName(const std::string& socket);
    // The [Service] lines of `sandbox`, which unitText writes for a unit
    // with one; for a unit of another kind that is sandboxed alike.
    static std::string sandboxText(const ServiceSandbox& sandbox);
    // The first line of what install writes for the service `name`.
    static std::string installMark(const std::string& name);
    // A program path as the first word of an Exec line: quoted, with the
    // characters systemd expands escaped.
    static std::string execPath(const std::string& path);
    // The restart settings of `unit` alone, as the text of a drop-in: what
    // unitText writes for them, so that a drop-in gives an installed unit
    // the same recovery.
    static std::string recoveryText(const ServiceUnit& unit);
    // Writes "<name>.service.d/<dropIn>.conf" (the folder made when
    // missing). False with errno set: EINVAL for a name or drop-in name that
    // is not one plain file name.
    bool writeDropIn(const std::string& name, const std::string& dropIn, const std::string& text) const;
    std::string dropInPath(const std::string& name, const std::string& dropIn) const;
    std::string unitPath(const std::string& name) const;
    std::string socketPath(const std::string& name) const;
    std::string wantsLinkPath(const std::string& name) const;
    std::string socketLinkPath(const std::string& name) const;

private:
    std::string folder_;
};

}  // namespace vantrel::platform
