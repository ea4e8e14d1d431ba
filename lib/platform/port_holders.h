#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::platform {

// A socket that holds a local port, as the kernel reports it.
struct PortSocket {
    uid_t uid = 0;        // its owner
    std::string address;  // the bound address: "127.0.0.1", "0.0.0.0", "::", ...
    uint16_t port = 0;    // host order
    uint64_t inode = 0;
};

// Every socket of `protocol` (IPPROTO_TCP or IPPROTO_UDP) of this network
// namespace that holds `port` (host order) at `address` (IPv4, network
// order) or at an address that covers it (0.0.0.0, ::ffff:0.0.0.0,
// ::ffff:`address`, :: unless IPV6_V6ONLY): listening, connected or only
// bound (a TCP socket that is only bound where the kernel reports those:
// Linux 6.8 does, 6.1 does not); what a closed connection leaves in
// TIME_WAIT holds nothing. From one sock_diag dump per family (any user may
// ask); nullopt when the kernel cannot be asked.
std::optional<std::vector<PortSocket>> portSockets(int protocol, uint32_t address, uint16_t port);

// A socket bound to a local port and the process holding it, as /proc shows
// them (a process of another user is seen only by root).
struct PortHolder {
    uid_t uid = 0;        // the process's effective uid, else the socket's owner
    pid_t pid = 0;        // 0: no process found that holds it
    std::string command;  // the process's name, bytes outside printable ASCII as "?"
};

// The sockets of `protocol` that portSockets names, one entry per process
// that holds some of them; sockets that no process is seen holding come
// last, one entry each with pid 0.
std::vector<PortHolder> portHolders(int protocol, uint32_t address, uint16_t port);

// "127.0.0.1:43434 (TCP) is held by process 1234 (nc) of uid 1000" (more
// holders follow after ", "), for the message of a refused bind; empty when
// nothing is found.
std::string portHolderText(int protocol, uint32_t address, uint16_t port);

// Who holds `port` at `address` over TCP and UDP (portSockets of both), for
// an administrator, a line a socket (no line break after the last):
//   "TCP 127.0.0.1:43434: uid 1001 (bob), process python3 (pid 4242)"
// The processes holding a socket are named three at most, then "and N
// more"; so are the sockets, those whose holder no line names yet first,
// then "and N more sockets". Process and user names show every byte outside
// printable ASCII as "?". Empty when nothing holds the port; nullopt when
// the kernel could not be asked.
std::optional<std::string> portHolderLines(uint32_t address, uint16_t port);

}  // namespace vantrel::platform
