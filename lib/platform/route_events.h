#pragma once

#include <chrono>

#include "utils/unique_fd.h"

namespace vantrel::platform {

// The IPv4 address and route changes of the calling thread's network
// namespace, as the kernel announces them (rtnetlink multicast groups).
// Open it before reading the table it watches, so that a change made in
// between is not missed.
class RouteEvents {
public:
    enum Kind : unsigned { kAddresses = 1, kRoutes = 2 };

    explicit RouteEvents(unsigned kinds);
    // False when the socket could not be opened (errno holds the cause).
    bool valid() const { return fd_.valid(); }
    // Readable when a change came; for a poll beside other descriptors.
    int fd() const { return fd_.get(); }
    // Takes every announcement waiting; true when the kernel made any, or when
    // the kernel dropped some for want of room (as good as a change).
    bool drain();
    // Waits up to `timeout` for a change and takes what came: true when a
    // change came, false when the time passed (or the socket is invalid,
    // after the time passed).
    bool wait(std::chrono::milliseconds timeout);

private:
    utils::UniqueFd fd_;
};

}  // namespace vantrel::platform
