#pragma once

#include <string>

#include "support/session/session.h"

namespace vantrel::vxservice {

// Start types as the service manager numbers them; -1 when not known.
inline constexpr int kStartAutomatic = 2;
inline constexpr int kStartOnDemand = 3;
inline constexpr int kStartDisabled = 4;
inline constexpr int kStartUnknown = -1;
// ERROR_SERVICE_DOES_NOT_EXIST.
inline constexpr uint32_t kNoSuchService = 1060;

// Unit names: a service name as listed ("cups" or "cups.service"), without
// '/', "..", a leading '-' or characters systemd does not take.
bool validUnitName(const std::string& name);
// "<name>.service" unless the name carries the suffix already.
std::string unitOf(const std::string& name);

// Services as systemd units, through systemctl run without a shell. With a
// machine root, unit-file queries and changes go to that root (systemctl
// --root); without a live manager nothing is started, stopped or asked of
// the running one.
class SystemdServices {
public:
    explicit SystemdServices(const session::Machine& machine) : machine_(machine) {}

    // The start type: enabled 2, disabled or static 3, masked 4; 0 or
    // kNoSuchService (the unit is not there, or no runner). The display
    // name (the unit's description) only when asked for.
    uint32_t query(const std::string& name, int& startType, std::string* displayName);
    // Stops a unit that runs, without waiting.
    void stopIfRunning(const std::string& name);
    // Sets only the start type (4 masks the unit); 0 or the tool's exit status.
    int setStartType(const std::string& name, int startType);
    // Starts the unit without waiting; never one whose start type is 4.
    int start(const std::string& name, int startType);

private:
    int systemctl(const std::vector<std::string>& args, std::string* output);

    const session::Machine& machine_;
};

inline constexpr char kSystemctl[] = "/bin/systemctl";

}  // namespace vantrel::vxservice
