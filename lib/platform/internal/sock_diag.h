#pragma once

#include <linux/inet_diag.h>
#include <linux/netlink.h>

#include "utils/unique_fd.h"

// Questions to the kernel's NETLINK_SOCK_DIAG about inet sockets; any user
// may ask them.
namespace vantrel::platform::internal {

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// A sock_diag socket that has sent `req` to the kernel; empty when either
// failed. Its answers come within the receive time-out (1 s).
utils::UniqueFd sendDiagRequest(const DiagRequest& req);

}  // namespace vantrel::platform::internal
