// The two directions of the data path and the per-second connection work.
// Per frame nothing here allocates, throws or logs unless the frame is bad.

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "vpncore/arp_responder.h"
#include "vpncore/checksum.h"
#include "vpncore/connection_list_impl.h"
#include "vpncore/dhcp_server.h"
#include "vpncore/internal/ip_args.h"
#include "utils/mutex.h"
#include "vpncore/packet_loop.h"
#include "vpncore/pxfcommon.h"
#include "vpncore/udp_socket_list.h"
#include "utils/error_text.h"

namespace vantrel::vpncore {
namespace {


constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kMacPair = 12;  // destination and source MAC
constexpr std::size_t kMinIpFrame = 34;
constexpr std::size_t kMinArpFrame = 42;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeArp = 0x0806;
constexpr uint8_t kProtocolIcmp = 1;
constexpr uint8_t kProtocolUdp = 17;
constexpr uint8_t kIcmpRedirect = 5;
constexpr int64_t kKeepaliveSeconds = 5;
constexpr int64_t kSecretResendSeconds = 3;

uint16_t loadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t loadBe32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void storeBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// An IPv4 frame carrying an ICMP redirect, with every byte read in range.
bool isIcmpRedirect(const uint8_t* frame, std::size_t length) {
    if (length < kMinIpFrame || loadBe16(frame + 12) != kEtherTypeIpv4) return false;
    const std::size_t headerBytes = (frame[kEthernetHeader] & 0x0F) * 4u;
    return length >= headerBytes + 15 && frame[kEthernetHeader + 9] == kProtocolIcmp &&
           frame[kEthernetHeader + headerBytes] == kIcmpRedirect;
}

void logReplayRefusal(ReplayWindow::Verdict verdict, uint32_t id, uint32_t last) {
    switch (verdict) {
        case ReplayWindow::Verdict::kAccepted:
            return;
        case ReplayWindow::Verdict::kTooHigh:
            pxfcommon::logFailure(0, 0, "VPN replay attack protection: ID is too high (0x%08X)", id);
            return;
        case ReplayWindow::Verdict::kTooOld:
            pxfcommon::logFailure(0, 0, "VPN replay attack protection: ID too old (0x%08X, last ID = 0x%08X)", id,
                                  last);
            return;
        case ReplayWindow::Verdict::kDuplicate:
            pxfcommon::logFailure(0, 0, "VPN replay attack protection: duplicate ID received (0x%08X)", id);
            return;
        case ReplayWindow::Verdict::kDuplicateOlder:
            pxfcommon::logFailure(0, 0, "VPN replay attack protection: duplicate (older) ID received (0x%08X)", id);
            return;
    }
}

}  // namespace

// ---- adapter to tunnel ------------------------------------------------------

void ConnectionListImpl::onDriverFrame(FrameBuffer& frame) {
    const uint8_t* data = frame.data.data();
    const std::size_t length = frame.length <= kFrameCapacity ? frame.length : kFrameCapacity;
    if (length < kEthernetHeader) {
        pxfcommon::logFailure(0, 0, "Received driver packet is too short (%d)", static_cast<int>(length));
        count(Drop::kDriverShort);
        return;
    }
    const uint16_t etherType = loadBe16(data + 12);
    if (etherType == kEtherTypeArp) {
        if (length < kMinArpFrame) {
            pxfcommon::logFailure(0, 0, "Received driver ARP packet is too short (%d)", static_cast<int>(length));
            count(Drop::kDriverShort);
            return;
        }
        const std::span<const uint8_t> request(data, length);
        const std::optional<uint32_t> target = arpRequestTarget(request);
        if (!target) return;
        MacAddress answer;
        {
            cell::ReadGuard lock(mu_);
            const std::optional<VpnRoute> route = routes_->lookup(*target);
            answer = route ? route->connection->mac() : gatewayMac(mac_);
        }
        answerArp(request, answer, *packetLoop_);
        return;
    }
    if (etherType != kEtherTypeIpv4) return;

    if (length < kMinIpFrame) {
        pxfcommon::logFailure(0, 0, "Received driver IP packet is too short (%d)", static_cast<int>(length));
        count(Drop::kDriverBadIp);
        return;
    }
    const uint8_t* ip = data + kEthernetHeader;
    const std::size_t headerBytes = (ip[0] & 0x0F) * 4u;
    if (headerBytes < 20) {
        pxfcommon::logFailure(0, 0, "Received driver IP packet is invalid: wrong length fields");
        count(Drop::kDriverBadIp);
        return;
    }
    if ((ip[0] >> 4) != 4) {
        pxfcommon::logFailure(0, 0, "Received driver IP packet is invalid: wrong IP version %d\n", ip[0] >> 4);
        count(Drop::kDriverBadIp);
        return;
    }
    if (length < kEthernetHeader + headerBytes) {
        pxfcommon::logFailure(0, 0, "Received driver IP packet is too short (%d, ip::ihl = %d)",
                              static_cast<int>(length), static_cast<int>(headerBytes));
        count(Drop::kDriverBadIp);
        return;
    }
    if (ip[9] == kProtocolUdp && length > kEthernetHeader + headerBytes + 8) {
        const uint8_t* udp = ip + headerBytes;
        if (loadBe16(udp) == 68 && loadBe16(udp + 2) == 67) {
            dhcp_->handleRequest(std::span<const uint8_t>(data, length), *packetLoop_);
            return;
        }
    }

    uint32_t destination;
    std::memcpy(&destination, ip + 16, 4);
    cell::ReadGuard lock(mu_);
    const std::optional<VpnRoute> route = routes_->lookup(destination);
    if (!route) {
        uint32_t source;
        std::memcpy(&source, ip + 12, 4);
        pxfcommon::log("Unable to send IP packet, %d.%d.%d.%d -> %d.%d.%d.%d: no route to host",
                       VPNCORE_IP_ARGS(source), VPNCORE_IP_ARGS(destination));
        count(Drop::kNoRoute);
        return;
    }
    sendFrame(*route->connection, frame);
}

void ConnectionListImpl::sendFrame(VpnConnection& connection, FrameBuffer& frame) {
    std::size_t length = frame.length;
    uint8_t* data = frame.data.data();
    if (isIcmpRedirect(data, length)) {
        pxfcommon::log("dropping ICMP redirect");
        count(Drop::kIcmpRedirect);
        return;
    }
    if (length + kPacketTrailerSize > kFrameCapacity) {
        pxfcommon::logFailure(0, 0, "Unable to process packet from VPN driver - packet too long (%d)",
                              static_cast<int>(length));
        count(Drop::kTooLong);
        return;
    }
    CipherSlot* slot = connection.primary();
    if (!slot || !slot->cipher) {
        count(Drop::kNoCipher);
        return;
    }
    const std::span<uint8_t> packet = outbound_.next();
    packet[0] = kPacketMagic;
    packet[1] = 0;
    packet[2] = VPNPACKET_DATA;
    packet[3] = connection.primary_ == 1 ? 1 : 0;
    if (connection.options_.protocolVersion >= kPacketIdProtocolVersion) {
        const uint32_t id = slot->lastSentId.fetch_add(1, std::memory_order_relaxed) + 1;
        storeBe32(data + length, id);
        const uint16_t sum =
            internetChecksum(std::span<const uint8_t>(data + kMacPair, length + kPacketIdSize - kMacPair));
        std::memcpy(data + length + kPacketIdSize, &sum, 2);
        length += kPacketTrailerSize;
    }
    std::size_t bodyLength = 0;
    if (!slot->cipher->encrypt(frame.data, length, packet.subspan(kPacketHeaderSize), bodyLength)) {
        count(Drop::kEncryptFailed);
        return;
    }
    outbound_.commit(connection.peerAddress_, connection.peerPort_, kPacketHeaderSize + bodyLength);
    if (outbound_.full()) flushOutbound();
}

void ConnectionListImpl::onDriverBatchEnd() {
    if (outbound_.size() == 0) return;
    cell::ReadGuard lock(mu_);
    flushOutbound();
}

void ConnectionListImpl::flushOutbound() {
    const std::size_t n = outbound_.size();
    for (std::size_t first = 0; first < n;) {
        std::size_t last = first + 1;
        while (last < n && outbound_.address(last) == outbound_.address(first) &&
               outbound_.port(last) == outbound_.port(first))
            ++last;
        const std::size_t run = last - first;
        VpnConnection* connection = findByAddress(outbound_.address(first), outbound_.port(first));
        if (!connection) {
            drops_[static_cast<int>(Drop::kConnectionGone)].fetch_add(run, std::memory_order_relaxed);
        } else {
            if (!connection->sendPathKnown_) {
                connection->sendPath_.maxSegment = routeSegmentLimit(connection->peerAddress_);
                connection->sendPathKnown_ = true;
            }
            const SendResult result = outbound_.send(connection->socket_.fd(), first, last, connection->sendPath_);
            connection->sentSinceTick_.fetch_add(static_cast<uint32_t>(result.sent), std::memory_order_relaxed);
            framesToTunnel_.fetch_add(result.sent, std::memory_order_relaxed);
            if (result.sent < run) sendFailed(*connection, run - result.sent, result.error);
        }
        first = last;
    }
    outbound_.clear();
}

void ConnectionListImpl::sendFailed(const VpnConnection& connection, std::size_t lost, int error) {
    constexpr uint64_t kLogIntervalMs = 1000;
    drops_[static_cast<int>(Drop::kSendFailed)].fetch_add(lost, std::memory_order_relaxed);
    unloggedSendFailures_ += lost;
    const uint64_t now = clock_.nowMs();
    if (sendFailureLogged_ && now - sendFailureLogMs_ < kLogIntervalMs) return;
    errno = error;
    const char* why = utils::systemErrorText();
    pxfcommon::logFailure(0, error, "Unable to send %llu VPN packet(s) to %d.%d.%d.%d:%d: %s",
                          static_cast<unsigned long long>(unloggedSendFailures_),
                          VPNCORE_IP_ARGS(connection.peerAddress_), ntohs(connection.peerPort_), why);
    unloggedSendFailures_ = 0;
    sendFailureLogMs_ = now;
    sendFailureLogged_ = true;
}

// ---- tunnel to adapter ------------------------------------------------------

void ConnectionListImpl::onUdpPacket(const uint8_t* data, std::size_t length, uint32_t address, uint16_t port) {
    if (length < kMinPacketSize) {
        pxfcommon::logFailure(0, 0, "Invalid VPN packet from %d.%d.%d.%d, packet too short (%d)",
                              VPNCORE_IP_ARGS(address), static_cast<int>(length));
        count(Drop::kShort);
        return;
    }
    if (data[0] != kPacketMagic) {
        pxfcommon::logFailure(0, 0, "Invalid VPN packet from %d.%d.%d.%d, proto id = 0x%02X", VPNCORE_IP_ARGS(address),
                              data[0]);
        count(Drop::kBadMagic);
        return;
    }
    switch (data[2]) {
        case VPNPACKET_DATA:
            handleData(data, length, address, port);
            return;
        case VPNPACKET_CONNECT:
            handleRegistration(data, length, address, port);
            return;
        case VPNPACKET_KEEPALIVE:
            return;
        default:
            pxfcommon::logFailure(0, 0, "Invalid VPN packet from %d.%d.%d.%d, packet type = 0x%02X",
                                  VPNCORE_IP_ARGS(address), data[2]);
            count(Drop::kBadKind);
            return;
    }
}

void ConnectionListImpl::handleData(const uint8_t* data, std::size_t length, uint32_t address, uint16_t port) {
    cell::ReadGuard lock(mu_);
    VpnConnection* connection = findByAddress(address, port);
    if (!connection) {
        pxfcommon::logFailure(0, 0, "Unable to handle VPN data packet from %d.%d.%d.%d:%d: connection not found",
                              VPNCORE_IP_ARGS(address), ntohs(port));
        count(Drop::kNoConnection);
        return;
    }
    const uint8_t slotIndex = data[3];
    if (slotIndex > 1 || !connection->slots_[slotIndex].cipher) {
        count(Drop::kBadSlot);
        return;
    }
    CipherSlot& slot = connection->slots_[slotIndex];
    FrameBuffer* frame = packetLoop_->getBuffer();
    if (!frame) {
        count(Drop::kNoBuffer);
        return;
    }
    auto drop = [&](Drop reason) {
        packetLoop_->returnBuffer(frame);
        count(reason);
    };

    std::size_t frameLength = 0;
    if (!slot.cipher->decrypt(std::span<const uint8_t>(data + kPacketHeaderSize, length - kPacketHeaderSize),
                              frame->data, frameLength)) {
        drop(Drop::kUndecryptable);
        return;
    }
    const bool withTrailer = connection->options_.protocolVersion >= kPacketIdProtocolVersion;
    // The length field comes from the peer: it must leave a whole Ethernet
    // header, and the packet id and checksum when they are carried, before
    // anything reads them.
    if (frameLength < kEthernetHeader + (withTrailer ? kPacketTrailerSize : 0)) {
        drop(Drop::kRunt);
        return;
    }
    uint8_t* bytes = frame->data.data();
    if (withTrailer) {
        uint16_t received, computed;
        std::memcpy(&received, bytes + frameLength - kPacketChecksumSize, 2);
        computed = internetChecksum(
            std::span<const uint8_t>(bytes + kMacPair, frameLength - kPacketChecksumSize - kMacPair));
        if (received != computed) {
            pxfcommon::log("VPN[%d.%d.%d.%d:%d]: packet checksum 0x%04X is incorrect, should be 0x%04X",
                           VPNCORE_IP_ARGS(address), ntohs(port), received, computed);
            drop(Drop::kBadChecksum);
            return;
        }
        frameLength -= kPacketChecksumSize;
        const uint32_t id = loadBe32(bytes + frameLength - kPacketIdSize);
        const ReplayWindow::Verdict verdict = slot.replay.check(id);
        if (verdict != ReplayWindow::Verdict::kAccepted) {
            logReplayRefusal(verdict, id, slot.replay.last());
            pxfcommon::log("VPN[%d.%d.%d.%d:%d]: dropping duplicate packet with id 0x%08X", VPNCORE_IP_ARGS(address),
                           ntohs(port), id);
            drop(Drop::kReplayed);
            return;
        }
        frameLength -= kPacketIdSize;
    }
    if (isIcmpRedirect(bytes, frameLength)) {
        pxfcommon::log("dropping ICMP redirect");
        drop(Drop::kIcmpRedirect);
        return;
    }
    std::memcpy(bytes, mac_.data(), 6);
    std::memcpy(bytes + 6, connection->mac_.data(), 6);
    frame->length = static_cast<uint32_t>(frameLength);
    packetLoop_->queue(frame);
    framesFromTunnel_.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionListImpl::onUdpBatchEnd() { packetLoop_->flush(); }

// ---- registration -------------------------------------------------------------

void ConnectionListImpl::handleRegistration(const uint8_t* data, std::size_t length, uint32_t address,
                                            uint16_t port) {
    if (length < kConnectPacketSize) {
        pxfcommon::logFailure(0, 0, "Invalid VPN CONNECT packet from %d.%d.%d.%d, packet too short (%d)",
                              VPNCORE_IP_ARGS(address), static_cast<int>(length));
        count(Drop::kBadRegistration);
        return;
    }
    const std::span<const uint8_t, kSecretSize> secret(data + kPacketHeaderSize + 1, kSecretSize);
    cell::WriteGuard lock(mu_);
    bool conflict = false;
    if (VpnConnection* known = findByAddress(address, port)) {
        if (known->secret_.equals(secret)) return;  // already registered from here
        pxfcommon::logFailure(0, 0,
                              "Unable to set port for VPN connection from %d.%d.%d.%d:%d - connection already exists",
                              VPNCORE_IP_ARGS(address), ntohs(port));
        conflict = true;
    }
    VpnConnection* connection = findBySecret(address, secret);
    if (!connection) {
        pxfcommon::log("Received unexpected secret from %d.%d.%d.%d:%d", VPNCORE_IP_ARGS(address), ntohs(port));
        count(Drop::kBadRegistration);
        return;
    }
    if (conflict) {
        connection->portConflict_ = true;
        count(Drop::kBadRegistration);
        return;
    }
    if (connection->peerPort_ != 0 && connection->peerPort_ != port) {
        pxfcommon::log("Received unexpected secret from %d.%d.%d.%d:%d: port is already set to %d",
                       VPNCORE_IP_ARGS(address), ntohs(port), ntohs(connection->peerPort_));
        count(Drop::kBadRegistration);
        return;
    }
    try {
        byAddress_.emplace(AddressKey{address, port}, connection);
        connection->peerPort_ = port;
    } catch (const std::bad_alloc&) {
        count(Drop::kBadRegistration);  // not bound; the peer registers again in 3 s
    }
}

// ---- timer ----------------------------------------------------------------------

void ConnectionListImpl::onTimer(int64_t now) {
    cell::ReadGuard lock(mu_);
    for (auto& [key, connection] : byAddress_) {
        VpnConnection& c = *connection;
        const uint32_t sent = c.sentSinceTick_.exchange(0, std::memory_order_relaxed);
        if (sent > 0 || c.keepaliveTime_ == 0) {
            c.keepaliveTime_ = now;
        } else if (now >= c.keepaliveTime_ + kKeepaliveSeconds || now < c.keepaliveTime_) {
            if (c.socket_.sendTo(kKeepalivePacket.data(), kKeepalivePacket.size(), c.peerAddress_, c.peerPort_) !=
                static_cast<long>(kKeepalivePacket.size())) {
                utils::setSocketError(errno);
                pxfcommon::logFailure(0, 0, "Unable to send VPN keepalive to %d.%d.%d.%d:%d: %s",
                                      VPNCORE_IP_ARGS(c.peerAddress_), ntohs(c.peerPort_),
                                      utils::systemErrorText(utils::kSocketError));
            }
            c.keepaliveTime_ = now;
        }
        if (c.sendingSecret_ && (now >= c.lastSecretTime_ + kSecretResendSeconds || now < c.lastSecretTime_)) {
            sendSecret(c);
            c.lastSecretTime_ = now;
        }
    }
}

}  // namespace vantrel::vpncore
