#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::vpncore {

// A data-channel cipher of one connection slot. Encryption runs only on the
// adapter reader thread and decryption only on the UDP receiver thread;
// configure runs under the packet core's list write lock, when neither is
// inside the object.
class ICipherAlgorithm {
public:
    // Takes the key record (see CipherConfig). False for a record this cipher
    // cannot use; the object is then unusable until configured again.
    virtual bool configure(std::span<const uint8_t> record) = 0;

    // Decrypts a data packet body (everything after the 4-byte packet header)
    // into `frame`, whose size is its capacity. Bytes 0-11 of `frame` are left
    // for the caller (the MAC addresses); on success `frameLength` is the
    // Ethernet frame length including them. False for a malformed body.
    virtual bool decrypt(std::span<const uint8_t> body, std::span<uint8_t> frame,
                         std::size_t& frameLength) = 0;

    // Encrypts the first `frameLength` bytes of `frame` (its size is the
    // capacity; padding and the length field are written into it) into
    // `out` (its size is the room) and sets `outLength` to the body length.
    // False when either buffer is too small.
    virtual bool encrypt(std::span<uint8_t> frame, std::size_t frameLength, std::span<uint8_t> out,
                         std::size_t& outLength) = 0;

    virtual ~ICipherAlgorithm() = default;
};

}  // namespace vantrel::vpncore
