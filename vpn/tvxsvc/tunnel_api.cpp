/*
 * Backs the tunnel interface with libvpn. The driver-call layer's open, check and close pass
 * straight through. Each session client is made with the tunnel's settings and wrapped so that the
 * state machine sees only TunnelSession, whose calls go unchanged to the libvpn client it owns.
 */
#include "tvxsvc/tunnel_api.h"

#include "libvpn/vvpn_calls.h"

namespace vantrel::tvxsvc {
namespace {

class LibVpnSession final : public TunnelSession {
public:
    explicit LibVpnSession(std::unique_ptr<vpn::Client> client) : client_(std::move(client)) {}

    int connect(const std::string& server, uint16_t port, const std::string& user, std::string_view password,
                uint16_t vpnId, void* engineContext) override {
        return client_->connect(server, port, user, password, vpnId, engineContext);
    }
    void disconnect() override { client_->disconnect(); }
    void acceptCertificate(bool allow) override { client_->acceptCertificate(allow); }
    void setLogCaller(std::optional<int64_t> uid) override { client_->setLogCaller(uid); }

private:
    std::unique_ptr<vpn::Client> client_;
};

}  // namespace

int LibVpnTunnel::initApi(int& error) {
    int cause = 0;
    const int result = vpn::initApi(&cause);
    // The layer answers 101 for every failure and names the cause apart.
    error = result == 0 ? 0 : (cause != 0 ? cause : result);
    // Worked example: a result of 101 with cause 0 leaves error 101, and 101 with a non-zero cause
    // reports that cause. A result of 0 always clears error, whatever cause holds.
    return result;
}

bool LibVpnTunnel::isApiOpen() { return vpn::isApiInitialised(); }

void LibVpnTunnel::closeApi() { vpn::closeApi(); }

std::unique_ptr<TunnelSession> LibVpnTunnel::createClient(int& error) {
    // The error goes by reference straight to libvpn's createClient, and a null client is returned
    // with whatever it left there.
    std::unique_ptr<vpn::Client> client = vpn::createClient(error, "", settings_);
    if (!client) return nullptr;
    return std::make_unique<LibVpnSession>(std::move(client));
}

TunnelApi& libVpnTunnel() {
    // A function-local static, built with default settings on the first call and shared by every
    // caller after that.
    static LibVpnTunnel tunnel;
    return tunnel;
}

}  // namespace vantrel::tvxsvc
