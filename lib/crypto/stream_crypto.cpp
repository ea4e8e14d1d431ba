/*
 * Implements StreamCrypto, an iostream that enciphers or deciphers what is written to it, and
 * StreamCryptoBuffer, its streambuf. The OpenSSL cipher is chosen from a kind number, a mode
 * number and the key length, and ciphers come from CipherCatalog. Written bytes collect in the
 * buffer's put area; overflow and sync pass them to StreamCrypto::update, and the result is
 * appended to a get area that takeOutput drains. The constructor runs selectCipher, then
 * initialise. done flushes and calls finish for the last block, leaving state kDone, and the next
 * write re-initialises for a new message. Areas holding clear text or key bytes are wiped.
 */
#include "crypto/stream_crypto.h"

#include <openssl/core_names.h>
#include <openssl/provider.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string_view>

#include "crypto/openssl_init.h"
#include "crypto/ssl_err_handler.h"
#include "crypto/wipe.h"

namespace vantrel::crypto {
namespace {

// Kind numbers as the constructor takes them; any number not listed here selects the NULL cipher
// in selectCipher.
constexpr int kKindDes = 0;
constexpr int kKindDes3 = 1;
constexpr int kKindDes2 = 2;
constexpr int kKindIdea = 3;
constexpr int kKindRc2 = 4;
constexpr int kKindBlowfish = 5;
constexpr int kKindCast5 = 6;
constexpr int kKindDesx = 7;
constexpr int kKindRc5 = 8;
constexpr int kKindAes = 9;

// Mode 1 is CBC and mode 3 is OFB, as the name tables show; mode 4 maps to the same names as 3
// through std::min(mode, 3).
constexpr int kModeEcb = 0;
constexpr int kModeCfb = 2;

// Blowfish in CFB mode without a vector from the caller starts from this one.
constexpr std::array<uint8_t, 8> kBlowfishCfbVector = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

// Cipher names by mode 0-3 (mode 4 is OFB like 3).
struct KindNames {
    int kind;
    std::array<const char*, 4> names;
};
// IDEA, RC5, DESX and AES have no row here, so namesFor returns null for them; AES names come from
// kAesNames by key length.
constexpr KindNames kNames[] = {
    {kKindDes, {"DES-ECB", "DES-CBC", "DES-CFB", "DES-OFB"}},
    {kKindDes3, {"DES-EDE3-ECB", "DES-EDE3-CBC", "DES-EDE3-CFB", "DES-EDE3-OFB"}},
    {kKindDes2, {"DES-EDE-ECB", "DES-EDE-CBC", "DES-EDE-CFB", "DES-EDE-OFB"}},
    {kKindRc2, {"RC2-ECB", "RC2-CBC", "RC2-CFB", "RC2-OFB"}},
    {kKindBlowfish, {"BF-ECB", "BF-CBC", "BF-CFB", "BF-OFB"}},
    {kKindCast5, {"CAST5-ECB", "CAST5-CBC", "CAST5-CFB", "CAST5-OFB"}},
};
// Rows follow the key length: 16, 24, then 32 bytes.
constexpr std::array<std::array<const char*, 4>, 3> kAesNames = {{
    {"AES-128-ECB", "AES-128-CBC", "AES-128-CFB", "AES-128-OFB"},
    {"AES-192-ECB", "AES-192-CBC", "AES-192-CFB", "AES-192-OFB"},
    {"AES-256-ECB", "AES-256-CBC", "AES-256-CFB", "AES-256-OFB"},
}};
constexpr const char* kDesxName = "DESX-CBC";
constexpr const char* kNullName = "NULL";

// Every cipher of the table, fetched once per process from a library context
// of our own that holds the legacy provider beside the default one: DES,
// DESX, RC2, Blowfish and CAST5 live only in the legacy provider, and loading
// it into the global context would offer them to every TLS user as well.
class CipherCatalog {
public:
    static const CipherCatalog& instance() {
        static const CipherCatalog catalog;
        return catalog;
    }

