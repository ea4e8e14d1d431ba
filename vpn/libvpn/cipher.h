#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "utils/mutex.h"

namespace vantrel::vpn {

// The session's side of a data-channel key. Results are VpnErrorCode values
// (0 = success).
class Cipher {
public:
    virtual ~Cipher() = default;
    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;

    // The algorithm id passed on to configureCipher (unused there).
    virtual int algorithmId() const = 0;
    // New random key material.
    virtual int generate() = 0;
    // Takes the key record received from the server.
    virtual int parseConfig(std::span<const uint8_t> config) = 0;
    // Writes the key record into `out`. When `out` is null or `length` (its
    // size) is too small, sets `length` to the size needed and returns
    // VPNERR_BUFFER_TOO_SMALL (194);
    // otherwise writes the record and leaves `length` as given.
    virtual int buildConfig(uint8_t* out, std::size_t& length) = 0;

protected:
    Cipher() = default;

    // Guards the derived class's key state; generate and parse take it for
    // writing, buildConfig for reading. A leaf lock apart from the callback
    // table's lock taken while logging.
    mutable cell::GmRwMutex mu_;
};

}  // namespace vantrel::vpn
