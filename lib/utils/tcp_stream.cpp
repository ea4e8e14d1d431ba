/*
 * Implements a TCP stream buffer over one allocation of two 4096-byte areas: the output area, then
 * the input area. Writes collect in the output area until overflow or sync sends them with send.
 * Reads refill the input area with recv, after waiting up to the read wait. bind must create the
 * socket before connect uses it, and the client iostream runs them in that order, turning any
 * failure into badbit. close sends pending output while connected, shuts down the sending side and
 * drops the descriptor.
 */
#include "utils/tcp_stream.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/error_text.h"
#include "utils/wait_socket.h"

namespace vantrel::utils {
namespace {

// poll's limit is an int of milliseconds; longer waits are cut to it.
int waitMilliseconds(const timeval& tv) {
    // For example, {2, 500000} gives 2500 ms, while {0, 500} gives 0 ms, which the next line turns
    // into 1 so that a non-zero wait still waits.
    const int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    if (ms <= 0) return tv.tv_usec > 0 ? 1 : 0;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

}  // namespace

tcpbuffer::tcpbuffer(const InetSocketAddress& remote, const InetSocketAddress& local)
    : remote_(remote), local_(local), buffer_(std::make_unique<char[]>(2 * kAreaSize)) {
    // The input area starts empty at the second half (gptr == egptr), so the first read calls
    // underflow.
    setp(buffer_.get(), buffer_.get() + kAreaSize);
    char* in = buffer_.get() + kAreaSize;
    setg(in, in, in);
}

tcpbuffer::~tcpbuffer() {
    if (connected_) close();
}

InetSocketAddress tcpbuffer::localAddress() { return local_; }

bool tcpbuffer::bind() {
    if (bound_) return true;
    // Anything written before the socket exists is dropped here, because the output area is reset.
    setp(buffer_.get(), buffer_.get() + kAreaSize);
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        setSocketError(errno);
        return false;
    }
    socket_ = std::move(fd);
    // The system chooses the local address and port, whatever was given.
    local_.reset();
    const sockaddr_in& sa = local_.getSockAddr();
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        setSocketError(errno);
        std::perror("");
        socket_.reset();
        return false;
    }
    bound_ = true;
    return true;
}

bool tcpbuffer::close() {
    bound_ = false;
    if (connected_) {
        connected_ = false;
        // sync runs only when connected_ was set, so pending output goes out before the shutdown.
        sync();
    }
    if (!socket_) return false;
    ::shutdown(socket_.get(), SHUT_WR);
    // The descriptor is gone after close, also when close reports an error.
    if (socket_.reset() != 0) {
        setSocketError(errno);
        return false;
    }
    return true;
}

int tcpbuffer::writeRaw(std::span<const char> data) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. The result is send's count, or -1
    // with the error recorded.
    const ssize_t n = ::send(socket_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) setSocketError(errno);
    return static_cast<int>(n);
}

int tcpbuffer::readRaw(std::span<char> buffer) {
    const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) setSocketError(errno);
    return static_cast<int>(n);
}

tcpbuffer::int_type tcpbuffer::overflow(int_type c) {
    // A full output area is sent first; if that fails, c is not stored and eof reports the
    // failure. An eof argument stores nothing and only sends when the area is full.
    if (pptr() == epptr() && sync() != 0) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return traits_type::not_eof(c);
}

int tcpbuffer::sync() {
    if (!socket_) return -1;
    char* p = pbase();
    while (p < pptr()) {
        // send may take only part of the data; n counts what went out, and p moves past it.
        const int n = writeRaw(std::span<const char>(p, static_cast<std::size_t>(pptr() - p)));
        if (n <= 0) {
            // Keep only what did not go out.
            const std::ptrdiff_t left = pptr() - p;
            // For example, with 100 bytes pending and a failure after 60 were sent, the last 40
            // move to pbase and pptr ends at pbase + 40, so a later sync retries them.
            std::memmove(pbase(), p, static_cast<std::size_t>(left));
            setp(pbase(), epptr());
            pbump(static_cast<int>(left));
            return -1;
        }
        p += n;
    }
    setp(pbase(), epptr());
    return 0;
}

tcpbuffer::int_type tcpbuffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (!socket_) return traits_type::eof();
    // A request written to the stream goes out before the read waits for its answer.
    if (pptr() > pbase()) sync();
    const int wait = waitMilliseconds(readWait_);
    // A zero wait calls recv at once; otherwise any result but 1 from the wait ends the read with
    // eof.
    if (wait > 0 && waitForSocket(socket_.get(), true, wait) != 1) return traits_type::eof();
    char* in = buffer_.get() + kAreaSize;
    const int n = readRaw(std::span<char>(in, kAreaSize));
    // Both 0 (the peer closed) and -1 give eof; readRaw has already recorded the error.
    if (n <= 0) return traits_type::eof();
    setg(in, in, in + n);
    return traits_type::to_int_type(*in);
}

InetSocketAddress basic_tcpclientbuffer::localAddress() {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // getsockname gives the address and port the system chose. With no socket, or if the call
    // fails, the stored local_ is returned.
    if (socket_ && ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        local_ = InetSocketAddress(Inet4Address(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port));
    return local_;
}

tcpbuffer* basic_tcpclientbuffer::connect() {
    const sockaddr_in& sa = remote_.getSockAddr();
    if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
        connected_ = true;
        return this;
    }
    setSocketError(errno);
    socket_.reset();
    return nullptr;
}

basic_tcpclientiostream::basic_tcpclientiostream(const InetSocketAddress& remote, const InetSocketAddress& local)
    : std::iostream(nullptr), buffer_(std::make_unique<basic_tcpclientbuffer>(remote, local)) {
    std::iostream::rdbuf(buffer_.get());
}

basic_tcpclientiostream::~basic_tcpclientiostream() = default;

void basic_tcpclientiostream::connect() {
    clear();
    if (!opened_) opened_ = true;
    // After a failed connect, bound_ stays set while the socket is gone. A second connect()
    // therefore skips bind, and connect fails on descriptor -1 without using a number that may
    // have been reused.
    if (!buffer_->bind() || !buffer_->connect()) setstate(std::ios::badbit);
}

void basic_tcpclientiostream::close() {
    opened_ = false;
    // close returns false when no socket is open, so closing twice sets badbit.
    if (!buffer_->close()) setstate(std::ios::badbit);
}

}  // namespace vantrel::utils
