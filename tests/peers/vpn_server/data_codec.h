#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vpncore/cipher_blowfish.h"
#include "vpncore/replay_window.h"
#include "vpncore/tunnel_packet.h"

namespace vantrel::vpn_server {

// One key slot of a tunnel as the server keeps it: the client's key (the
// server encrypts and decrypts with the same record), the ids accepted
// under it and the last id sent under it.
struct KeySlot {
    vpncore::DataCipher cipher;
    vpncore::ReplayWindow replay;
    uint32_t lastSentId = 0;
    bool configured = false;
    // Counts configure calls: work prepared under one key is not finished
    // under the next.
    uint32_t generation = 0;

    // Takes a 26-byte key record and restarts the ids, as the client's
    // packet core does for the slot. False for a record the cipher refuses.
    bool configure(std::span<const uint8_t> record);
};

// Why an incoming data packet gave no frame.
enum class OpenResult {
    kFrame,
    kBadSlot,        // slot above 1 or without a key
    kUndecryptable,  // malformed body
    kRunt,           // shorter than an Ethernet header (and trailer)
    kBadChecksum,
    kReplayed,
};

// Encrypts the Ethernet frame in the first `frameLength` bytes of `frame`
// (its size is the capacity: the packet id, checksum and padding go after
// the frame, the length field over source-MAC bytes 4-5) as a
// `VPNPACKET_DATA` under `slots[slotIndex]` into `packet`. With `withTrailer`
// (protocol version 2 and above) the slot's next packet id and the checksum
// are carried. Returns the packet length, 0 when a buffer is too small or
// the slot has no key.
std::size_t sealDataPacket(std::array<KeySlot, 2>& slots, uint8_t slotIndex, bool withTrailer, std::span<uint8_t> frame,
                           std::size_t frameLength, std::span<uint8_t> packet);

// A frame readied for sealing by prepareSeal: the slot, its key's
// generation and the counter block claimed for it.
struct SealTicket {
    uint8_t slot = 0;
    uint32_t generation = 0;
    vpncore::CtrBlock counter{};
    std::size_t length = 0;  // the frame with its trailer
};

// sealDataPacket in two steps, so that frames can be encrypted on several
// threads and still carry the ids and counters of their order:
// prepareSeal (one thread at a time per slot, in send order) appends the
// trailer and claims the counter; sealPrepared encrypts. prepareSeal
// returns false where sealDataPacket would give 0. `sum12`: the frame's
// FrameBuffer::sum12 (0: not known, the checksum sums the frame).
bool prepareSeal(std::array<KeySlot, 2>& slots, uint8_t slotIndex, bool withTrailer, std::span<uint8_t> frame,
                 std::size_t frameLength, SealTicket& ticket, uint16_t sum12 = 0);
std::size_t sealPrepared(const std::array<KeySlot, 2>& slots, const SealTicket& ticket, std::span<uint8_t> frame,
                         std::span<uint8_t> packet);

// Decrypts a `VPNPACKET_DATA` (header included, at least 5 bytes) into
// `frame` and checks its checksum and packet id. On kFrame `frameLength` is
// the Ethernet frame length; bytes 0-11 (the MACs) are left to the caller.
OpenResult openDataPacket(std::array<KeySlot, 2>& slots, bool withTrailer, std::span<const uint8_t> packet,
                          std::span<uint8_t> frame, std::size_t& frameLength);

// openDataPacket in two steps: decryptDataPacket (any thread) decrypts and
// checks the checksum, giving the packet id in `id` (0 without trailer);
// acceptPacketId then checks it against the slot's replay window, one
// packet at a time in arrival order. `sum12`, when given, receives the
// frame's FrameBuffer::sum12 (known with the trailer, whose check sums the
// frame anyway; else 0).
OpenResult decryptDataPacket(const std::array<KeySlot, 2>& slots, bool withTrailer, std::span<const uint8_t> packet,
                             std::span<uint8_t> frame, std::size_t& frameLength, uint32_t& id,
                             uint16_t* sum12 = nullptr);
bool acceptPacketId(std::array<KeySlot, 2>& slots, uint8_t slotIndex, bool withTrailer, uint32_t id);

}  // namespace vantrel::vpn_server
