#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::platform {

// A socket bound to a local port and the process holding it, as /proc shows
// them (a process of another user is seen only by root).
struct PortHolder {
    uid_t uid = 0;        // the process's effective uid, else the socket's owner
    pid_t pid = 0;        // 0: no process found that holds it
    std::string command;  // the process's name, control characters as "?"
};

// The sockets of `protocol` (IPPROTO_TCP or IPPROTO_UDP) of this network
// namespace that hold `port` (host order) at `address` (IPv4, network
// order) or at an address that covers it (0.0.0.0, ::, ::ffff:`address`),
// one entry per socket and process.
std::vector<PortHolder> portHolders(int protocol, uint32_t address, uint16_t port);

// "127.0.0.1:43434 (TCP) is held by process 1234 (nc) of uid 1000" (more
// holders follow after ", "), for the message of a refused bind; empty when
// nothing is found.
std::string portHolderText(int protocol, uint32_t address, uint16_t port);

}  // namespace vantrel::platform
