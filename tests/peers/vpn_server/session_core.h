#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/secret_bytes.h"
#include "libvpn/control_frames.h"
#include "vpn_server/server_options.h"

namespace vantrel::vpn_server {

enum class SessionState {
    kVersion,  // waits for `VPNMESSAGE_VERSION`
    kUsername,
    kPassword,
    kIpConfig,      // waits for `VPNMESSAGE_Q_IPCONFIG`
    kRegistration,  // configured; waits for the UDP registration
    kEstablished,
    kRefused,  // login or registration refused; frames are ignored
};

// What the server learnt from one client, for tests to check.
struct SessionFacts {
    SessionState state = SessionState::kVersion;
    uint8_t clientVersion = 0;    // sent by the client
    uint8_t protocolVersion = 0;  // answered by the server
    std::string user;
    std::optional<vpn::ClientInfo> client;  // from the extended request
    uint16_t proposedKeyPeriod = 0;
    uint16_t keyPeriod = 0;
    uint8_t primarySlot = 0;  // slot of the client's newest key
    int keepalives = 0;
    int keyChanges = 0;
    std::vector<uint8_t> ignoredTypes;  // frames out of place or of unknown type
};

struct OutFrame {
    uint8_t type = 0;
    crypto::SecretBytes payload;
};

// What the pump has to do after one event.
struct Step {
    std::vector<OutFrame> send;
    // The session was configured and waits for the client's UDP registration:
    // the data channel (or, without one, the pump at once) calls onRegistration.
    bool awaitRegistration = false;
    // The client sent a new key (keyRecord(slot) holds it).
    std::optional<uint8_t> newKeySlot;
};

// The server's side of one control session, without sockets: frames in,
// frames out. One thread drives it.
class SessionCore {
public:
    // `secret` is the connection secret handed out; `options` must outlive the core.
    SessionCore(const ServerOptions& options, const std::array<uint8_t, vpn::kSecretSize>& secret);

    Step onFrame(uint8_t type, std::span<const uint8_t> payload);
    // The UDP registration arrived (accepted) or was refused with `errorCode`.
    Step onRegistration(bool accepted, uint8_t errorCode);

    const SessionFacts& facts() const { return facts_; }
    // The configuration sent (or about to be sent), secret included.
    const vpn::IpConfigReply& ipConfig() const { return ipConfig_; }
    // The client's key record for `slot` (0 or 1); empty until one came.
    const crypto::SecretBytes& keyRecord(uint8_t slot) const { return keys_[slot & 1]; }

private:
    void ignore(uint8_t type) { facts_.ignoredTypes.push_back(type); }
    bool answers(uint8_t type) const { return options_.unanswered.count(type) == 0; }

    void onVersion(std::span<const uint8_t> payload, Step& step);
    void onUsername(std::span<const uint8_t> payload, Step& step);
    void onPassword(std::span<const uint8_t> payload, Step& step);
    void onIpConfig(std::span<const uint8_t> payload, Step& step);
    void onKeyChange(std::span<const uint8_t> payload, Step& step);

    const ServerOptions& options_;
    SessionFacts facts_;
    vpn::IpConfigReply ipConfig_;
    std::array<crypto::SecretBytes, 2> keys_;
};

}  // namespace vantrel::vpn_server
