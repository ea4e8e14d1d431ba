/*
 * Calls growSocketBuffer on fresh UDP sockets and compares the result with getsockopt's own
 * report. For 64 KiB the kernel reports twice the request. For 4 MiB it reports twice the request
 * only as root; otherwise it reports some positive size capped by its limit.
 */
#include "utils/sockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "utils/unique_fd.h"

namespace vantrel::utils {
namespace {

// getsockopt's value for option, or -1 when the call fails.
int reported(int fd, int option) {
    int value = 0;
    socklen_t length = sizeof value;
    return getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

TEST(GrowSocketBuffer, GrantsWhatTheKernelAllowsAndReportsIt) {
    struct Case {
        const char* name;
        int option;
        int bytes;
    };
    constexpr Case kCases[] = {{"receive, small", SO_RCVBUF, 64 << 10},
                               {"send, small", SO_SNDBUF, 64 << 10},
                               {"receive, beyond the default limit", SO_RCVBUF, 4 << 20},
                               {"send, beyond the default limit", SO_SNDBUF, 4 << 20}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(fd);
        const int granted = growSocketBuffer(fd.get(), c.option, c.bytes);
        EXPECT_EQ(granted, reported(fd.get(), c.option));
        // The kernel counts twice the bytes; as root the limit does not apply.
        if (geteuid() == 0 || c.bytes <= (64 << 10)) {
            // For example, 64 << 10 = 65536 bytes asked for is reported as 131072.
            EXPECT_EQ(granted, 2 * c.bytes);
        } else {
            EXPECT_GT(granted, 0);
        }
    }
    // Both setsockopt paths fail on descriptor -1, so the result is -1 whether or not the test
    // runs as root.
    EXPECT_EQ(growSocketBuffer(-1, SO_RCVBUF, 1 << 20), -1);
}

}  // namespace
}  // namespace vantrel::utils
