#include "utils/vsock.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "utils/error_text.h"

namespace vantrel::utils {

VSock::~VSock() {
    // The subclass is gone already; close the plain socket way.
    if (socket_) {
        VStream::flush();
        closeSocket(SHUT_WR);
    }
}

void VSock::setTimeout(int option, int milliseconds) {
    if (!socket_) return;
    const long seconds = milliseconds > 0 ? (static_cast<long>(milliseconds) + 999) / 1000 : 0;
    const timeval tv{seconds, 0};
    if (::setsockopt(socket_.get(), SOL_SOCKET, option, &tv, sizeof tv) != 0) setSocketError(errno);
}

void VSock::setReadTimeout(int milliseconds) { setTimeout(SO_RCVTIMEO, milliseconds); }

void VSock::setWriteTimeout(int milliseconds) { setTimeout(SO_SNDTIMEO, milliseconds); }

bool VSock::isInputEmpty() {
    if (bufferedInput() > 0) return false;
    if (!socket_) return false;
    pollfd p{socket_.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, 0);
    if (rc < 0) setSocketError(errno);
    return rc == 0;
}

bool VSock::isClosed() {
    if (!socket_) return true;
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(socket_.get(), SOL_SOCKET, SO_TYPE, &type, &len) == 0) return false;
    setSocketError(errno);
    return errno == ENOTSOCK || errno == EBADF;
}

bool VSock::attach(UniqueFd socket) {
    if (socket_) close();
    socket_ = std::move(socket);
    return true;
}

void VSock::close() {
    if (!socket_) return;
    VStream::flush();
    closeSocket(SHUT_WR);
}

void VSock::closeSocket(int how) {
    if (!socket_) return;
    ::shutdown(socket_.get(), how);
    if (socket_.reset() != 0) setSocketError(errno);
}

int VSock::readRaw(std::span<uint8_t> buffer) {
    const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) setSocketError(errno);
    return static_cast<int>(n);
}

int VSock::writeRaw(std::span<const uint8_t> data) {
    const ssize_t n = ::send(socket_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) setSocketError(errno);
    return static_cast<int>(n);
}

}  // namespace vantrel::utils
