#pragma once

#include <sys/time.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <streambuf>

#include "utils/inet_address.h"
#include "utils/unique_fd.h"

namespace vantrel::utils {

// Stream buffer over a TCP socket: 4096 bytes of output area, 4096 bytes of
// input area. Reads wait at most the read wait (30 s) for data.
class tcpbuffer : public std::streambuf {
public:
    static constexpr int kAreaSize = 4096;

    tcpbuffer(const InetSocketAddress& remote, const InetSocketAddress& local);
    // Closes the buffer when it is connected.
    ~tcpbuffer() override;

    // The local end; the client buffer refreshes it from the socket first.
    virtual InetSocketAddress localAddress();
    // Connects the bound socket to the remote address; null on failure.
    virtual tcpbuffer* connect() = 0;

    // Creates a socket and binds it to 0.0.0.0 port 0 (once). False on failure.
    bool bind();
    // Sends what is pending, shuts the sending side down and closes the
    // socket. False when no socket was open or close failed.
    bool close();

    // How long a read waits for data; {0, 0} reads at once.
    void setReadWait(timeval wait) { readWait_ = wait; }
    bool isConnected() const { return connected_; }
    bool isBound() const { return bound_; }
    // The socket, -1 when none is open.
    int socket() const { return socket_.get(); }

protected:
    virtual int writeRaw(std::span<const char> data);
    virtual int readRaw(std::span<char> buffer);

    int_type overflow(int_type c) override;
    int_type underflow() override;
    int sync() override;

    InetSocketAddress remote_;
    InetSocketAddress local_;
    bool connected_ = false;
    UniqueFd socket_;

private:
    timeval readWait_{30, 0};
    std::unique_ptr<char[]> buffer_;  // output area, then input area
    bool bound_ = false;
};

class basic_tcpclientbuffer : public tcpbuffer {
public:
    using tcpbuffer::tcpbuffer;

    InetSocketAddress localAddress() override;
    // A failed connect closes the socket and drops its descriptor, so no
    // later call can act on a reused descriptor number.
    tcpbuffer* connect() override;
};

// iostream to one TCP server: connect() binds and connects; reading waits at
// most the buffer's read wait. Failures show only in the stream state.
class basic_tcpclientiostream : public std::iostream {
public:
    basic_tcpclientiostream(const InetSocketAddress& remote, const InetSocketAddress& local);
    ~basic_tcpclientiostream() override;

    // Clears the state, binds and connects; badbit on failure.
    void connect();
    // Closes the connection; badbit when that fails.
    void close();

    basic_tcpclientbuffer* rdbuf() const { return buffer_.get(); }

private:
    std::unique_ptr<basic_tcpclientbuffer> buffer_;
    bool opened_ = false;
};

}  // namespace vantrel::utils
