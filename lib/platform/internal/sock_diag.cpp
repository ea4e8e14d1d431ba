/*
 * Opens a netlink socket to the kernel's sock_diag service, gives it a one-second receive time-out
 * and sends it one request, returning that socket so the caller can read the answers.
 */
#include "platform/internal/sock_diag.h"

#include <sys/socket.h>
#include <sys/time.h>

namespace vantrel::platform::internal {

namespace {
constexpr int kReceiveTimeoutMs = 1000;
}  // namespace

utils::UniqueFd sendDiagRequest(const DiagRequest& req) {
    utils::UniqueFd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl) return {};
    // 1000 ms splits into 1 s and 0 µs.
    timeval tv{kReceiveTimeoutMs / 1000, (kReceiveTimeoutMs % 1000) * 1000};
    setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // A zeroed address (nl_pid 0) is the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl.get(), &req, sizeof(req), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(req))) {
        return {};
    }
    return nl;
}

}  // namespace vantrel::platform::internal
