#include "platform/vantrel_units.h"

#include "platform/tap_device.h"

namespace vantrel::platform {
namespace {

// The folders systemd makes for the service: /var/log/vantrel,
// /var/lib/vantrel, /run/vantrel.
constexpr char kDirectoryName[] = "vantrel";

}  // namespace

ServiceUnit tvxsvcUnit(const std::string& programPath, const std::string& description) {
    ServiceUnit unit{kTvxsvcUnitName, description, programPath, 15, kDirectoryName, {}, {}, {}};
    unit.sandbox = ServiceSandbox{
        // The TAP device, routes, addresses and the adapter's link; the DHCP
        // client's packet socket.
        {"CAP_NET_ADMIN", "CAP_NET_RAW"},
        // Control channel and tunnel; rtnetlink and sock_diag; sd_notify,
        // syslog and D-Bus; the DHCP client.
        {"AF_UNIX", "AF_INET", "AF_INET6", "AF_NETLINK", "AF_PACKET"},
        {"/dev/net/tun"},
        // Where resolvconf keeps the lease's name servers, on machines that use it.
        {"/run/resolvconf"},
    };
    // The tunnel's server is reached by name: start once the network is up.
    unit.after = {"network-online.target"};
    // The control port is held from boot, across restarts, so that no other
    // process can take it while the service is down.
    const std::string port = "127.0.0.1:" + std::to_string(kTvxsvcControlPort);
    unit.socket = SocketUnit{kTvxsvcUnitName, std::string(kTvxsvcDisplayName) + " control port", {port}, {port}};
    return unit;
}

std::string tvxsvcKeeperText(const std::string& programPath) {
    return SystemdUnits::keeperText(
        *tvxsvcUnit("/usr/sbin/tvxsvc").socket,
        SystemdUnits::execPath(programPath) + " control-port " + std::to_string(kTvxsvcControlPort));
}

namespace {

// Making a persistent TAP device and setting its alias, MTU and link takes
// CAP_NET_ADMIN over /dev/net/tun and rtnetlink, in the machine's network
// namespace; nothing else: no other capability, file, socket or device. It
// stays uid 0 for /dev/net/tun, which is root's alone on some machines (0600
// in containers).
ServiceSandbox adapterSandbox() {
    return ServiceSandbox{
        .capabilities = {"CAP_NET_ADMIN"},
        .addressFamilies = {"AF_NETLINK"},
        .devices = {"/dev/net/tun"},
        .writablePaths = {},
        .umask = 0077,
        .noIpTraffic = true,
        .privateIpc = true,
        .processesOnlyProc = true,
        .deniedSystemCalls = {"@privileged", "@resources"},
    };
}

}  // namespace

std::string adapterUnitText(const std::string& programPath) {
    return std::string(
               "[Unit]\n"
               "Description=Vantrel Virtual Network Adapter %i\n"
               "Before=tvxsvc.service\n"
               "\n"
               "[Service]\n"
               "Type=oneshot\n"
               "RemainAfterExit=yes\n"
               "ExecStart=") +
           SystemdUnits::execPath(programPath) + " adapter-boot %i\n" + SystemdUnits::sandboxText(adapterSandbox()) +
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n"
           "DefaultInstance=" +
           kDefaultAdapterName + "\n";
}

bool installService(const std::string& programPath, const SystemdUnits& units) {
    return units.install(tvxsvcUnit(programPath, kTvxsvcUnitName));
}

bool uninstallService(const SystemdUnits& units) { return units.uninstall(kTvxsvcUnitName, kTvxsvcUnitName); }

}  // namespace vantrel::platform
