#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "crypto/openssl_ptr.h"
#include "libvpn/control_frames.h"
#include "utils/unique_fd.h"
#include "vpn_server/server_options.h"
#include "vpn_server/session_core.h"

namespace vantrel::vpn_server {

// The data channel's view of the sessions. Called on the session's thread;
// it answers a registration later through VpnTestServer::registrationResult.
class DataChannel {
public:
    virtual ~DataChannel() = default;
    // Session `id` handed out `config` (its secret names the connection) and
    // got the client's first key for `slot`; `protocolVersion` decides the
    // packet layout (ids and checksums from version 2 on).
    virtual void onConfigured(std::size_t id, uint8_t protocolVersion, const vpn::IpConfigReply& config, uint8_t slot,
                              const crypto::SecretBytes& key) = 0;
    // A key change brought the client's new key for `slot`.
    virtual void onNewKey(std::size_t id, uint8_t slot, const crypto::SecretBytes& key) = 0;
    // The control connection of session `id` ended.
    virtual void onClosed(std::size_t id) = 0;
};

// A VPN server for tests: the control channel over TLS, one thread per
// connection, sessions numbered from 0 in the order they were accepted.
class VpnTestServer {
public:
    // One line per event; no secrets. Called from the server's threads.
    using Log = std::function<void(const std::string& line)>;

    // Without a data channel a registration is confirmed at once (as
    // `options.registration` says). `dataChannel` must outlive the server.
    explicit VpnTestServer(ServerOptions options, DataChannel* dataChannel = nullptr, Log log = {});
    ~VpnTestServer();
    VpnTestServer(const VpnTestServer&) = delete;
    VpnTestServer& operator=(const VpnTestServer&) = delete;

    // Makes the TLS context, listens and starts accepting. Empty on
    // success, else what failed.
    std::string start();
    // Ends every connection and joins all threads. Called by the destructor.
    void stop();

    uint16_t port() const { return port_; }
    // The server certificate; the server keeps it.
    X509* certificate() const;
    const ServerOptions& options() const { return options_; }

    std::size_t sessionCount() const;
    // What session `id` learnt so far; none for an unknown id.
    std::optional<SessionFacts> facts(std::size_t id) const;
    // Whether session `id` has ended (false for an unknown id).
    bool isClosed(std::size_t id) const;
    // Waits until session `id` exists and `condition` holds for its facts
    // and closed state.
    bool waitFor(std::size_t id, const std::function<bool(const SessionFacts&, bool closed)>& condition,
                 std::chrono::milliseconds timeout) const;

    // Work for a session's thread. False for an unknown or ended session.
    bool sendFrame(std::size_t id, uint8_t type, std::span<const uint8_t> payload);
    bool sendRoutes(std::size_t id, const vpn::RoutesMessage& routes);
    // Ends the connection with a close-notify.
    bool closeSession(std::size_t id);
    // The data channel's verdict on the UDP registration of session `id`.
    bool registrationResult(std::size_t id, bool accepted, uint8_t errorCode = vpn::kErrDuplicateConnection);

private:
    struct Session;
    using Work = std::function<void(Session&)>;

    void acceptLoop();
    void runSession(Session& s);
    bool tlsAccept(Session& s);
    // Waits for the session's socket (`events`) or stop, running posted
    // work meanwhile when `runWork`. False when the server stops, the wait
    // failed or posted work ended the session.
    bool waitIo(Session& s, short events, bool runWork);
    void readFrames(Session& s);
    void handleFrame(Session& s, uint8_t type, std::span<const uint8_t> payload);
    void apply(Session& s, Step step);
    bool writeFrame(Session& s, uint8_t type, std::span<const uint8_t> payload);
    void runPosted(Session& s);
    void endSession(Session& s);
    bool post(std::size_t id, Work work);
    void publish(Session& s);
    void log(const std::string& line);

    const ServerOptions options_;
    DataChannel* const dataChannel_;
    const Log log_;
    crypto::SslCtxPtr ctx_;
    utils::UniqueFd listen_;
    utils::UniqueFd stop_;  // eventfd, readable once stop() began
    uint16_t port_ = 0;

    // Guards sessions_ (the vector, each session's posted work, published
    // facts and closed flag). Taken after logMu_ is released; never held
    // across I/O or a data-channel call.
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::vector<std::unique_ptr<Session>> sessions_;

    std::mutex logMu_;  // serialises log_; a leaf lock
    std::jthread acceptor_;
};

}  // namespace vantrel::vpn_server
