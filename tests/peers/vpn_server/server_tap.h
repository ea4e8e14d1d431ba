#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <sys/types.h>

#include "utils/unique_fd.h"

namespace vantrel::vpn_server {

// The server's own TAP device: the end of the tunnel where its kernel
// answers pings and TCP. It lives in the network namespace of the thread
// that opens it and vanishes when it is closed. The device does no ARP: the
// kernel sends its frames without asking for the client's MAC, and the data
// channel routes them by IPv4 destination.
class ServerTap {
public:
    // Makes the device `name` with `address`/`mask` (host order), the MTU and
    // up. Empty on success, else what failed.
    std::string open(const std::string& name, uint32_t address, uint32_t mask, int mtu);
    void close();

    // Non-blocking; poll it for POLLIN.
    int fd() const { return fd_.get(); }
    const std::array<uint8_t, 6>& mac() const { return mac_; }
    int ifIndex() const { return ifIndex_; }

    // One frame; -1 with errno (EAGAIN when none is waiting).
    ssize_t read(std::span<uint8_t> frame);
    ssize_t write(std::span<const uint8_t> frame);

private:
    utils::UniqueFd fd_;
    std::array<uint8_t, 6> mac_{};
    int ifIndex_ = 0;
};

}  // namespace vantrel::vpn_server
