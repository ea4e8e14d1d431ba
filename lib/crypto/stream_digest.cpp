/*
 * Provides digest streams over OpenSSL EVP, plus hex and one-shot keyed-hash helpers. Every byte
 * written goes through overflow() or xsputn() into feed(). feed() starts the digest context when
 * the first bytes of a message arrive, then updates it. digest() finishes the context into value_
 * and marks the buffer to start afresh. toHex and the one-shot HMAC-MD5, HMAC-SHA256 and
 * PBKDF2-HMAC-SHA1 helpers sit beside the stream. No OpenSSL failure is thrown: each goes to
 * SslErrHandler::saveErrors().
 */
#include "crypto/stream_digest.h"

#include <openssl/hmac.h>

#include <algorithm>

#include "crypto/ssl_err_handler.h"
#include "utils/hex.h"

namespace vantrel::crypto {

StreamDigest::BufDigest::BufDigest(const EVP_MD* algorithm) : ctx_(EVP_MD_CTX_new()), algorithm_(algorithm) {}

bool StreamDigest::BufDigest::feed(const void* data, std::size_t n) {
    // ctx_ is null if EVP_MD_CTX_new failed in the constructor; every feed then fails.
    if (!ctx_) return false;
    // Initialising only on the first bytes after a finish() is what makes pending() true exactly
    // when bytes have arrived.
    if (needsStart_) {
        if (EVP_DigestInit_ex(ctx_.get(), algorithm_, nullptr) != 1) {
            SslErrHandler::saveErrors();
            return false;
        }
        needsStart_ = false;
    }
    if (n > 0 && EVP_DigestUpdate(ctx_.get(), data, n) != 1) {
        SslErrHandler::saveErrors();
        return false;
    }
    return true;
}

StreamDigest::BufDigest::int_type StreamDigest::BufDigest::overflow(int_type c) {
    // An eof argument is not data; not_eof reports success without digesting anything.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    // Failures are recorded, not reported to the writer.
    feed(&ch, 1);
    return c;
}

// No put area is ever set, so every write reaches this method or overflow(); it reports all n
// bytes as taken even when feed() fails.
std::streamsize StreamDigest::BufDigest::xsputn(const char* s, std::streamsize n) {
    if (n > 0) feed(s, static_cast<std::size_t>(n));
    return n;
}

unsigned StreamDigest::BufDigest::finish(uint8_t* out) {
    unsigned len = 0;
    // With no bytes since the last finish there is nothing to finalise, and 0 is returned.
    if (!needsStart_ && EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1) {
        SslErrHandler::saveErrors();
        len = 0;
    }
    // Reset either way, so the next byte starts a new message.
    needsStart_ = true;
    return len;
}

// buf_ is built after the base class, so the base starts with no buffer and rdbuf() attaches buf_
// once it exists.
StreamDigest::StreamDigest(const EVP_MD* algorithm) : std::ostream(nullptr), buf_(algorithm) { rdbuf(&buf_); }

StreamDigest::~StreamDigest() = default;

std::string StreamDigest::digest() {
    // value_ is replaced only when bytes are pending; otherwise the last digest is returned, and
    // before any write length_ is 0, so the result is empty.
    if (buf_.pending()) {
        flush();
        length_ = buf_.finish(value_.data());
    }
    return std::string(reinterpret_cast<const char*>(value_.data()), length_);
}

std::string StreamDigest::hexDigest() { return toHex(digest()); }

std::string toHex(std::string_view bytes) {
    // The string gets room for one extra byte beyond the two digits per input byte; pop_back()
    // removes that byte.
    std::string text(2 * bytes.size() + 1, '\0');
    utils::hexEncode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), text.size(), text.data());
    text.pop_back();
    return text;
}

std::string hmacMd5(std::string_view key, std::string_view data) {
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // An empty string_view may hold a null data(); kNoKey passes a valid pointer with length 0
    // instead.
    static const char kNoKey[] = "";
    if (!HMAC(EVP_md5(), key.empty() ? kNoKey : key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const uint8_t*>(data.data()), data.size(), out, &len)) {
        SslErrHandler::saveErrors();
        return {};
    }
    return std::string(reinterpret_cast<const char*>(out), len);
}

bool hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<uint8_t, 32> out) {
    static const uint8_t kNoKey[1] = {};
    unsigned len = 0;
    // A result length other than 32 also counts as failure.
    if (!HMAC(EVP_sha256(), key.empty() ? kNoKey : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
              out.data(), &len) ||
        len != out.size()) {
        SslErrHandler::saveErrors();
        std::fill(out.begin(), out.end(), 0);
        return false;
    }
    return true;
}

std::string pbkdf2HmacSha1(std::string_view password, std::string_view salt, int iterations, std::size_t length) {
    std::string out(length, '\0');
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                               reinterpret_cast<const uint8_t*>(salt.data()), static_cast<int>(salt.size()), iterations,
                               static_cast<int>(length), reinterpret_cast<uint8_t*>(out.data())) != 1) {
        SslErrHandler::saveErrors();
        // An empty result can also mean that length 0 was asked for.
        return {};
    }
    return out;
}

}  // namespace vantrel::crypto
