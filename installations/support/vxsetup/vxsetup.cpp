#include "support/vxsetup/vxsetup.h"

#include <arpa/inet.h>
#include <unistd.h>

#include "platform/passed_sockets.h"
#include "platform/peer_uid.h"
#include "platform/port_holders.h"
#include "platform/service_host.h"
#include "platform/vantrel_units.h"
#include "support/session/command_line.h"
#include "support/vxdriver/entries.h"
#include "support/vxservice/entries.h"

namespace vantrel::vxsetup {
namespace {

bool absolutePath(const std::string& path) {
    return !path.empty() && path.front() == '/' && path.find_first_of(" \t\r\n\"'\\%$") == std::string::npos;
}

// The text of a unit for the program at `program`, printed by the entry.
bool unitText(const std::string& program, const char* entry, const char* programName, std::string& text,
              std::string (*make)(const std::string& program)) {
    if (!absolutePath(program)) {
        text = std::string("vxsetup: ") + entry + " takes the absolute path of " + programName;
        return false;
    }
    text = make(program);
    text.pop_back();  // printed with a line break of its own
    return true;
}

bool serviceUnit(const std::string& program, const session::Machine&, std::string& text) {
    return unitText(program, "service-unit", "tvxsvc", text, [](const std::string& path) {
        return platform::SystemdUnits::unitText(platform::tvxsvcUnit(path));
    });
}

bool socketUnit(const std::string& program, const session::Machine&, std::string& text) {
    return unitText(program, "socket-unit", "tvxsvc", text, [](const std::string& path) {
        return platform::SystemdUnits::socketText(*platform::tvxsvcUnit(path).socket);
    });
}

bool portUnit(const std::string& program, const session::Machine&, std::string& text) {
    return unitText(program, "port-unit", "vxsetup", text, platform::tvxsvcKeeperText);
}

// The keeper's run as the socket unit starts: the sockets systemd passed
// must be the control port's; the UDP one's SO_REUSEADDR goes off.
bool controlPort(const std::string& port, const session::Machine&, std::string& text) {
    const std::string wanted = std::to_string(platform::kTvxsvcControlPort);
    if (port != wanted) {
        text = "vxsetup: control-port takes the control port, " + wanted;
        return false;
    }
    const platform::PassedSockets sockets = platform::takePassedSockets(platform::kTvxsvcControlPort);
    if (!sockets.error.empty() || !sockets.passed()) {
        text = "vxsetup: control-port: " + (sockets.error.empty() ? "systemd passed no sockets" : sockets.error);
        return false;
    }
    // From now on no other uid binds beside it; who got in before stays
    // until they close. Clients of this version take no datagram from them
    // (events are sealed; an earlier version's take plain ones until they
    // are started again), but the administrator should know who tried.
    if (!platform::udpPortSockets(htonl(INADDR_LOOPBACK), platform::kTvxsvcControlPort)) {
        text = "control port 127.0.0.1:" + wanted + ": the kernel did not say who else holds its UDP socket";
        return true;
    }
    const std::string others =
        platform::udpPortHeldOnlyBy(geteuid(), htonl(INADDR_LOOPBACK), platform::kTvxsvcControlPort);
    if (!others.empty()) {
        // `others` names the port itself.
        text = "control port: " + others + "; clients of this version take no datagram from it";
        return true;
    }
    text = "control port 127.0.0.1:" + wanted + ": its UDP socket is the service's alone";
    return true;
}

// Who holds the control port, for the package's message when the socket
// unit could not take it.
bool portHolders(const std::string& port, const session::Machine&, std::string& text) {
    const std::string wanted = std::to_string(platform::kTvxsvcControlPort);
    if (port != wanted) {
        text = "vxsetup: port-holders takes the control port, " + wanted;
        return false;
    }
    const auto lines = platform::portHolderLines(htonl(INADDR_LOOPBACK), platform::kTvxsvcControlPort);
    if (!lines) {
        text = "vxsetup: port-holders: the kernel did not say who holds 127.0.0.1:" + wanted;
        return false;
    }
    text = *lines;
    return true;
}

bool adapterUnit(const std::string& program, const session::Machine&, std::string& text) {
    return unitText(program, "adapter-unit", "vxsetup", text, platform::adapterUnitText);
}

}  // namespace

int vxsetupMain(const std::vector<std::string>& args, session::CommandRunner* runner, std::FILE* out, std::FILE* err) {
    std::vector<session::ActionEntry> actions = vxdriver::actionEntries();
    for (session::ActionEntry& entry : vxservice::actionEntries()) actions.push_back(entry);
    std::vector<session::CommandEntry> entries = vxdriver::commandEntries();
    entries.push_back({"service-unit", serviceUnit, "TVXSVC-PATH: prints tvxsvc.service"});
    entries.push_back({"socket-unit", socketUnit, "TVXSVC-PATH: prints tvxsvc.socket"});
    entries.push_back({"port-unit", portUnit, "VXSETUP-PATH: prints tvxsvc-port.service"});
    entries.push_back({"control-port", controlPort, "43434: keeps the UDP socket systemd passed to itself"});
    entries.push_back(
        {"port-holders", portHolders, "43434: who holds 127.0.0.1:43434 (TCP and UDP); nothing if nobody"});
    entries.push_back({"adapter-unit", adapterUnit, "VXSETUP-PATH: prints vantrel-adapter@.service"});
    return session::commandLineMain(args, actions, entries, runner, out, err);
}

}  // namespace vantrel::vxsetup
