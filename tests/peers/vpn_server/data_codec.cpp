#include "vpn_server/data_codec.h"

#include <cstring>

#include "vpncore/checksum.h"

namespace vantrel::vpn_server {

using namespace vantrel::vpncore;

namespace {

constexpr std::size_t kMacPair = 12;
constexpr std::size_t kEthernetHeader = 14;

}  // namespace

bool KeySlot::configure(std::span<const uint8_t> record) {
    replay.reset();
    lastSentId = 0;
    configured = cipher.configure(record);
    return configured;
}

std::size_t sealDataPacket(std::array<KeySlot, 2>& slots, uint8_t slotIndex, bool withTrailer,
                           std::span<uint8_t> frame, std::size_t frameLength, std::span<uint8_t> packet) {
    if (slotIndex > 1 || !slots[slotIndex].configured || packet.size() <= kPacketHeaderSize ||
        frameLength < kEthernetHeader || frameLength + kPacketTrailerSize > frame.size())
        return 0;
    KeySlot& slot = slots[slotIndex];
    uint8_t* data = frame.data();
    std::size_t length = frameLength;
    if (withTrailer) {
        const uint32_t id = ++slot.lastSentId;
        const uint8_t idBytes[4] = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                                    static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
        std::memcpy(data + length, idBytes, kPacketIdSize);
        const uint16_t sum = internetChecksum(frame.subspan(kMacPair, length + kPacketIdSize - kMacPair));
        std::memcpy(data + length + kPacketIdSize, &sum, kPacketChecksumSize);
        length += kPacketTrailerSize;
    }
    std::size_t bodyLength = 0;
    if (!slot.cipher.encrypt(frame, length, packet.subspan(kPacketHeaderSize), bodyLength)) return 0;
    packet[0] = kPacketMagic;
    packet[1] = 0;
    packet[2] = VPNPACKET_DATA;
    packet[3] = slotIndex;
    return kPacketHeaderSize + bodyLength;
}

OpenResult openDataPacket(std::array<KeySlot, 2>& slots, bool withTrailer, std::span<const uint8_t> packet,
                          std::span<uint8_t> frame, std::size_t& frameLength) {
    if (packet.size() < kMinPacketSize) return OpenResult::kUndecryptable;
    const uint8_t slotIndex = packet[3];
    if (slotIndex > 1 || !slots[slotIndex].configured) return OpenResult::kBadSlot;
    KeySlot& slot = slots[slotIndex];
    std::size_t length = 0;
    if (!slot.cipher.decrypt(packet.subspan(kPacketHeaderSize), frame, length)) return OpenResult::kUndecryptable;
    if (length < kEthernetHeader + (withTrailer ? kPacketTrailerSize : 0)) return OpenResult::kRunt;
    if (withTrailer) {
        const uint8_t* data = frame.data();
        uint16_t received;
        std::memcpy(&received, data + length - kPacketChecksumSize, kPacketChecksumSize);
        length -= kPacketChecksumSize;
        if (received != internetChecksum(frame.subspan(kMacPair, length - kMacPair))) return OpenResult::kBadChecksum;
        const uint8_t* idBytes = data + length - kPacketIdSize;
        const uint32_t id = (uint32_t{idBytes[0]} << 24) | (uint32_t{idBytes[1]} << 16) |
                            (uint32_t{idBytes[2]} << 8) | idBytes[3];
        if (slot.replay.check(id) != ReplayWindow::Verdict::kAccepted) return OpenResult::kReplayed;
        length -= kPacketIdSize;
    }
    frameLength = length;
    return OpenResult::kFrame;
}

}  // namespace vantrel::vpn_server
