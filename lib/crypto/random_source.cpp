/*
 * Backs RandomSource with OpenSSL's RAND_bytes and first makes sure OpenSSL is set up. It also
 * builds randomHexString from MD5 digests of the source's bytes. Generator failures are saved to
 * SslErrHandler; nextBytes then returns an empty string, while nextUInt32 draws from
 * std::random_device instead.
 */
#include "crypto/random_source.h"

#include <openssl/rand.h>

#include <random>

#include "crypto/openssl_init.h"
#include "crypto/ssl_err_handler.h"
#include "crypto/stream_digest.h"

namespace vantrel::utils {

std::string RandomSource::nextBytes() {
    // Sets up OpenSSL before its generator is used.
    crypto::OpenSslInit::instance();
    std::string bytes(kBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
        crypto::SslErrHandler::saveErrors();
        return {};
    }
    return bytes;
}

uint32_t RandomSource::nextUInt32() {
    crypto::OpenSslInit::instance();
    unsigned char b[4];
    if (RAND_bytes(b, sizeof b) != 1) {
        crypto::SslErrHandler::saveErrors();
        std::random_device device;
        return static_cast<uint32_t>(device());
    }
    // Big-endian assembly: the bytes 12 34 56 78 give 0x12345678.
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

RandomSource& processRandomSource() {
    // A function-local static, built once on first use; C++ makes that first construction
    // thread-safe.
    static RandomSource source;
    return source;
}

}  // namespace vantrel::utils

namespace vantrel::crypto {

std::string randomHexString(utils::RandomSource& random) {
    constexpr std::size_t kLength = 10;
    std::string result;
    StreamDigestMD5 md5;
    // One digest gives 32 digits; a source without bytes ends the loop
    // instead of asking for ever.
    while (result.size() < kLength) {
        const std::string bytes = random.nextBytes();
        // A failed source gives an empty result rather than a partial one.
        if (bytes.empty()) return {};
        md5 << bytes;
        result += md5.hexDigest();
    }
    // Example: one round gives 32 digits, so the loop ends and the first ten are kept.
    result.resize(kLength);
    return result;
}

}  // namespace vantrel::crypto
