#pragma once

#include <cstdint>
#include <string>

#include "platform/service_host.h"

// The system's own systemd units, in one place: the service tvxsvc, the
// socket unit that holds its control port, and the adapter's boot unit.
// "tvxsvc --install" writes the first two; the Debian package ships all
// three, their texts printed by vxsetup.
namespace vantrel::platform {

inline constexpr char kTvxsvcUnitName[] = "tvxsvc";
inline constexpr char kTvxsvcDisplayName[] = "Vantrel VPN Client Service";
// The control port that tvxsvc.socket holds for the RPC server (TCP and UDP).
inline constexpr uint16_t kTvxsvcControlPort = 43434;
// The adapter's boot unit: a template whose instance is the adapter's name,
// enabled for the default adapter.
inline constexpr char kAdapterUnitTemplate[] = "vantrel-adapter@.service";
inline constexpr char kAdapterUnitPrefix[] = "vantrel-adapter@";

// tvxsvc for `programPath` (absolute), shown as `description`: started by
// systemd with its socket unit, restarted twice, 15 s after each failure;
// its logs, state and run folders named "vantrel"; sandboxed to what a VPN
// service needs (the TAP device, routes and addresses, the DHCP client's
// packet socket, the resolver's files).
ServiceUnit tvxsvcUnit(const std::string& programPath, const std::string& description = kTvxsvcDisplayName);

// The keeper of tvxsvc.socket as the package ships it: started with the
// socket unit before any user's process runs, it has vxsetup at
// `programPath` (absolute) turn SO_REUSEADDR off on the UDP socket
// ("vxsetup control-port 43434"), which systemd binds with it: any user
// could bind the port beside it with SO_REUSEADDR until the service first
// runs. ("tvxsvc --install" writes a keeper that runs nothing.)
std::string tvxsvcKeeperText(const std::string& programPath);

// The adapter's boot unit for vxsetup at `programPath` (absolute): a
// oneshot before tvxsvc.service that runs "vxsetup adapter-boot NAME" with
// CAP_NET_ADMIN alone, sandboxed to making a TAP device (/dev/net/tun and
// rtnetlink); enabled as "vantrel-adapter@vvnet0.service".
std::string adapterUnitText(const std::string& programPath);

// Installs the service "tvxsvc" for `programPath` (absolute): its unit and
// socket unit in `units`' folder, enabled, shown as "tvxsvc" (the display
// name follows with update). False with errno set (EEXIST when installed
// already).
bool installService(const std::string& programPath, const SystemdUnits& units = SystemdUnits());

// Disables and deletes what installService wrote. False with errno set:
// ENOENT when there is no tvxsvc.service in the folder, EPERM when the one
// there is not installService's (it is left alone).
bool uninstallService(const SystemdUnits& units = SystemdUnits());

}  // namespace vantrel::platform