    // Null when the cipher could not be fetched.
    const EVP_CIPHER* find(std::string_view name) const {
        auto it = ciphers_.find(name);
        return it == ciphers_.end() ? nullptr : it->second;
    }

    CipherCatalog(const CipherCatalog&) = delete;
    CipherCatalog& operator=(const CipherCatalog&) = delete;

    ~CipherCatalog() {
        for (auto& [name, cipher] : ciphers_) EVP_CIPHER_free(cipher);
        if (legacy_) OSSL_PROVIDER_unload(legacy_);
        if (default_) OSSL_PROVIDER_unload(default_);
        OSSL_LIB_CTX_free(libctx_);
    }

private:
    CipherCatalog() {
        // OpenSSL's own clean-up at exit is registered first, so it runs
        // after this object is gone.
        OpenSslInit::instance();
        libctx_ = OSSL_LIB_CTX_new();
        if (libctx_) {
            default_ = OSSL_PROVIDER_load(libctx_, "default");
            legacy_ = OSSL_PROVIDER_load(libctx_, "legacy");
        }
        auto fetch = [this](const char* name) {
            EVP_CIPHER* c = libctx_ ? EVP_CIPHER_fetch(libctx_, name, nullptr) : nullptr;
            if (c) ciphers_.emplace(name, c);
        };
        for (const KindNames& k : kNames)
            for (const char* n : k.names) fetch(n);
        for (const auto& row : kAesNames)
            for (const char* n : row) fetch(n);
        fetch(kDesxName);
        fetch(kNullName);
        // A full catalog holds 6 × 4 + 3 × 4 + 2 = 38 ciphers. Fewer means some fetch failed, so
        // its errors are saved, and find returns null for the missing names.
        if (ciphers_.size() != std::size(kNames) * 4 + 3 * 4 + 2) SslErrHandler::saveErrors();
    }

