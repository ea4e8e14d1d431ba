#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "crypto/secret_bytes.h"
#include "libvpn/control_frames.h"

namespace vantrel::vpn_server {

// How the server answers the client's UDP registration on the control channel.
enum class RegistrationAnswer {
    kSecretReceived,  // `VPNMESSAGE_SECRET_RECEIVED` once the registration is in
    kError,           // `VPNMESSAGE_ERR` with registrationErrorCode at once
    kNone,            // nothing: the client times out
};

// Everything a test can turn. The defaults make a well-behaved server.
// Addresses are host-order IPv4 values.
struct ServerOptions {
    uint32_t listenAddress = 0x7F000001;  // 127.0.0.1
    uint16_t listenPort = 0;              // 0: a free port, see VpnTestServer::port()

    // The one account the server knows. A wrong password is answered with
    // `VPNMESSAGE_ERR` carrying loginErrorCode.
    std::string user = "vpnuser";
    crypto::SecretBytes password = {'v', 'p', 'n', 'p', 'a', 's', 's'};
    uint8_t loginErrorCode = 1;

    // Version answered to the client's `VPNMESSAGE_VERSION` (1 to 3 are valid;
    // 0 and 4 make a client give up) and extra payload bytes that give the
    // answer a wrong length.
    uint8_t version = 3;
    std::size_t versionPadding = 0;

    // The configuration handed out in `VPNMESSAGE_R_IPCONFIG`.
    uint32_t clientAddress = 0x0A630002;  // 10.99.0.2
    uint32_t clientMask = 0xFFFFFF00;
    uint32_t dns1 = 0x7F000001;  // 127.0.0.1: the client puts the VPN gateway there
    uint32_t dns2 = 0;
    std::string domain = "vpn.test";
    uint32_t wins1 = 0;
    uint32_t wins2 = 0;
    // Key-change period decided by the server; none: take the client's proposal.
    std::optional<uint16_t> keyPeriod;
    // Bytes added to (negative: cut from) the `VPNMESSAGE_R_IPCONFIG` payload.
    int ipConfigLengthDelta = 0;
    // Answer the configuration request with `VPNMESSAGE_ERR` and this code.
    std::optional<uint8_t> ipConfigError;

    RegistrationAnswer registration = RegistrationAnswer::kSecretReceived;
    uint8_t registrationErrorCode = vpn::kErrDuplicateConnection;

    // Sent right after `VPNMESSAGE_SECRET_RECEIVED`.
    std::optional<vpn::RoutesMessage> routes;

    // Frame types the server reads but never answers (no answers at that step).
    std::set<uint8_t> unanswered;

    // TLS of the control channel. A TLS 1.0-only peer: both versions
    // TLS1_VERSION and a cipher list with "@SECLEVEL=0".
    int tlsMinVersion = TLS1_2_VERSION;
    int tlsMaxVersion = 0;   // 0: the newest OpenSSL offers
    std::string cipherList;  // TLS 1.2 and below; empty: OpenSSL's default
    // PEM files; both empty: a self-signed certificate made at start.
    std::string certificateFile;
    std::string keyFile;
};

}  // namespace vantrel::vpn_server
