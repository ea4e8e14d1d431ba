#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>

namespace vantrel::crypto {

// An output stream that digests everything written into it. Taking the
// digest ends the message; the next write starts a new one, so one stream
// serves several digests in a row.
class StreamDigest : public std::ostream {
public:
    // `algorithm` must outlive the stream; the plain stream digests nothing
    // (EVP_md_null) and is the base of the real ones below.
    explicit StreamDigest(const EVP_MD* algorithm = EVP_md_null());
    ~StreamDigest() override;

    StreamDigest(const StreamDigest&) = delete;
    StreamDigest& operator=(const StreamDigest&) = delete;

    // The digest of everything written since the last one, as raw bytes.
    // With nothing written since, the last digest again (empty before the
    // first). OpenSSL failures go to SslErrHandler.
    virtual std::string digest();
    // digest() as two lower-case hex digits per byte.
    virtual std::string hexDigest();

    class BufDigest : public std::streambuf {
    public:
        explicit BufDigest(const EVP_MD* algorithm);
        // True when bytes arrived since the last finish().
        bool pending() const { return !needsStart_; }
        // Ends the message into `out` (EVP_MAX_MD_SIZE bytes); its length.
        unsigned finish(uint8_t* out);

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;

    private:
        bool feed(const void* data, std::size_t n);

        struct CtxFree {
            void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
        };
        std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
        const EVP_MD* algorithm_;
        bool needsStart_ = true;
    };

private:
    BufDigest buf_;
    std::array<uint8_t, EVP_MAX_MD_SIZE> value_{};
    unsigned length_ = 0;
};

class StreamDigestMD5 : public StreamDigest {
public:
    StreamDigestMD5() : StreamDigest(EVP_md5()) {}
};

class StreamDigestSHA1 : public StreamDigest {
public:
    StreamDigestSHA1() : StreamDigest(EVP_sha1()) {}
};

// Lower-case hex of any byte string.
std::string toHex(std::string_view bytes);

// HMAC (RFC 2104) over MD5 as raw 16 bytes; a key longer than 64 bytes is
// first replaced by its MD5 digest. Empty on an OpenSSL failure.
std::string hmacMd5(std::string_view key, std::string_view data);

// HMAC (RFC 2104) over SHA-256 of `data` under `key` into `out`; false on an
// OpenSSL failure (`out` is then zero).
bool hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<uint8_t, 32> out);

// PBKDF2 with HMAC-SHA1 (RFC 2898): `length` bytes derived from `password`
// and `salt`; empty on failure.
std::string pbkdf2HmacSha1(std::string_view password, std::string_view salt, int iterations, std::size_t length);

}  // namespace vantrel::crypto
