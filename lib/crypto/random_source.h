#pragma once

#include <cstdint>
#include <string>

namespace vantrel::utils {

// Random bytes and numbers from OpenSSL's generator. Tests derive from it to
// replay fixed bytes, so that an encoding that holds random parts can be
// compared byte for byte. Thread-safe.
class RandomSource {
public:
    static constexpr std::size_t kBytes = 16;

    virtual ~RandomSource() = default;

    // kBytes random bytes; empty when the generator fails.
    virtual std::string nextBytes();
    // A value from the whole 32-bit range, the first of four random bytes
    // most significant. For choices that need no secrecy (a free port):
    // should OpenSSL's generator fail, the system's device stands in.
    virtual uint32_t nextUInt32();
};

// The process's source.
RandomSource& processRandomSource();

}  // namespace vantrel::utils

namespace vantrel::crypto {

// Ten random lower-case hex digits (the MD5 of 16 random bytes, cut). Empty
// when the source delivers no bytes: callers treat that as a failure.
std::string randomHexString(utils::RandomSource& random);

}  // namespace vantrel::crypto
