#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <span>

#include "vpncore/cipher_algorithm.h"
#include "vpncore/connection_list.h"
#include "vpncore/datagram_batch.h"
#include "vpncore/ip_config.h"
#include "vpncore/packet_lines.h"
#include "vpncore/replay_window.h"
#include "vpncore/tunnel_packet.h"

namespace vantrel::vpncore {

class UdpSocket;

// A registration secret that wipes itself; ordered bytewise like memcmp so
// that it can key a map.
class ConnectionSecret {
public:
    ConnectionSecret() = default;
    explicit ConnectionSecret(std::span<const uint8_t, kSecretSize> bytes);
    ConnectionSecret(const ConnectionSecret& other) : bytes_(other.bytes_) {}
    ConnectionSecret& operator=(const ConnectionSecret& other) {
        bytes_ = other.bytes_;
        return *this;
    }
    ~ConnectionSecret();

    std::span<const uint8_t, kSecretSize> bytes() const { return bytes_; }
    // Constant time; for comparisons outside map keys.
    bool equals(std::span<const uint8_t, kSecretSize> other) const;
    auto operator<=>(const ConnectionSecret& other) const = default;

private:
    std::array<uint8_t, kSecretSize> bytes_{};
};

// One key slot of a connection.
struct CipherSlot {
    // None until configured. Batches in the cipher workers hold a reference,
    // so a key replaced meanwhile lives until they are done with it.
    std::shared_ptr<ICipherAlgorithm> cipher;
    // Which configuration the slot holds: unique across the packet core's
    // life, so that a batch opened under an older one is refused.
    uint64_t generation = 0;
    ReplayWindow replay;                  // completion step of the receive direction
    std::atomic<uint32_t> lastSentId{0};  // adapter reader thread; status reads it
};

// 44:45:53:x:c0:c1, the source of every frame written to the adapter for the
// connection: x follows the kind (1: 0x52, 2: 0x53, 3: 0x51, else 0x50), c0
// and c1 are the low and high byte of the client id.
std::array<uint8_t, 6> connectionMac(uint32_t kind, uint16_t clientId);

// One tunnel session's state in the packet core. Owned by the packet core's
// connections-by-secret map. Unless noted, fields change only under the
// packet core's list write lock; the packet threads read them under its read
// lock.
class VpnConnection {
public:
    VpnConnection(const IpConfig& ipConfig, const ConnectionParams& params, const ConnectionOptions& options,
                  UdpSocket& socket, const LineOwner& lineOwner);
    ~VpnConnection();
    VpnConnection(const VpnConnection&) = delete;
    VpnConnection& operator=(const VpnConnection&) = delete;

    uint32_t peerAddress() const { return peerAddress_; }
    uint16_t peerPort() const { return peerPort_; }  // 0 until bound
    const std::array<uint8_t, 6>& mac() const { return mac_; }

    // The primary slot's cipher or null.
    CipherSlot* primary() { return primary_ < 0 ? nullptr : &slots_[primary_]; }

private:
    friend class ConnectionListImpl;

    const IpConfig ipConfig_;
    bool addressAdded_ = false;
    const ConnectionOptions options_;
    const std::array<uint8_t, 6> mac_;

    std::array<CipherSlot, 2> slots_;
    int primary_ = -1;  // -1: none; never names a slot without a cipher

    // Registration sending: the timer reads them under the read lock.
    bool sendingSecret_ = false;
    int64_t lastSecretTime_ = 0;  // clock seconds

    // Data packets sent since the timer's last tick: the reader counts, the
    // timer clears.
    std::atomic<uint32_t> sentSinceTick_{0};
    int64_t keepaliveTime_ = 0;  // timer thread only; 0 = not set yet

    const uint32_t localAddress_;
    const uint32_t peerAddress_;
    uint16_t peerPort_;
    const ConnectionSecret secret_;
    bool portConflict_ = false;
    // The lines about what its server sends count for the tunnel's owner.
    const LineOwner lineOwner_;

    UdpSocket& socket_;  // a reference taken from the UdpSocketList
    // How data leaves for the peer; the send direction's completion step
    // only. The route's limit is learnt at the first send.
    SendPath sendPath_;
    bool sendPathKnown_ = false;
};

}  // namespace vantrel::vpncore
