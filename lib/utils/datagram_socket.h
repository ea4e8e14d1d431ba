#pragma once

#include <cstdint>
#include <span>

#include "utils/inet_address.h"
#include "utils/mutex.h"
#include "utils/unique_fd.h"

namespace vantrel::utils {

// A small IPv4 UDP socket for sending datagrams. Bind, send and close are
// serialised by the socket's own mutex.
class DatagramSocket {
public:
    // Creates the socket, not bound; a failure leaves no socket.
    DatagramSocket();
    ~DatagramSocket();
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;

    // Binds to any local address and port (once). A failed bind closes the
    // socket for good. False without a socket.
    bool bindAnyPort();

    // Sends `data` to `address`:`port` (host order, 1 to 65535), up to three
    // attempts until the whole datagram went. Returns the bytes sent by the
    // last attempt, -1 on failure with the socket error set.
    int sendTo(const Inet4Address& address, uint32_t port, std::span<const uint8_t> data);

    // Reads and drops every datagram already waiting, using `scratch` (at
    // least 4096 bytes). Returns the last poll result: 0 when nothing waits,
    // negative on error. Must not run beside another reader of this socket.
    int discardInput(std::span<uint8_t> scratch);

    bool isOpen() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

private:
    cell::VMutex mu_;  // guards fd_ and bound_; a leaf lock
    UniqueFd fd_;
    bool bound_ = false;
};

}  // namespace vantrel::utils
