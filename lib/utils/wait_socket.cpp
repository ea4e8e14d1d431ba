/*
 * Polls one descriptor until it is readable or writable or the time limit passes, and retries
 * after signal interruptions. The retries count against a deadline fixed at the start, so
 * interruptions do not make the total wait longer.
 */
#include "utils/wait_socket.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

#include "utils/error_text.h"

namespace vantrel::utils {

int waitForSocket(int socket, bool forReading, int milliseconds) {
    if (socket < 0) {
        setSocketError(EBADF);
        return -1;
    }
    using Clock = std::chrono::steady_clock;
    // A negative limit gives a zero-length deadline, which is used only when milliseconds >= 0.
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
    pollfd p{socket, static_cast<short>(forReading ? POLLIN : POLLOUT), 0};
    int wait = milliseconds < 0 ? -1 : milliseconds;
    while (true) {
        const int rc = poll(&p, 1, wait);
        if (rc >= 0) {
            // POLLNVAL means the number is not an open descriptor; it is reported as EBADF instead
            // of as ready.
            if (rc > 0 && (p.revents & POLLNVAL)) {
                setSocketError(EBADF);
                return -1;
            }
            return rc > 0 ? 1 : 0;
        }
        if (errno != EINTR) {
            setSocketError(errno);
            return -1;
        }
        // Retries with the time left: 1000 ms with 300 ms spent retries with 700; a passed
        // deadline retries with 0, which is a single check.
        if (milliseconds >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

}  // namespace vantrel::utils
