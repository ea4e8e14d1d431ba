#pragma once

// Test helpers for the tunnel client and the certificate getter: recorders
// of a log source of the callback table and TCP peers on 127.0.0.1 that
// refuse or never speak. For tests only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "libvpn/callbacks.h"
#include "libvpn/internal/layer_test_support.h"
#include "utils/unique_fd.h"

namespace vantrel::vpn::internal {

// The log and error entries of one source of the callback table, for the
// life of the recorder.
class ClientLog {
public:
    explicit ClientLog(LibVpnCallbacks::Source source) : source_(source) {
        libVpnCallbacks().setLog(source_, &ClientLog::onLog, &lines);
        libVpnCallbacks().setError(source_, &ClientLog::onError, this);
    }
    ~ClientLog() {
        libVpnCallbacks().setLog(source_, nullptr, nullptr);
        libVpnCallbacks().setError(source_, nullptr, nullptr);
    }
    ClientLog(const ClientLog&) = delete;
    ClientLog& operator=(const ClientLog&) = delete;

    Lines lines;

    std::vector<ErrorLine> errors() const {
        std::lock_guard lock(mu_);
        return errors_;
    }

private:
    static void onLog(void* context, const char* format, va_list args) {
        static_cast<Lines*>(context)->add(formatLine(format, args));
    }
    static void onError(void* context, int status, int detail, const char* format, va_list args) {
        auto* self = static_cast<ClientLog*>(context);
        std::lock_guard lock(self->mu_);
        self->errors_.push_back({status, detail, formatLine(format, args)});
    }

    const LibVpnCallbacks::Source source_;
    mutable std::mutex mu_;  // guards errors_
    std::vector<ErrorLine> errors_;
};

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes the
// connections, and nothing is ever said on them.
class SilentListener {
public:
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 4) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &size) != 0) {
            ADD_FAILURE() << "silent listener";
        }
        port_ = ntohs(a.sin_port);
    }
    uint16_t port() const { return port_; }  // host order
    // Whether a client connected within `timeout`.
    bool waitForClient(std::chrono::milliseconds timeout) {
        pollfd p{fd_.get(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
    }

private:
    utils::UniqueFd fd_;
    uint16_t port_ = 0;
};

// A port on 127.0.0.1 (host order) on which nobody listens.
inline uint16_t closedPort() {
    SilentListener l;
    return l.port();
}

}  // namespace vantrel::vpn::internal
