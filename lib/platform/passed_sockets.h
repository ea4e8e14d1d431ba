#pragma once

#include <cstdint>
#include <string>

#include "utils/unique_fd.h"

namespace vantrel::platform {

// The control port's sockets as systemd passes them to a socket-activated
// service: a listening TCP socket and a UDP socket, both at 127.0.0.1 and
// the port.
struct PassedSockets {
    utils::UniqueFd stream;
    utils::UniqueFd datagram;
    std::string error;  // why what was passed is refused; empty otherwise
    bool passed() const { return stream.valid() && datagram.valid(); }
};

// Takes the descriptors that systemd passed to this process (sd_listen_fds;
// the variables go, so that no child takes them too), each picked by its
// kind, not by its place or name. Nothing passed: neither socket and no
// error (the caller binds its own). Anything else than exactly one
// listening TCP and one UDP socket at 127.0.0.1:`port` (host order) is
// refused with the reason in `error`, and every passed descriptor is closed.
PassedSockets takePassedSockets(uint16_t port);

}  // namespace vantrel::platform
