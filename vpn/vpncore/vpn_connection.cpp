/*
 * Builds connection state: the secret is copied in, compared in constant time and wiped on
 * destruction, and each connection gets a fixed source MAC from its kind and client id.
 */
#include "vpncore/vpn_connection.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "crypto/wipe.h"

namespace vantrel::vpncore {

ConnectionSecret::ConnectionSecret(std::span<const uint8_t, kSecretSize> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

ConnectionSecret::~ConnectionSecret() { crypto::wipe(bytes_); }

bool ConnectionSecret::equals(std::span<const uint8_t, kSecretSize> other) const {
    // CRYPTO_memcmp reads all kSecretSize bytes whatever they hold, so its time does not reveal
    // where two secrets first differ.
    return CRYPTO_memcmp(bytes_.data(), other.data(), kSecretSize) == 0;
}

std::array<uint8_t, 6> connectionMac(uint32_t kind, uint16_t clientId) {
    uint8_t x = 0x50;
    if (kind == 1) x = 0x52;
    if (kind == 2) x = 0x53;
    if (kind == 3) x = 0x51;
    // Example: kind 2 and client id 0x1234 give 44:45:53:53:34:12, low byte first.
    return {0x44, 0x45, 0x53, x, static_cast<uint8_t>(clientId & 0xFF), static_cast<uint8_t>(clientId >> 8)};
}

// Holds the socket by reference; the reference counted by UdpSocketList stays the caller's.
VpnConnection::VpnConnection(const IpConfig& ipConfig, const ConnectionParams& params, const ConnectionOptions& options,
                             UdpSocket& socket, const LineOwner& lineOwner)
    : ipConfig_(ipConfig),
      options_(options),
      mac_(connectionMac(options.kind, options.clientId)),
      localAddress_(params.localAddress),
      peerAddress_(params.peerAddress),
      peerPort_(params.peerPort),
      secret_(params.secret),
      lineOwner_(lineOwner),
      socket_(socket) {}

VpnConnection::~VpnConnection() = default;

}  // namespace vantrel::vpncore
