#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libvpn/client.h"

// What the connection state machine uses of the tunnel engine: the
// driver-call layer's set-up and one tunnel session client. Results reach
// the state machine through the tunnel's callback table
// (vpn::libVpnCallbacks()), called with the engine context given to connect.
namespace vantrel::tvxsvc {

class TunnelSession {
public:
    virtual ~TunnelSession() = default;
    // Starts the session thread and returns at once. `port` in network byte
    // order. 0, or a tunnel status code (VPNERR_TUNNEL_RUNNING (180) while a
    // session runs).
    virtual int connect(const std::string& server, uint16_t port, const std::string& user, std::string_view password,
                        uint16_t vpnId, void* engineContext) = 0;
    // Ends a running session and waits without limit for its thread.
    virtual void disconnect() = 0;
    // The user's answer to a pending certificate question.
    virtual void acceptCertificate(bool allow) = 0;
    // Whose lines the current session's are from now on (nullopt: the
    // service's own); each connect starts with its caller's.
    virtual void setLogCaller(std::optional<int64_t> uid) = 0;
};

class TunnelApi {
public:
    virtual ~TunnelApi() = default;
    // Opens the driver-call layer once: 0, or non-zero with the cause in `error`.
    virtual int initApi(int& error) = 0;
    // Whether the layer is open (read under the layer's reader lock).
    virtual bool isApiOpen() = 0;
    virtual void closeApi() = 0;
    // A session client, or null with `error` (VPNERR_API_NOT_INITIALISED (254)
    // when the layer is closed).
    virtual std::unique_ptr<TunnelSession> createClient(int& error) = 0;
};

// The real tunnel: libvpn's driver-call layer and tunnel client.
class LibVpnTunnel final : public TunnelApi {
public:
    // `settings` go to every client made; tests shorten the waits.
    explicit LibVpnTunnel(vpn::ClientSettings settings = {}) : settings_(settings) {}

    int initApi(int& error) override;
    bool isApiOpen() override;
    void closeApi() override;
    std::unique_ptr<TunnelSession> createClient(int& error) override;

private:
    const vpn::ClientSettings settings_;
};

// The process's real tunnel with the system's settings.
TunnelApi& libVpnTunnel();

}  // namespace vantrel::tvxsvc
