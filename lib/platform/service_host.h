#pragma once

#include <cstdint>
#include <string>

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
    // The next control, waiting up to `timeoutMs`; kControlNone when none came.
    virtual uint32_t waitControl(int timeoutMs) = 0;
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
    void closeControls() override;
    void printStatus(const std::string& line) override;

    // The sd_notify message for `status`.
    static std::string notifyMessage(const ServiceStatus& status);
};

// The process's host.
ServiceHost& systemServiceHost();

inline constexpr const char* kDefaultUnitFolder = "/etc/systemd/system";

// A service as a systemd unit: its own process, started at boot, restarted
// after `restartDelaySec` when it dies abnormally, at most `restarts` times.
struct ServiceUnit {
    std::string name;         // unit "<name>.service"
    std::string description;  // display name
    std::string programPath;  // absolute
    int restartDelaySec = 15;
    int restarts = 2;
    // Non-empty: the name of the folders systemd makes for the service's
    // logs, state and run files (LogsDirectory=, StateDirectory=,
    // RuntimeDirectory=).
    std::string directoryName;
};

// Unit files in a unit folder (owned by root, not writable by others).
class SystemdUnits {
public:
    explicit SystemdUnits(std::string folder = kDefaultUnitFolder);

    // Writes "<name>.service" and enables it for multi-user.target. False with
    // errno set: EEXIST when the unit exists, EINVAL for a relative path or a
    // text with a line break.
    bool install(const ServiceUnit& unit) const;
    // Replaces the file of an installed unit. False with errno set: ENOENT
    // when the unit is absent, EINVAL as for install.
    bool update(const ServiceUnit& unit) const;
    // Disables and deletes the unit. False with errno set (ENOENT when absent).
    bool uninstall(const std::string& name) const;

    // The unit file's text.
    static std::string unitText(const ServiceUnit& unit);
    std::string unitPath(const std::string& name) const;
    std::string wantsLinkPath(const std::string& name) const;

private:
    std::string folder_;
};

}  // namespace vantrel::platform
