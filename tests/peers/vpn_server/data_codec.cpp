/*
 * Seals and opens the test server's VPNPACKET_DATA packets under a pair of key slots. With the
 * trailer, sealing appends a big-endian packet id and a ones'-complement checksum after the frame,
 * claims a cipher counter and encrypts. prepareSeal and sealPrepared split this so that ids and
 * counters are taken in send order while encryption can run anywhere. Opening mirrors it:
 * decryptDataPacket decrypts and verifies the checksum, then acceptPacketId runs the id through
 * the slot's replay window; the one-step functions chain both halves.
 */
#include "vpn_server/data_codec.h"

#include <cstring>

#include "utils/ones_sum.h"
#include "vpncore/checksum.h"

namespace vantrel::vpn_server {

using namespace vantrel::vpncore;

namespace {

// The checksum skips the two 6-byte MACs: for a 60-byte frame it covers bytes 12 to 59 and then
// the id.
constexpr std::size_t kMacPair = 12;
constexpr std::size_t kEthernetHeader = 14;

}  // namespace

// The id counter and replay window restart and the generation rises even when the cipher refuses
// the record, so a ticket taken under the old key no longer matches the slot.
bool KeySlot::configure(std::span<const uint8_t> record) {
    replay.reset();
    lastSentId = 0;
    ++generation;
    configured = cipher.configure(record);
    return configured;
}

bool prepareSeal(std::array<KeySlot, 2>& slots, uint8_t slotIndex, bool withTrailer, std::span<uint8_t> frame,
                 std::size_t frameLength, SealTicket& ticket, uint16_t sum12) {
    // The capacity check includes the trailer even without withTrailer: a 60-byte frame needs a
    // buffer of 60 + kPacketTrailerSize bytes either way.
    if (slotIndex > 1 || !slots[slotIndex].configured || frameLength < kEthernetHeader ||
        frameLength + kPacketTrailerSize > frame.size())
        return false;
    KeySlot& slot = slots[slotIndex];
    uint8_t* data = frame.data();
    std::size_t length = frameLength;
    if (withTrailer) {
        // The first id after configure is 1, since lastSentId restarts at 0.
        const uint32_t id = ++slot.lastSentId;
        const uint8_t idBytes[4] = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                                    static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
        std::memcpy(data + length, idBytes, kPacketIdSize);
        // A nonzero sum12 already covers bytes 12 onward, so only the id bytes are added to it.
        // Otherwise the frame from byte 12 through the id is summed afresh.
        const uint16_t sum = sum12 != 0 ? internetChecksumAfter(sum12, length, std::span(idBytes))
                                        : internetChecksum(frame.subspan(kMacPair, length + kPacketIdSize - kMacPair));
        std::memcpy(data + length + kPacketIdSize, &sum, kPacketChecksumSize);
        length += kPacketTrailerSize;
    }
    ticket.slot = slotIndex;
    ticket.generation = slot.generation;
    ticket.length = length;
    // The counter is claimed here in send order, which lets sealPrepared run later, on another
    // thread, in any order.
    ticket.counter = slot.cipher.claimCounter(length);
    return true;
}

std::size_t sealPrepared(const std::array<KeySlot, 2>& slots, const SealTicket& ticket, std::span<uint8_t> frame,
                         std::span<uint8_t> packet) {
    if (packet.size() <= kPacketHeaderSize) return 0;
    std::size_t bodyLength = 0;
    if (!slots[ticket.slot].cipher.encryptAt(ticket.counter, frame, ticket.length, packet.subspan(kPacketHeaderSize),
                                             bodyLength))
        return 0;
    // The header is written only once encryption succeeds; on failure the function returns 0.
    packet[0] = kPacketMagic;
    packet[1] = 0;
    packet[2] = VPNPACKET_DATA;
    packet[3] = ticket.slot;
    return kPacketHeaderSize + bodyLength;
}

std::size_t sealDataPacket(std::array<KeySlot, 2>& slots, uint8_t slotIndex, bool withTrailer, std::span<uint8_t> frame,
                           std::size_t frameLength, std::span<uint8_t> packet) {
    SealTicket ticket;
    if (packet.size() <= kPacketHeaderSize || !prepareSeal(slots, slotIndex, withTrailer, frame, frameLength, ticket))
        return 0;
    return sealPrepared(slots, ticket, frame, packet);
}

OpenResult decryptDataPacket(const std::array<KeySlot, 2>& slots, bool withTrailer, std::span<const uint8_t> packet,
                             std::span<uint8_t> frame, std::size_t& frameLength, uint32_t& id, uint16_t* sum12) {
    if (sum12) *sum12 = 0;
    // The minimum size guarantees that packet[3] exists before it is read as the slot.
    if (packet.size() < kMinPacketSize) return OpenResult::kUndecryptable;
    const uint8_t slotIndex = packet[3];
    if (slotIndex > 1 || !slots[slotIndex].configured) return OpenResult::kBadSlot;
    std::size_t length = 0;
    if (!slots[slotIndex].cipher.decrypt(packet.subspan(kPacketHeaderSize), frame, length))
        return OpenResult::kUndecryptable;
    // The frame must still hold an Ethernet header after the trailer is removed.
    if (length < kEthernetHeader + (withTrailer ? kPacketTrailerSize : 0)) return OpenResult::kRunt;
    id = 0;
    if (withTrailer) {
        const uint8_t* data = frame.data();
        uint16_t received;
        std::memcpy(&received, data + length - kPacketChecksumSize, kPacketChecksumSize);
        // After removing the trailer, length is the bare frame, for example 60 +
        // kPacketTrailerSize becomes 60.
        length -= kPacketChecksumSize + kPacketIdSize;
        const uint8_t* idBytes = data + length;
        // This sum over the frame alone is reused both for the check and as the caller's sum12.
        const uint16_t frameSum =
            utils::foldOnesSum(utils::addOnesWords(0, frame.subspan(kMacPair, length - kMacPair)));
        if (received != internetChecksumAfter(frameSum, length, std::span(idBytes, kPacketIdSize)))
            return OpenResult::kBadChecksum;
        id = (uint32_t{idBytes[0]} << 24) | (uint32_t{idBytes[1]} << 16) | (uint32_t{idBytes[2]} << 8) | idBytes[3];
        if (sum12) *sum12 = frameSum;
    }
    frameLength = length;
    return OpenResult::kFrame;
}

bool acceptPacketId(std::array<KeySlot, 2>& slots, uint8_t slotIndex, bool withTrailer, uint32_t id) {
    // Without a trailer there is no id, so every packet passes.
    return !withTrailer || slots[slotIndex & 1].replay.check(id) == ReplayWindow::Verdict::kAccepted;
}

OpenResult openDataPacket(std::array<KeySlot, 2>& slots, bool withTrailer, std::span<const uint8_t> packet,
                          std::span<uint8_t> frame, std::size_t& frameLength) {
    uint32_t id = 0;
    std::size_t length = 0;
    const OpenResult r = decryptDataPacket(slots, withTrailer, packet, frame, length, id);
    if (r != OpenResult::kFrame) return r;
    // Only packets that decrypt and pass the checksum reach the replay window and mark their id as
    // seen.
    if (!acceptPacketId(slots, packet[3], withTrailer, id)) return OpenResult::kReplayed;
    frameLength = length;
    return OpenResult::kFrame;
}

}  // namespace vantrel::vpn_server
