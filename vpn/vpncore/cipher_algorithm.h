#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vpncore/blowfish_ctr.h"

namespace vantrel::vpncore {

// A data-channel cipher of one connection slot. configure runs before the
// object is shared (or under the packet core's list write lock, when no
// other thread is inside it). Afterwards decrypt and encryptAt may run on
// any number of threads at once; encrypt and claimCounter, which move the
// send counter, on one thread at a time.
class ICipherAlgorithm {
public:
    // Takes the key record (see CipherConfig). False for a record this cipher
    // cannot use; the object is then unusable until configured again.
    virtual bool configure(std::span<const uint8_t> record) = 0;

    // Decrypts a data packet body (everything after the 4-byte packet header)
    // into `frame`, whose size is its capacity. Bytes 0-11 of `frame` are left
    // for the caller (the MAC addresses); on success `frameLength` is the
    // Ethernet frame length including them. False for a malformed body.
    virtual bool decrypt(std::span<const uint8_t> body, std::span<uint8_t> frame, std::size_t& frameLength) const = 0;

    // Encrypts the first `frameLength` bytes of `frame` (its size is the
    // capacity; padding and the length field are written into it) into
    // `out` (its size is the room) and sets `outLength` to the body length.
    // False when either buffer is too small.
    virtual bool encrypt(std::span<uint8_t> frame, std::size_t frameLength, std::span<uint8_t> out,
                         std::size_t& outLength) = 0;

    // encrypt in two steps, so that frames can be encrypted in parallel and
    // still carry the counters they would have had one after the other:
    // claimCounter moves the send counter past a frame of `frameLength`
    // bytes (the length encrypt would be given) and returns the block the
    // frame starts at; encryptAt encrypts with that block, as encrypt does.
    virtual CtrBlock claimCounter(std::size_t frameLength) = 0;
    virtual bool encryptAt(const CtrBlock& counter, std::span<uint8_t> frame, std::size_t frameLength,
                           std::span<uint8_t> out, std::size_t& outLength) const = 0;

    virtual ~ICipherAlgorithm() = default;
};

}  // namespace vantrel::vpncore
