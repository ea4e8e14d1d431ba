#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <streambuf>
#include <string>
#include <vector>

namespace vantrel::crypto {

class StreamCrypto;

// The buffer of a StreamCrypto: written bytes collect in a 512-byte input
// area and are ciphered whenever it is full or the stream is flushed; the
// result collects in the output (get) area until taken.
class StreamCryptoBuffer : public std::streambuf {
public:
    static constexpr std::size_t kInputSize = 512;

    explicit StreamCryptoBuffer(StreamCrypto& owner);
    ~StreamCryptoBuffer() override;

    StreamCryptoBuffer(const StreamCryptoBuffer&) = delete;
    StreamCryptoBuffer& operator=(const StreamCryptoBuffer&) = delete;

    // Ciphers what is pending and ends the message (final block); 0 on
    // success, -1 on failure.
    int done();
    // The unread output; the output area is emptied.
    std::string takeOutput();

protected:
    int_type overflow(int_type c) override;
    int sync() override;

    virtual void appendOutput(const uint8_t* data, std::size_t length);
    virtual bool processInput();

private:
    void resetInput();

    StreamCrypto& owner_;
    std::array<char, kInputSize> input_{};
    std::vector<char> output_;  // [eback, egptr) is the get area inside it
};

// Enciphers or deciphers what is written into it with a symmetric cipher
// chosen by number (kind 0 DES, 1 three-key triple DES, 2 two-key triple DES,
// 3 IDEA (not available), 4 RC2, 5 Blowfish, 6 CAST5, 7 DESX, 8 RC5 (not
// available), 9 AES by key length, any other the null cipher) and mode (0 ECB,
// 1 CBC, 2 CFB, 3 and 4 OFB; DESX only CBC as 1 or 4). Nothing throws: the
// caller reads state() and errorText().
class StreamCrypto : public std::iostream {
public:
    enum State : int { kIdle = 0, kReady = 1, kProcessing = 2, kDone = 4, kError = 5, kSslError = 6 };

    // Copies `key` and `iv` (empty: no vector). `encrypt` 1 enciphers, 0
    // deciphers. `padding` false ciphers whole blocks without the standard
    // block padding (the input must then be a multiple of the block). The
    // stream is usable when state() is kReady.
    StreamCrypto(int kind, std::span<const uint8_t> key, std::span<const uint8_t> iv, int mode, int encrypt,
                 bool padding = true);
    ~StreamCrypto() override;

    StreamCrypto(const StreamCrypto&) = delete;
    StreamCrypto& operator=(const StreamCrypto&) = delete;

    // Ends the message; also a message with no bytes (one padding block when
    // enciphering). Afterwards kDone, or kError / kSslError with a text. The
    // next write starts a new message with the same key and vector.
    void done();
    // Output produced since the previous call.
    std::string takeOutput() { return buf_.takeOutput(); }

    int state() const { return state_; }
    const std::string& errorText() const { return errorText_; }

private:
    friend class StreamCryptoBuffer;

    void fail(int state, const char* text);
    bool selectCipher();
    bool initialise();
    // Ciphers `length` bytes into `out`; false (state 6) on failure.
    bool update(const char* data, std::size_t length, std::vector<uint8_t>& out);
    bool finish(std::vector<uint8_t>& out);

    struct CtxFree {
        void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    };

    int kind_;
    int mode_;
    int encrypt_;
    bool padding_;
    int state_ = kIdle;
    std::string errorText_;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
    bool ctxInitialised_ = false;
    const EVP_CIPHER* cipher_ = nullptr;  // fetched once per process, never freed here
    std::vector<uint8_t> key_;
    bool hasIv_;
    std::vector<uint8_t> iv_;
    std::vector<uint8_t> ivCopy_;
    StreamCryptoBuffer buf_;
};

}  // namespace vantrel::crypto
