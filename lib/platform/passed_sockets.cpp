#include "platform/passed_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vantrel::platform {
namespace {

// "TCP 0.0.0.0:43434", or what else the descriptor is.
std::string describe(int fd) {
    // On failure of either call, such as for a pipe, the text is "not a socket". The port is
    // converted to host order, so an IPv6 socket reads like "UDP [::1]:53".
    int type = 0;
    socklen_t length = sizeof type;
    sockaddr_storage address{};
    socklen_t addressLength = sizeof address;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0) {
        return "not a socket";
    }
    const std::string kind = type == SOCK_STREAM ? "TCP " : type == SOCK_DGRAM ? "UDP " : "socket ";
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
        return kind + host + ":" + std::to_string(ntohs(in.sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
        return kind + "[" + host + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
    return kind + "of address family " + std::to_string(address.ss_family);
}

// Whether `fd` is bound to 127.0.0.1:`port`.
bool atLoopbackPort(int fd, uint16_t port) {
    // `length` must come back equal to the size of sockaddr_in. An IPv6 address is longer, so
    // getsockname reports a larger length and the socket is refused.
    sockaddr_in address{};
    socklen_t length = sizeof address;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && length == sizeof address &&
           address.sin_family == AF_INET && address.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
           ntohs(address.sin_port) == port;
}

}  // namespace

PassedSockets takePassedSockets(uint16_t port) {
    PassedSockets result;
    // The argument 1 makes libsystemd unset LISTEN_FDS and LISTEN_PID. The result is negative
    // errno on failure. It is 0 when nothing was passed or when LISTEN_PID names another process.
    const int count = sd_listen_fds(1);
    if (count < 0) {
        result.error = std::string("the sockets systemd passed cannot be taken: ") + std::strerror(-count);
        return result;
    }
    std::vector<utils::UniqueFd> passed;
    // Descriptors are numbered from SD_LISTEN_FDS_START (3). Entries are moved out of `passed`
    // into a slot; the ones that stay belong to the vector.
    for (int i = 0; i < count; ++i) passed.emplace_back(SD_LISTEN_FDS_START + i);
    const std::string wanted = "127.0.0.1:" + std::to_string(port);
    for (utils::UniqueFd& fd : passed) {
        const bool stream = sd_is_socket_inet(fd.get(), AF_INET, SOCK_STREAM, 1, port) > 0;
        const bool datagram = !stream && sd_is_socket_inet(fd.get(), AF_INET, SOCK_DGRAM, -1, port) > 0;
        utils::UniqueFd& slot = stream ? result.stream : result.datagram;
        if ((!stream && !datagram) || !atLoopbackPort(fd.get(), port)) {
            result.error = "systemd passed descriptor " + std::to_string(fd.get()) + " (" + describe(fd.get()) +
                           "), not a listening TCP or a UDP socket at " + wanted;
        } else if (slot) {
            result.error =
                std::string("systemd passed more than one ") + (stream ? "TCP" : "UDP") + " socket at " + wanted;
        } else {
            slot = std::move(fd);
            continue;
        }
        // Any error ends the scan, so the descriptors after the faulty one are not examined.
        break;
    }
    // With no error and at least one descriptor, at least one slot is filled; the reason names the
    // kind that is missing, so a lone TCP socket gives "no UDP socket".
    if (result.error.empty() && count > 0 && !result.passed()) {
        result.error = std::string("systemd passed no ") + (result.stream ? "UDP" : "TCP") + " socket at " + wanted;
    }
    // systemd makes its sockets with SO_REUSEADDR, with which any local user
    // may bind the same UDP port (SO_REUSEADDR too) and take the datagrams:
    // off from now on (the socket stays systemd's across restarts).
    const int off = 0;
    if (result.error.empty() && result.datagram &&
        setsockopt(result.datagram.get(), SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) {
        result.error =
            std::string("the UDP socket at ") + wanted + " cannot be kept to itself: " + std::strerror(errno);
    }
    // Emptying both slots keeps a refused result from handing out either socket.
    if (!result.error.empty()) {
        result.stream.reset();
        result.datagram.reset();
    }
    return result;
}

}  // namespace vantrel::platform
