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
std::size_t sealDataPacket(std::array<KeySlot, 2>& slots, uint8_t slotIndex, bool withTrailer,
                           std::span<uint8_t> frame, std::size_t frameLength, std::span<uint8_t> packet);

// Decrypts a `VPNPACKET_DATA` (header included, at least 5 bytes) into
// `frame` and checks its checksum and packet id. On kFrame `frameLength` is
// the Ethernet frame length; bytes 0-11 (the MACs) are left to the caller.
OpenResult openDataPacket(std::array<KeySlot, 2>& slots, bool withTrailer, std::span<const uint8_t> packet,
                          std::span<uint8_t> frame, std::size_t& frameLength);

}  // namespace vantrel::vpn_server
