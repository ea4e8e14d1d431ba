// The two directions of the data path and the per-second connection work.
// Per frame nothing here allocates, throws or logs unless the frame is bad.
//
// Each direction runs in three steps. The I/O thread (adapter reader, UDP
// receiver) checks and classifies what it read, finds the connection and,
// towards the tunnel, gives each frame its packet id and cipher counter in
// read order; it collects the frames into a batch. A cipher worker seals or
// opens the batch. The completion step, in batch order, sends the datagrams
// or passes the frames through the replay window to the adapter. A small
// batch read while the workers are idle takes all three steps on the I/O
// thread, so a lone packet wakes no other thread.

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "utils/assert_held.h"
#include "utils/byte_order.h"
#include "utils/error_text.h"
#include "utils/mutex.h"
#include "utils/ones_sum.h"
#include "vpncore/arp_responder.h"
#include "vpncore/checksum.h"
#include "vpncore/connection_list_impl.h"
#include "vpncore/data_jobs.h"
#include "vpncore/dhcp_server.h"
#include "vpncore/internal/ip_args.h"
#include "vpncore/packet_loop.h"
#include "vpncore/pxfcommon.h"
#include "vpncore/timer.h"
#include "vpncore/udp_socket_list.h"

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

using utils::loadBe16;
using utils::loadBe32;
using utils::storeBe32;

// An IPv4 frame carrying an ICMP redirect, with every byte read in range.
bool isIcmpRedirect(const uint8_t* frame, std::size_t length) {
    if (length < kMinIpFrame || loadBe16(frame + 12) != kEtherTypeIpv4) return false;
    const std::size_t headerBytes = (frame[kEthernetHeader] & 0x0F) * 4u;
    return length >= headerBytes + 15 && frame[kEthernetHeader + 9] == kProtocolIcmp &&
           frame[kEthernetHeader + headerBytes] == kIcmpRedirect;
}