    OSSL_LIB_CTX* libctx_ = nullptr;
    OSSL_PROVIDER* default_ = nullptr;
    OSSL_PROVIDER* legacy_ = nullptr;
    std::map<std::string, EVP_CIPHER*, std::less<>> ciphers_;
};

// Example: namesFor(kKindDes3, 4) gives "DES-EDE3-OFB".
const char* namesFor(int kind, int mode) {
    for (const KindNames& k : kNames)
        if (k.kind == kind) return k.names[static_cast<std::size_t>(std::min(mode, 3))];
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- buffer

StreamCryptoBuffer::StreamCryptoBuffer(StreamCrypto& owner) : owner_(owner) {
    // Reserves room so that early appends need no reallocation; resetInput makes all of input_ the
    // put area.
    output_.reserve(kInputSize);
    resetInput();
}

StreamCryptoBuffer::~StreamCryptoBuffer() {
    // Either area may hold clear text.
    wipe(input_);
    wipe(output_);
}

void StreamCryptoBuffer::resetInput() { setp(input_.data(), input_.data() + input_.size()); }

// Keeps the unread part of the get area and appends `length` new bytes behind it.
void StreamCryptoBuffer::appendOutput(const uint8_t* data, std::size_t length) {
    std::size_t unread = 0;
    std::size_t offset = 0;
    if (eback()) {
        offset = static_cast<std::size_t>(gptr() - eback());
        unread = static_cast<std::size_t>(egptr() - gptr());
    }
    // Drop what was read before growing.
    if (offset > 16) {
        std::copy(output_.begin() + static_cast<std::ptrdiff_t>(offset),
                  output_.begin() + static_cast<std::ptrdiff_t>(offset + unread), output_.begin());
        wipe(output_.data() + unread, offset);
        output_.resize(unread);
        offset = 0;
    }
    if (output_.size() + length > output_.capacity()) {
        // Grow by hand so that the old area can be wiped.
        std::vector<char> bigger;
        // The new capacity is the old one plus `length` plus 512 spare bytes.
        bigger.reserve(output_.capacity() + length + 512);
        bigger.assign(output_.begin(), output_.end());
        wipe(output_);
        output_.swap(bigger);
    }
    output_.insert(output_.end(), reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + length);
    // Compaction or growth moves the data, so the get pointers are set again; the read position
    // keeps its offset.
    setg(output_.data(), output_.data() + offset, output_.data() + output_.size());
}

bool StreamCryptoBuffer::processInput() {
    StreamCrypto& s = owner_;
    // A failed stream state turns into kError, so nothing more is ciphered.
    if (s.rdstate() & (std::ios::failbit | std::ios::badbit)) s.state_ = StreamCrypto::kError;
    // After a finished message, the next write starts a fresh one by re-initialising the context.
    if (s.state_ == StreamCrypto::kDone && !s.initialise()) return false;
    if (s.state_ != StreamCrypto::kReady && s.state_ != StreamCrypto::kProcessing) return false;
    const std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
    if (pending == 0) return true;
    std::vector<uint8_t> out;
    const bool ok = s.update(pbase(), pending, out);
    // Clear input is wiped whether or not update succeeded.
    wipe(pbase(), pending);
    resetInput();
    if (!ok) return false;
    appendOutput(out.data(), out.size());
    wipe(out);
    return true;
}

StreamCryptoBuffer::int_type StreamCryptoBuffer::overflow(int_type c) {
    // The put area is full or a flush was asked for: the pending bytes are ciphered first, then
    // `c` goes into the emptied area.
    if (!processInput()) return traits_type::eof();
    // An eof argument only flushes; not_eof reports success.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

int StreamCryptoBuffer::sync() { return processInput() ? 0 : -1; }

// Flushes pending input, then adds the final block from finish.
int StreamCryptoBuffer::done() {
    if (sync() != 0) return -1;
    StreamCrypto& s = owner_;
    if (s.state_ != StreamCrypto::kReady && s.state_ != StreamCrypto::kProcessing) return -1;
    std::vector<uint8_t> out;
    if (!s.finish(out)) return -1;
    appendOutput(out.data(), out.size());
    wipe(out);
    return 0;
}

std::string StreamCryptoBuffer::takeOutput() {
    std::string result;
    // eback is null when nothing has been appended yet, and the result is then empty.
    if (eback()) result.assign(gptr(), egptr());
    wipe(output_);
    output_.clear();
    setg(nullptr, nullptr, nullptr);
    return result;
}

// ---------------------------------------------------------------- stream

StreamCrypto::StreamCrypto(int kind, std::span<const uint8_t> key, std::span<const uint8_t> iv, int mode, int encrypt,
                           bool padding)
    : std::iostream(nullptr),
      kind_(kind),
      mode_(mode),
      encrypt_(encrypt),
      padding_(padding),
      ctx_(EVP_CIPHER_CTX_new()),
      key_(key.begin(), key.end()),
      hasIv_(!iv.empty()),
      iv_(iv.begin(), iv.end()),
      buf_(*this) {
    // The base iostream was built without a buffer, so the own one is attached before anything
    // else.
    rdbuf(&buf_);
    // Blowfish in ECB takes short keys as 16 bytes, zero-padded.
    if (kind_ == kKindBlowfish && mode_ == kModeEcb && key_.size() < 16) key_.resize(16, 0);
    // On failure, fail has set the state and the context is never initialised.
    if (!selectCipher()) return;
    initialise();
}

StreamCrypto::~StreamCrypto() { wipe(key_); }

// Records the state and an optional message; kSslError also moves OpenSSL's error queue into
// SslErrHandler.
void StreamCrypto::fail(int state, const char* text) {
    state_ = state;
    if (text) errorText_ = text;
    if (state == kSslError) SslErrHandler::saveErrors();
}

bool StreamCrypto::selectCipher() {
    const CipherCatalog& catalog = CipherCatalog::instance();
    const std::size_t keyLen = key_.size();
    const bool modeOk = mode_ >= 0 && mode_ <= 4;
    const char* name = nullptr;
    switch (kind_) {
        case kKindDes:
        case kKindDes3:
        case kKindDes2: {
            if (!modeOk) {
                fail(kError, nullptr);
                return false;
            }
            // Single DES takes 8 bytes, three-key DES 24 and two-key DES 16.
            const std::size_t want = kind_ == kKindDes ? 8 : kind_ == kKindDes3 ? 24 : 16;
            if (keyLen != want) {
                fail(kError, kind_ == kKindDes    ? "bad key length, must be 8 bytes"
                             : kind_ == kKindDes3 ? "bad key length, must be 24 bytes (3 keys each 8 bytes)"
                                                  : "bad key length, must be 16 bytes (2 keys each 8 bytes)");
                return false;
            }
            name = namesFor(kind_, mode_);
            break;
        }
        case kKindIdea:
            fail(kError, "this version (of OpenSSL) is not compiled with support of IDEA cipher");
            return false;
        case kKindRc5:
            fail(kError, "this version (of OpenSSL) is not compiled with support of RC5 cipher");
            return false;
        case kKindRc2:
        case kKindBlowfish:
        case kKindCast5:
            if (!modeOk) {
                fail(kError, "bad value of cipherMode");
                return false;
            }
            if (kind_ == kKindRc2 && (keyLen < 5 || keyLen > 16)) {
                fail(kError, "bad key length, must be between 5 and 16 bytes");
                return false;
            }
            // Blowfish takes 8 to 56 bytes; the text keeps its old wording.
            if (kind_ == kKindBlowfish && (keyLen < 8 || keyLen > 56)) {
                fail(kError, "bad key length, must be between 16 and 56 bytes");
                return false;
            }
            if (kind_ == kKindCast5 && keyLen != 8) {
                fail(kError, "bad key length, must be 8 bytes");
                return false;
            }
            name = namesFor(kind_, mode_);
            break;
        case kKindDesx:
            // Only modes 1 and 4 are accepted, and both use DESX-CBC.
            if (mode_ != 1 && mode_ != 4) {
                fail(kError, "The DESX cipher can be used only in cbc mode");
                return false;
            }
            name = kDesxName;
            break;
        case kKindAes:
            if (!modeOk) {
                fail(kError, "bad value of cipherMode");
                return false;
            }
            if (keyLen != 16 && keyLen != 24 && keyLen != 32) {
                fail(kError, "bad key length, must be 16, 24 or 32  bytes");
                return false;
            }
            // Index (keyLen - 16) / 8 gives 0, 1 or 2. Example: a 24-byte key in mode 2 selects
            // "AES-192-CFB".
            name = kAesNames[(keyLen - 16) / 8][static_cast<std::size_t>(std::min(mode_, 3))];
            break;
        default: name = kNullName; break;
    }
    // A name missing from the catalog fails without a message.
    cipher_ = catalog.find(name);
    if (!cipher_) {
        fail(kError, nullptr);
        return false;
    }
    return true;
}

bool StreamCrypto::initialise() {
    // A context used before is reset, so a new message starts from a clean state.
    if (state_ != kIdle) {
        if (ctxInitialised_) EVP_CIPHER_CTX_reset(ctx_.get());
        ctxInitialised_ = false;
        state_ = kIdle;
    }
    // The vector is the caller's, else the fixed Blowfish CFB vector, else none. Working from
    // ivCopy_ leaves iv_ unchanged for later messages.
    if (hasIv_) {
        ivCopy_ = iv_;
    } else if (kind_ == kKindBlowfish && mode_ == kModeCfb) {
        ivCopy_.assign(kBlowfishCfbVector.begin(), kBlowfishCfbVector.end());
    } else {
        ivCopy_.clear();
    }
    // kReady is set before the checks; any failure below overwrites it.
    state_ = kReady;

    const std::size_t ivWanted = kind_ == kKindAes ? 16 : 8;
    // ECB takes no vector; other modes need exactly 16 bytes for AES and 8 for the rest. Example:
    // AES-CBC with an 8-byte vector fails.
    if (mode_ == kModeEcb ? !ivCopy_.empty() : ivCopy_.size() != ivWanted) {
        fail(kError, "Bad init vector length for this cipher and mode");
        return false;
    }
    if (key_.empty()) {
        fail(kError, "Bad key length. Key must be minimally 1 character long");
        return false;
    }
    if (!ctx_) {
        fail(kSslError, "Error EVP_CipherInit_ex(...)");
        return false;
    }
    // OpenSSL 3: pick the cipher, set the key length, then give the key, so
    // that variable-length ciphers take the whole key.
    if (EVP_CipherInit_ex2(ctx_.get(), cipher_, nullptr, nullptr, encrypt_, nullptr) != 1) {
        fail(kSslError, "Error EVP_CipherInit_ex(...)");
        return false;
    }
    ctxInitialised_ = true;
    const int keyLen = static_cast<int>(key_.size());
    // The NULL cipher has no NID and skips the key-length step.
    const bool nullCipher = EVP_CIPHER_get_nid(cipher_) == NID_undef;
    // The length is set only when the key differs from the cipher's default. Example: Blowfish
    // with a 20-byte key.
    if (!nullCipher && EVP_CIPHER_CTX_get_key_length(ctx_.get()) != keyLen) {
        if (EVP_CIPHER_CTX_set_key_length(ctx_.get(), keyLen) != 1) {
            fail(kSslError, "Error setting key length\n");
            return false;
        }
        if (kind_ == kKindRc2) {
            // RC2's effective key size follows the key, as it always has.
            unsigned bits = static_cast<unsigned>(keyLen) * 8;
            const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_RC2_KEYBITS, &bits),
                                         OSSL_PARAM_construct_end()};
            if (EVP_CIPHER_CTX_set_params(ctx_.get(), params) != 1) {
                fail(kSslError, "Error setting key length\n");
                return false;
            }
        }
    }
    // The second call passes no cipher and supplies the key and vector to the context prepared
    // above.
    if (EVP_CipherInit_ex2(ctx_.get(), nullptr, key_.data(), ivCopy_.empty() ? nullptr : ivCopy_.data(), encrypt_,
                           nullptr) != 1) {
        fail(kSslError, "Error EVP_CipherInit_ex(...)");
        return false;
    }
    // Without padding, the total input must be a whole number of blocks, or EVP_CipherFinal_ex
    // fails in finish.
    if (!padding_) EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
    return true;
}

bool StreamCrypto::update(const char* data, std::size_t length, std::vector<uint8_t>& out) {
    const std::size_t block = static_cast<std::size_t>(EVP_CIPHER_CTX_get_block_size(ctx_.get()));
    // EVP_CipherUpdate may write up to one block more than its input, so `out` is sized for that.
    out.resize(block + length + 1);
    std::size_t written = 0;
    while (length > 0) {
        // OpenSSL lengths are int, so larger input goes in pieces of at most INT_MAX bytes.
        const int piece = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
        int n = 0;
        if (EVP_CipherUpdate(ctx_.get(), out.data() + written, &n, reinterpret_cast<const uint8_t*>(data), piece) !=
            1) {
            fail(kSslError, "Error ciphering data");
            return false;
        }
        written += static_cast<std::size_t>(n);
        data += piece;
        length -= static_cast<std::size_t>(piece);
    }
    out.resize(written);
    state_ = kProcessing;
    return true;
}

bool StreamCrypto::finish(std::vector<uint8_t>& out) {
    // The final call writes at most one block.
    out.resize(static_cast<std::size_t>(EVP_CIPHER_CTX_get_block_size(ctx_.get())) + 1);
    int n = 0;
    if (EVP_CipherFinal_ex(ctx_.get(), out.data(), &n) != 1) {
        fail(kSslError, "Error final ciphering data");
        return false;
    }
    out.resize(static_cast<std::size_t>(n));
    // kDone makes the next processInput re-initialise for a new message.
    state_ = kDone;
    return true;
}

void StreamCrypto::done() {
    if (rdstate() & (std::ios::failbit | std::ios::badbit)) state_ = kError;
    // kError and kIdle mean there is no message to finish.
    if (state_ == kError || state_ == kIdle) return;
    if (buf_.done() != 0) fail(kError, "Error calling done() of rdbuf");
}

}  // namespace vantrel::crypto