void logReplayRefusal(ReplayWindow::Verdict verdict, uint32_t id, uint32_t last) {
    switch (verdict) {
        case ReplayWindow::Verdict::kAccepted: return;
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

void ConnectionListImpl::holdForTx() {
    if (txHeld_) return;
    mu_.readLock();
    txHeld_ = true;
}

void ConnectionListImpl::releaseForTx() {
    if (!txHeld_) return;
    txHeld_ = false;
    mu_.unlock();
}

void ConnectionListImpl::holdForRx() {
    if (rxHeld_) return;
    mu_.readLock();
    rxHeld_ = true;
}

void ConnectionListImpl::releaseForRx() {
    if (!rxHeld_) return;
    rxHeld_ = false;
    mu_.unlock();
}

void ConnectionListImpl::onDriverFrame(FrameBuffer& frame) {
    FrameBuffer* slot = &frame;
    if (!takeDriverFrame(slot, false)) releaseForTx();
}

void ConnectionListImpl::onDriverFrameSlot(FrameBuffer*& slot) {
    if (!takeDriverFrame(slot, true)) releaseForTx();
}

bool ConnectionListImpl::takeDriverFrame(FrameBuffer*& slot, bool swap) {
    FrameBuffer& frame = *slot;
    const uint8_t* data = frame.data.data();
    const std::size_t length = frame.length <= kFrameCapacity ? frame.length : kFrameCapacity;
    if (length < kEthernetHeader) {
        if (txLine(PacketLine::kBadFrame, 0)) {
            pxfcommon::logFailure(0, 0, "Received driver packet is too short (%d)", static_cast<int>(length));
        }
        count(Drop::kDriverShort);
        return false;
    }
    const uint16_t etherType = loadBe16(data + 12);
    if (etherType == kEtherTypeArp) {
        releaseForTx();  // the answer takes its own hold
        if (length < kMinArpFrame) {
            if (txLine(PacketLine::kBadFrame, 0)) {
                pxfcommon::logFailure(0, 0, "Received driver ARP packet is too short (%d)", static_cast<int>(length));
            }
            count(Drop::kDriverShort);
            return false;
        }
        const std::span<const uint8_t> request(data, length);
        const std::optional<uint32_t> target = arpRequestTarget(request);
        if (!target) return false;
        MacAddress answer;
        {
            cell::ReadGuard lock(mu_);
            const std::optional<VpnRoute> route = routes_->lookup(*target);
            answer = route ? route->connection->mac() : gatewayMac(mac_);
        }
        answerArp(request, answer, *packetLoop_);
        return false;
    }
    if (etherType != kEtherTypeIpv4) return false;

    if (length < kMinIpFrame) {
        if (txLine(PacketLine::kBadFrame, 0)) {
            pxfcommon::logFailure(0, 0, "Received driver IP packet is too short (%d)", static_cast<int>(length));
        }
        count(Drop::kDriverBadIp);
        return false;
    }
    const uint8_t* ip = data + kEthernetHeader;
    const std::size_t headerBytes = (ip[0] & 0x0F) * 4u;
    if (headerBytes < 20) {
        if (txLine(PacketLine::kBadFrame, 0)) {
            pxfcommon::logFailure(0, 0, "Received driver IP packet is invalid: wrong length fields");
        }
        count(Drop::kDriverBadIp);
        return false;
    }
    if ((ip[0] >> 4) != 4) {
        if (txLine(PacketLine::kBadFrame, 0)) {
            pxfcommon::logFailure(0, 0, "Received driver IP packet is invalid: wrong IP version %d\n", ip[0] >> 4);
        }
        count(Drop::kDriverBadIp);
        return false;
    }
    if (length < kEthernetHeader + headerBytes) {
        if (txLine(PacketLine::kBadFrame, 0)) {
            pxfcommon::logFailure(0, 0, "Received driver IP packet is too short (%d, ip::ihl = %d)",
                                  static_cast<int>(length), static_cast<int>(headerBytes));
        }
        count(Drop::kDriverBadIp);
        return false;
    }
    if (ip[9] == kProtocolUdp && length > kEthernetHeader + headerBytes + 8) {
        const uint8_t* udp = ip + headerBytes;
        if (loadBe16(udp) == 68 && loadBe16(udp + 2) == 67) {
            releaseForTx();  // the DHCP server's lock is never taken under mu_
            dhcp_->handleRequest(std::span<const uint8_t>(data, length), *packetLoop_);
            return false;
        }
    }

    uint32_t source;
    uint32_t destination;
    std::memcpy(&source, ip + 12, 4);
    std::memcpy(&destination, ip + 16, 4);
    if (!txCurrent_) releaseForTx();  // txJob may wait for a completion step
    TxJob& job = txJob();
    holdForTx();
    const std::optional<VpnRoute> route = routes_->lookup(destination);
    if (!route) {
        // Any local user sends such frames (multicast, say): the line counts
        // against the sending address, not against a tunnel.
        if (txLine(PacketLine::kNoRoute, source)) {
            pxfcommon::log("Unable to send IP packet, %d.%d.%d.%d -> %d.%d.%d.%d: no route to host",
                           VPNCORE_IP_ARGS(source), VPNCORE_IP_ARGS(destination));
        }
        count(Drop::kNoRoute);
        return false;
    }
    if (!sendFrame(*route->connection, slot, swap, job)) return false;
    if (job.full()) {
        releaseForTx();
        submitTx();
    }
    return true;
}

bool ConnectionListImpl::sendFrame(VpnConnection& connection, FrameBuffer*& slot, bool swap, TxJob& job) {
    utils::assertReadHeld(mu_);
    const FrameBuffer& frame = *slot;
    const std::size_t length = frame.length;
    const uint8_t* data = frame.data.data();
    // The lines below are about what a local process sent, not the
    // tunnel's server: they count against the sending address.
    uint32_t source = 0;
    if (length >= kMinIpFrame) std::memcpy(&source, data + kEthernetHeader + 12, 4);
    if (isIcmpRedirect(data, length)) {
        if (txLine(PacketLine::kIcmpRedirect, source)) pxfcommon::log("dropping ICMP redirect");
        count(Drop::kIcmpRedirect);
        return false;
    }
    if (length + kPacketTrailerSize > kFrameCapacity) {
        if (txLine(PacketLine::kFrameTooLong, source)) {
            pxfcommon::logFailure(0, 0, "Unable to process packet from VPN driver - packet too long (%d)",
                                  static_cast<int>(length));
        }
        count(Drop::kTooLong);
        return false;
    }
    CipherSlot* keys = connection.primary();
    if (!keys || !keys->cipher) {
        count(Drop::kNoCipher);
        return false;
    }
    const bool withId = connection.options_.protocolVersion >= kPacketIdProtocolVersion;
    const uint32_t id = withId ? keys->lastSentId.fetch_add(1, std::memory_order_relaxed) + 1 : 0;
    // The counter, like the id, is taken here in read order, so the packets
    // carry what they would if sealed one after the other.
    const CtrBlock counter = keys->cipher->claimCounter(length + (withId ? kPacketTrailerSize : 0));
    job.add(slot, swap, length, keys->cipher, counter, connection.primary_ == 1 ? 1 : 0, withId, id,
            connection.peerAddress_, connection.peerPort_);
    return true;
}

void ConnectionListImpl::onDriverBatchEnd() {
    releaseForTx();
    submitTx();
}

ConnectionListImpl::TxJob& ConnectionListImpl::txJob() {
    if (!txCurrent_) {
        txCurrent_ = txJobs_[txNext_++ % txJobs_.size()].get();
        txWorkers_->waitCompleted(txCurrent_->sequence());
    }
    return *txCurrent_;
}

ConnectionListImpl::RxJob& ConnectionListImpl::rxJob() {
    if (!rxCurrent_) {
        rxCurrent_ = rxJobs_[rxNext_++ % rxJobs_.size()].get();
        rxWorkers_->waitCompleted(rxCurrent_->sequence());
    }
    return *rxCurrent_;
}

void ConnectionListImpl::submitTx() {
    if (!txCurrent_ || txCurrent_->size() == 0) return;
    TxJob* job = txCurrent_;
    txCurrent_ = nullptr;
    txWorkers_->run(*job, job->size() <= inlineBatch_);
}

void ConnectionListImpl::submitRx() {
    if (!rxCurrent_ || rxCurrent_->size() == 0) return;
    RxJob* job = rxCurrent_;
    rxCurrent_ = nullptr;
    rxWorkers_->run(*job, job->size() <= inlineBatch_);
}

void ConnectionListImpl::TxJob::add(FrameBuffer*& frame, bool swap, std::size_t length,
                                    const std::shared_ptr<ICipherAlgorithm>& cipher, const CtrBlock& counter,
                                    uint8_t slot, bool withId, uint32_t id, uint32_t address, uint16_t port) {
    utils::assertReadHeld(core_.mu_);
    const uint16_t sum12 = frame->sum12;
    if (swap) {
        std::swap(frame, frames_[count_]);
    } else {
        std::memcpy(frames_[count_]->data.data(), frame->data.data(), length);
    }
    if (keep_.empty() || keep_.back() != cipher) keep_.push_back(cipher);
    items_[count_++] = Item{cipher.get(), counter, length, sum12, id, address, port, slot, withId};
}

void ConnectionListImpl::TxJob::work() {
    for (std::size_t i = 0; i < count_; ++i) {
        const Item& item = items_[i];
        const std::span<uint8_t> frame(frames_[i]->data);
        uint8_t* data = frame.data();
        std::size_t length = item.length;
        const std::span<uint8_t> packet = out_.next();
        packet[0] = kPacketMagic;
        packet[1] = 0;
        packet[2] = VPNPACKET_DATA;
        packet[3] = item.slot;
        if (item.withId) {
            storeBe32(data + length, item.id);
            const uint16_t sum =
                item.sum12 != 0
                    ? internetChecksumAfter(item.sum12, length, std::span<const uint8_t>(data + length, kPacketIdSize))
                    : internetChecksum(std::span<const uint8_t>(data + kMacPair, length + kPacketIdSize - kMacPair));
            std::memcpy(data + length + kPacketIdSize, &sum, 2);
            length += kPacketTrailerSize;
        }
        std::size_t bodyLength = 0;
        if (!item.cipher->encryptAt(item.counter, frame, length, packet.subspan(kPacketHeaderSize), bodyLength)) {
            core_.count(Drop::kEncryptFailed);
            continue;
        }
        out_.commit(item.address, item.port, kPacketHeaderSize + bodyLength);
    }
}

void ConnectionListImpl::TxJob::complete() {
    core_.sendBatch(out_);
    out_.clear();
    count_ = 0;
    keep_.clear();
}

void ConnectionListImpl::sendBatch(DatagramBatch& batch) {
    const std::size_t n = batch.size();
    if (n == 0) return;
    std::optional<SendFailure> failure;
    std::size_t failed = 0;
    cell::ReadGuard lock(mu_);
    for (std::size_t first = 0; first < n;) {
        std::size_t last = first + 1;
        while (last < n && batch.address(last) == batch.address(first) && batch.port(last) == batch.port(first)) ++last;
        const std::size_t run = last - first;
        VpnConnection* connection = findByAddress(batch.address(first), batch.port(first));
        if (!connection) {
            drops_[static_cast<int>(Drop::kConnectionGone)].fetch_add(run, std::memory_order_relaxed);
        } else {
            if (!connection->sendPathKnown_) {
                connection->sendPath_.maxSegment = routeSegmentLimit(connection->peerAddress_);
                connection->sendPathKnown_ = true;
            }
            const SendResult result = batch.send(connection->socket_.fd(), first, last, connection->sendPath_);
            const uint32_t before =
                connection->sentSinceTick_.fetch_add(static_cast<uint32_t>(result.sent), std::memory_order_relaxed);
            // The first data since the timer went to rest: it ticks now, once.
            if (before == 0 && result.sent > 0 && timerResting_.load(std::memory_order_relaxed) &&
                timerResting_.exchange(false, std::memory_order_relaxed)) {
                wakeTimer();
            }
            framesToTunnel_.fetch_add(result.sent, std::memory_order_relaxed);
            if (result.sent < run) {
                failed += run - result.sent;
                if (auto line = sendFailed(*connection, run - result.sent, result.error)) failure = line;
            }
        }
        first = last;
    }
    lock.unlock();
    if (failure) {
        errno = failure->error;
        const char* why = utils::systemErrorText();
        pxfcommon::logFailure(0, failure->error, "Unable to send %llu VPN packet(s) to %d.%d.%d.%d:%d: %s",
                              static_cast<unsigned long long>(failure->lost), VPNCORE_IP_ARGS(failure->address),
                              ntohs(failure->port), why);
    }
    // Counted after the log line: whoever sees the count sees the line.
    drops_[static_cast<int>(Drop::kSendFailed)].fetch_add(failed, std::memory_order_relaxed);
}

std::optional<ConnectionListImpl::SendFailure> ConnectionListImpl::sendFailed(const VpnConnection& connection,
                                                                              std::size_t lost, int error) {
    constexpr uint64_t kLogIntervalMs = 1000;
    unloggedSendFailures_ += lost;
    const uint64_t now = clock_.nowMs();
    if (sendFailureLogged_ && now - sendFailureLogMs_ < kLogIntervalMs) return std::nullopt;
    const SendFailure line{std::exchange(unloggedSendFailures_, 0), connection.peerAddress_, connection.peerPort_,
                           error};
    sendFailureLogMs_ = now;
    sendFailureLogged_ = true;
    return line;
}

// ---- tunnel to adapter ------------------------------------------------------

bool ConnectionListImpl::admitLine(PacketLine kind, uint32_t sender) {
    const PacketLineRations::Turn turn = packetLines_.take(kind, sender);
    // A resting timer would not come back to write the count.
    if (turn.firstHeld) wakeTimer();
    return turn.log;
}

bool ConnectionListImpl::admitTunnelLine(PacketLine kind, uint32_t address, uint16_t port) {
    const PacketLineRations::Turn turn = packetLines_.takeForTunnel(kind, address, port);
    if (turn.firstHeld) wakeTimer();
    return turn.log;
}

bool ConnectionListImpl::rxLine(PacketLine kind, uint32_t sender) {
    if (!admitLine(kind, sender)) return false;
    releaseForRx();
    writeHeldBack();
    return true;
}

bool ConnectionListImpl::rxTunnelLine(PacketLine kind, uint32_t address, uint16_t port) {
    if (!admitTunnelLine(kind, address, port)) return false;
    releaseForRx();
    writeHeldBack();
    return true;
}

bool ConnectionListImpl::txLine(PacketLine kind, uint32_t sender) {
    if (!admitLine(kind, sender)) return false;
    releaseForTx();
    writeHeldBack();
    return true;
}

void ConnectionListImpl::writeHeldBack(bool all) {
    const PacketLineRations::Settings& settings = packetLines_.settings();
    const auto seconds = static_cast<unsigned long long>(settings.windowMs / 1000);
    for (const PacketLineRations::HeldBack& held : packetLines_.takeEnded(all)) {
        const auto count = static_cast<unsigned long long>(held.count);
        const char* line = packetLineFormat(held.kind);
        if (packetLineIsError(held.kind)) {
            pxfcommon::logFailure(
                0, 0, "%llu line(s) like \"%s\" were held back: more than %u from one sender or %u in all in %llu s",
                count, line, settings.perSender, settings.all, seconds);
        } else {
            pxfcommon::log(
                "%llu line(s) like \"%s\" were held back: more than %u from one sender or %u in all in %llu s", count,
                line, settings.perSender, settings.all, seconds);
        }
    }
}

void ConnectionListImpl::onUdpPacket(const uint8_t* data, std::size_t length, uint32_t address, uint16_t port) {
    if (length < kMinPacketSize) {
        if (rxLine(PacketLine::kInvalidDatagram, address)) {
            pxfcommon::logFailure(0, 0, "Invalid VPN packet from %d.%d.%d.%d, packet too short (%d)",
                                  VPNCORE_IP_ARGS(address), static_cast<int>(length));
        }
        count(Drop::kShort);
        return;
    }
    if (data[0] != kPacketMagic) {
        if (rxLine(PacketLine::kInvalidDatagram, address)) {
            pxfcommon::logFailure(0, 0, "Invalid VPN packet from %d.%d.%d.%d, proto id = 0x%02X",
                                  VPNCORE_IP_ARGS(address), data[0]);
        }
        count(Drop::kBadMagic);
        return;
    }
    switch (data[2]) {
        case VPNPACKET_DATA:
            if (!handleData(data, length, address, port)) releaseForRx();
            return;
        case VPNPACKET_CONNECT:
            if (!handleRegistration(data, length, address, port)) releaseForRx();
            return;
        case VPNPACKET_KEEPALIVE: return;
        default:
            if (rxLine(PacketLine::kInvalidDatagram, address)) {
                pxfcommon::logFailure(0, 0, "Invalid VPN packet from %d.%d.%d.%d, packet type = 0x%02X",
                                      VPNCORE_IP_ARGS(address), data[2]);
            }
            count(Drop::kBadKind);
            return;
    }
}

bool ConnectionListImpl::handleData(const uint8_t* data, std::size_t length, uint32_t address, uint16_t port) {
    if (!rxCurrent_) releaseForRx();  // rxJob may wait for a completion step
    RxJob& job = rxJob();
    holdForRx();
    {
        VpnConnection* connection = findByAddress(address, port);
        if (!connection) {
            if (rxLine(PacketLine::kNoConnection, address)) {
                pxfcommon::logFailure(0, 0,
                                      "Unable to handle VPN data packet from %d.%d.%d.%d:%d: connection not found",
                                      VPNCORE_IP_ARGS(address), ntohs(port));
            }
            count(Drop::kNoConnection);
            return false;
        }
        const uint8_t slotIndex = data[3];
        if (slotIndex > 1 || !connection->slots_[slotIndex].cipher) {
            count(Drop::kBadSlot);
            return false;
        }
        const CipherSlot& slot = connection->slots_[slotIndex];
        const std::size_t bodyLength = length - kPacketHeaderSize;
        // The body goes to byte 1 on, which puts its cipher text (body byte
        // 9 on) where the opened frame starts (byte 10): it decrypts in place.
        if (bodyLength + 1 >= kFrameCapacity) {
            count(Drop::kUndecryptable);
            return false;
        }
        // Buffers come from the pool a batch at a time: one lock per batch
        // instead of one per datagram.
        if (rxSpareCount_ == 0) rxSpareCount_ = packetLoop_->getBuffers(rxSpare_);
        if (rxSpareCount_ == 0) {
            count(Drop::kNoBuffer);
            return false;
        }
        FrameBuffer* frame = rxSpare_[--rxSpareCount_];
        std::memcpy(frame->data.data() + 1, data + kPacketHeaderSize, bodyLength);
        job.add(frame, bodyLength, slot.cipher, slot.generation, slotIndex,
                connection->options_.protocolVersion >= kPacketIdProtocolVersion, address, port);
    }
    if (job.full()) {
        releaseForRx();
        submitRx();
    }
    return true;
}

void ConnectionListImpl::onUdpBatchEnd() {
    releaseForRx();
    submitRx();
}

void ConnectionListImpl::RxJob::add(FrameBuffer* frame, std::size_t bodyLength,
                                    const std::shared_ptr<ICipherAlgorithm>& cipher, uint64_t generation, uint8_t slot,
                                    bool withTrailer, uint32_t address, uint16_t port) {
    utils::assertReadHeld(core_.mu_);
    if (keep_.empty() || keep_.back() != cipher) keep_.push_back(cipher);
    items_[count_++] =
        Item{frame, cipher.get(), generation, bodyLength, 0, 0, address, port, slot, withTrailer, false, Drop::kCount};
}

void ConnectionListImpl::RxJob::work() {
    for (std::size_t i = 0; i < count_; ++i) {
        Item& item = items_[i];
        uint8_t* bytes = item.frame->data.data();
        std::size_t frameLength = 0;
        if (!item.cipher->decrypt(std::span<const uint8_t>(bytes + 1, item.bodyLength), item.frame->data,
                                  frameLength)) {
            item.drop = Drop::kUndecryptable;
            continue;
        }
        // The length field comes from the peer: it must leave a whole
        // Ethernet header, and the packet id and checksum when they are
        // carried, before anything reads them.
        if (frameLength < kEthernetHeader + (item.withTrailer ? kPacketTrailerSize : 0)) {
            item.drop = Drop::kRunt;
            continue;
        }
        item.frame->sum12 = 0;
        if (item.withTrailer) {
            uint16_t received;
            std::memcpy(&received, bytes + frameLength - kPacketChecksumSize, 2);
            // The frame's own sum goes with it: the adapter's write checks a
            // TCP checksum from it instead of summing the frame again.
            const std::size_t length = frameLength - kPacketTrailerSize;
            const uint16_t sum12 = utils::foldOnesSum(
                utils::addOnesWords(0, std::span<const uint8_t>(bytes + kMacPair, length - kMacPair)));
            const uint16_t computed =
                internetChecksumAfter(sum12, length, std::span<const uint8_t>(bytes + length, kPacketIdSize));
            if (received != computed) {
                item.drop = Drop::kBadChecksum;
                item.receivedSum = received;
                item.computedSum = computed;
                continue;
            }
            item.id = loadBe32(bytes + length);
            frameLength = length;
            item.frame->sum12 = sum12;
        }
        item.redirect = isIcmpRedirect(bytes, frameLength);
        item.frameLength = frameLength;
    }
}

void ConnectionListImpl::RxJob::complete() {
    core_.deliver(*this);
    count_ = 0;
    keep_.clear();
}

void ConnectionListImpl::deliver(RxJob& job) {
    // The frames that pass, in order: queued for the adapter as one run.
    std::array<FrameBuffer*, RxJob::kCapacity> passed;
    std::size_t passing = 0;
    job.lineCount_ = 0;
    {
        cell::ReadGuard lock(mu_);
        for (std::size_t i = 0; i < job.count_; ++i) {
            RxJob::Item& item = job.items_[i];
            auto drop = [&](Drop reason) {
                packetLoop_->returnBuffer(item.frame);
                count(reason);
            };
            // A drop with a line, counted once the line is written. What the
            // connection's server sent counts for the tunnel's owner, and
            // draws on the tunnel's own lines (see PacketLineRations).
            auto dropWithLine = [&](Drop reason, PacketLine kind, const VpnConnection* connection) -> RxJob::Line& {
                packetLoop_->returnBuffer(item.frame);
                RxJob::Line& l = job.lines_[job.lineCount_++];
                l = RxJob::Line{.kind = kind,
                                .drop = reason,
                                .id = item.id,
                                .address = item.address,
                                .port = item.port,
                                .fromServer = connection != nullptr,
                                .owner = connection ? connection->lineOwner_ : LineOwner{}};
                return l;
            };
            if (item.drop == Drop::kBadChecksum) {
                // Anybody may send as the server's address and port: a kind
                // apart from those of packets that passed.
                RxJob::Line& l =
                    dropWithLine(item.drop, PacketLine::kBadChecksum, findByAddress(item.address, item.port));
                l.receivedSum = item.receivedSum;
                l.computedSum = item.computedSum;
                continue;
            }
            if (item.drop != Drop::kCount) {
                drop(item.drop);
                continue;
            }
            VpnConnection* connection = findByAddress(item.address, item.port);
            if (!connection) {
                drop(Drop::kConnectionGone);
                continue;
            }
            CipherSlot& slot = connection->slots_[item.slot];
            if (slot.generation != item.generation) {
                drop(Drop::kStaleKey);
                continue;
            }
            if (item.withTrailer) {
                const ReplayWindow::Verdict verdict = slot.replay.check(item.id);
                if (verdict != ReplayWindow::Verdict::kAccepted) {
                    RxJob::Line& l = dropWithLine(Drop::kReplayed, PacketLine::kReplayed, connection);
                    l.verdict = verdict;
                    l.last = slot.replay.last();
                    continue;
                }
            }
            if (item.redirect) {
                // Without the checksum nothing shows that its server sent it.
                dropWithLine(Drop::kIcmpRedirect, PacketLine::kIcmpRedirect, connection).fromServer = item.withTrailer;
                continue;
            }
            uint8_t* bytes = item.frame->data.data();
            std::memcpy(bytes, mac_.data(), 6);
            std::memcpy(bytes + 6, connection->mac_.data(), 6);
            item.frame->length = static_cast<uint32_t>(item.frameLength);
            passed[passing++] = item.frame;
        }
    }
    // The drops are counted before the frames after them reach the adapter.
    for (std::size_t i = 0; i < job.lineCount_; ++i) {
        const RxJob::Line& l = job.lines_[i];
        // Counted after its line: whoever sees the count sees the line.
        struct CountAtEnd {
            ConnectionListImpl& core;
            Drop reason;
            ~CountAtEnd() { core.count(reason); }
        } countAtEnd{*this, l.drop};
        if (!(l.fromServer ? admitTunnelLine(l.kind, l.address, l.port) : admitLine(l.kind, l.address))) continue;
        writeHeldBack();
        const utils::LogCallerScope scope(l.owner.uid, l.owner.asAWhole);
        switch (l.kind) {
            case PacketLine::kBadChecksum:
                pxfcommon::log("VPN[%d.%d.%d.%d:%d]: packet checksum 0x%04X is incorrect, should be 0x%04X",
                               VPNCORE_IP_ARGS(l.address), ntohs(l.port), l.receivedSum, l.computedSum);
                break;
            case PacketLine::kReplayed:
                logReplayRefusal(l.verdict, l.id, l.last);
                pxfcommon::log("VPN[%d.%d.%d.%d:%d]: dropping duplicate packet with id 0x%08X",
                               VPNCORE_IP_ARGS(l.address), ntohs(l.port), l.id);
                break;
            default: pxfcommon::log("dropping ICMP redirect"); break;
        }
    }
    job.lineCount_ = 0;
    packetLoop_->queue(std::span<FrameBuffer* const>(passed.data(), passing));
    framesFromTunnel_.fetch_add(passing, std::memory_order_relaxed);
    packetLoop_->flush();
}

// ---- registration -------------------------------------------------------------

// What a registration does and says. Lines name the connection they concern
// by copies: they are written once mu_ is let go.
struct ConnectionListImpl::Registration {
    enum class Outcome {
        kKnown,       // already registered from here: nothing changes
        kUnexpected,  // no connection of the address has the secret
        kConflict,    // the secret's connection, but another one holds the address and port
        kPortSet,     // the secret's connection is bound to another port
        kBind,        // the secret's connection takes this port
    };
    Outcome outcome = Outcome::kUnexpected;
    VpnConnection* connection = nullptr;  // the secret's
    bool taken = false;                   // another connection holds the address and port
    LineOwner takenOwner;
    LineOwner owner;  // the secret's connection's
    uint16_t boundPort = 0;

    bool writes() const { return outcome == Outcome::kConflict || outcome == Outcome::kBind; }
};

ConnectionListImpl::Registration ConnectionListImpl::examineRegistration(uint32_t address, uint16_t port,
                                                                         std::span<const uint8_t, kSecretSize> secret,
                                                                         bool apply) {
    utils::assertReadHeld(mu_);
    Registration r;
    if (VpnConnection* known = findByAddress(address, port)) {
        if (known->secret_.equals(secret)) {
            r.outcome = Registration::Outcome::kKnown;
            return r;
        }
        r.taken = true;
        r.takenOwner = known->lineOwner_;
    }
    r.connection = findBySecret(address, secret);
    if (!r.connection) return r;
    r.owner = r.connection->lineOwner_;
    if (r.taken) {
        r.outcome = Registration::Outcome::kConflict;
        if (apply) r.connection->portConflict_ = true;
    } else if (r.connection->peerPort_ != 0 && r.connection->peerPort_ != port) {
        r.outcome = Registration::Outcome::kPortSet;
        r.boundPort = r.connection->peerPort_;
    } else {
        r.outcome = Registration::Outcome::kBind;
        if (apply) {
            byAddress_.emplace(AddressKey{address, port}, r.connection);
            r.connection->peerPort_ = port;
        }
    }
    return r;
}

bool ConnectionListImpl::handleRegistration(const uint8_t* data, std::size_t length, uint32_t address, uint16_t port) {
    if (length < kConnectPacketSize) {
        if (rxLine(PacketLine::kInvalidDatagram, address)) {
            pxfcommon::logFailure(0, 0, "Invalid VPN CONNECT packet from %d.%d.%d.%d, packet too short (%d)",
                                  VPNCORE_IP_ARGS(address), static_cast<int>(length));
        }
        count(Drop::kBadRegistration);
        return false;
    }
    const std::span<const uint8_t, kSecretSize> secret(data + kPacketHeaderSize + 1, kSecretSize);
    // Anybody can send registrations at packet rate: those that change
    // nothing are looked at under the receiver's read hold, like data.
    holdForRx();
    Registration r = examineRegistration(address, port, secret, false);
    if (r.writes()) {
        // Only a peer that knows a connection's secret gets here.
        releaseForRx();
        cell::WriteGuard lock(mu_);
        try {
            r = examineRegistration(address, port, secret, true);
        } catch (const std::bad_alloc&) {
            lock.unlock();
            count(Drop::kBadRegistration);  // not bound; the peer registers again in 3 s
            return false;
        }
    }
    if (r.outcome == Registration::Outcome::kKnown) return rxHeld_;
    if (r.outcome == Registration::Outcome::kBind) {
        wakeTimer();  // its keepalive time starts at the next tick
        return false;
    }
    // About a connection's server: the tunnel's lines, of kinds apart from
    // those of packets that passed its checks (it takes no secret to send
    // as the server's address and port).
    if (r.taken && rxTunnelLine(PacketLine::kPortTaken, address, port)) {
        const utils::LogCallerScope scope(r.takenOwner.uid, r.takenOwner.asAWhole);
        pxfcommon::logFailure(0, 0,
                              "Unable to set port for VPN connection from %d.%d.%d.%d:%d - connection already exists",
                              VPNCORE_IP_ARGS(address), ntohs(port));
    }
    if (r.outcome == Registration::Outcome::kUnexpected && rxLine(PacketLine::kUnexpectedSecret, address)) {
        pxfcommon::log("Received unexpected secret from %d.%d.%d.%d:%d", VPNCORE_IP_ARGS(address), ntohs(port));
    }
    if (r.outcome == Registration::Outcome::kPortSet &&
        rxTunnelLine(PacketLine::kPortAlreadySet, address, r.boundPort)) {
        const utils::LogCallerScope scope(r.owner.uid, r.owner.asAWhole);
        pxfcommon::log("Received unexpected secret from %d.%d.%d.%d:%d: port is already set to %d",
                       VPNCORE_IP_ARGS(address), ntohs(port), ntohs(r.boundPort));
    }
    count(Drop::kBadRegistration);
    return rxHeld_;
}

// ---- timer ----------------------------------------------------------------------

int64_t ConnectionListImpl::onTimer(int64_t now) {
    // Until this tick says otherwise the timer rests: a send from now on
    // wakes it (see sendBatch), so that the first data after a quiet spell
    // moves the keepalive time as a tick a second would have.
    timerResting_.store(true, std::memory_order_relaxed);
    int64_t due = kNothingDue;
    bool busy = false;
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
        // While data leaves, a tick a second notes when it stops: the
        // keepalive follows the last data packet by 5 to 6 s, as it would
        // with a tick every second.
        busy |= sent > 0;
        due = std::min(due, c.keepaliveTime_ + kKeepaliveSeconds);
        if (c.sendingSecret_) {
            if (now >= c.lastSecretTime_ + kSecretResendSeconds || now < c.lastSecretTime_) {
                sendSecret(c);
                c.lastSecretTime_ = now;
            }
            due = std::min(due, c.lastSecretTime_ + kSecretResendSeconds);
        }
    }
    lock.unlock();
    if (busy) {
        timerResting_.store(false, std::memory_order_relaxed);
        due = std::min(due, now + 1);
    }
    // What the rations held back is written once its window has passed,
    // also when no further line comes.
    writeHeldBack();
    if (const std::optional<uint64_t> endMs = packetLines_.nextEndMs()) {
        due = std::min(due, static_cast<int64_t>((*endMs + 999) / 1000));
    }
    return due;
}

void ConnectionListImpl::wakeTimer() {
    if (timer_) timer_->wake();
}

}  // namespace vantrel::vpncore
