/*
 * Implements the Blowfish counter-mode data-channel cipher over the shared key, salt, send counter
 * and configured flag. configure checks the key record and draws a random send counter. encryptAt
 * pads the frame, writes the inner length into bytes 10-11, puts the salt-masked counter into the
 * body header and encrypts from byte 10. claimCounter moves the counter by the blocks such a frame
 * uses, and encrypt is encryptAt at the current counter followed by claimCounter. decrypt unmasks
 * the counter, decrypts into the frame from byte 10 and reads the length back.
 */
#include "vpncore/cipher_blowfish.h"

#include <openssl/rand.h>

#include <cstring>

#include "crypto/wipe.h"
#include "vpncore/cipher_config.h"
#include "vpncore/pxfcommon.h"

namespace vantrel::vpncore {
namespace {

// decrypt refuses any body whose first byte differs from this value.
constexpr uint8_t kCounterBlockLength = 8;  // body byte 0
constexpr std::size_t kBodyHeader = kCipherBodyHeader;
constexpr std::size_t kInnerOffset = kCipherInnerOffset;
constexpr std::size_t kMacBytes = 12;

}  // namespace

template <std::size_t KeyLength, std::size_t SaltLength>
CipherBlowfish<KeyLength, SaltLength>::~CipherBlowfish() {
    crypto::wipe(&key_, sizeof key_);
    crypto::wipe(salt_);
    crypto::wipe(counter_);
}

template <std::size_t KeyLength, std::size_t SaltLength>
bool CipherBlowfish<KeyLength, SaltLength>::configure(std::span<const uint8_t> record) {
    // Cleared first, so a rejected record also disables a cipher that was configured before.
    configured_ = false;
    // The record is [KeyLength][SaltLength][key][salt]; for <16, 8> that is exactly 26 bytes.
    if (record.size() != 2 + KeyLength + SaltLength || record[0] != KeyLength || record[1] != SaltLength) return false;
    // Each configure starts the send counter at a new random value.
    if (RAND_bytes(counter_.data(), static_cast<int>(counter_.size())) != 1) return false;
    std::memcpy(salt_.data(), record.data() + 2 + KeyLength, SaltLength);
    key_.set(record.subspan(2, KeyLength));
    configured_ = true;
    return true;
}

template <std::size_t KeyLength, std::size_t SaltLength>
bool CipherBlowfish<KeyLength, SaltLength>::encryptAt(const CtrBlock& counter, std::span<uint8_t> frame,
                                                      std::size_t frameLength, std::span<uint8_t> out,
                                                      std::size_t& outLength) const {
    // Callers hand at least an Ethernet header; anything shorter has no room
    // for the length field and would underflow it.
    if (!configured_ || frameLength < kMacBytes || frameLength > frame.size()) return false;
    // Pads so that the part from byte 10 is a whole number of blocks: for 60 bytes, (18 - 4) % 8 =
    // 6 and 66 - 10 = 56.
    const std::size_t padding = (18 - frameLength % 8) % 8;  // (10 - n) mod 8
    const std::size_t required = frameLength + padding;
    // The frame buffer is checked first: with the data path's buffers it is
    // the one that runs out.
    if (required > frame.size()) {
        pxfcommon::log("Unable to encrypt ethernet frame - no space for padding (required len = %d, buffer len = %d)",
                       static_cast<int>(required), static_cast<int>(frame.size()));
        return false;
    }
    // The body is the 9 header bytes plus required - 10 encrypted bytes, so required - 1 bytes (65
    // for 66).
    if (required - 1 > out.size()) {
        pxfcommon::log(
            "Unable to encrypt ethernet frame - output buffer too small (required len = %d, buffer len = %d)",
            static_cast<int>(required), static_cast<int>(out.size()));
        return false;
    }
    std::memset(frame.data() + frameLength, 0xFF, padding);
    // Stored big-endian over bytes 10-11, the last two source-MAC bytes.
    const std::size_t inner = frameLength - kMacBytes;
    frame[kInnerOffset] = static_cast<uint8_t>(inner >> 8);
    frame[kInnerOffset + 1] = static_cast<uint8_t>(inner);

    out[0] = kCounterBlockLength;
    for (std::size_t i = 0; i < SaltLength; ++i) out[1 + i] = counter[i] ^ salt_[i];
    // The transform gets a local copy, so the caller's block stays as it was.
    CtrBlock c = counter;
    blowfishCtr(key_, c, frame.subspan(kInnerOffset, required - kInnerOffset), out.subspan(kBodyHeader));
    outLength = required - 1;
    return true;
}

template <std::size_t KeyLength, std::size_t SaltLength>
CtrBlock CipherBlowfish<KeyLength, SaltLength>::claimCounter(std::size_t frameLength) {
    const CtrBlock start = counter_;
    // The transform takes (d - 10) / 8 + 1 steps for the padded length d.
    const std::size_t padded = frameLength + (18 - frameLength % 8) % 8;
    // For 60 bytes: padded 66, (66 - 10) / 8 + 1 = 8 steps; a padded length under 10 still takes
    // 1.
    const uint64_t steps = padded >= kInnerOffset ? (padded - kInnerOffset) / 8 + 1 : 1;
    uint64_t c;
    // Carries across all 8 bytes and wraps at 2^64.
    std::memcpy(&c, counter_.data(), 8);  // little-endian host, as in the transform
    c += steps;
    std::memcpy(counter_.data(), &c, 8);
    return start;
}

template <std::size_t KeyLength, std::size_t SaltLength>
bool CipherBlowfish<KeyLength, SaltLength>::encrypt(std::span<uint8_t> frame, std::size_t frameLength,
                                                    std::span<uint8_t> out, std::size_t& outLength) {
    // encryptAt reads counter_ before it moves; on failure the counter is unchanged.
    if (!encryptAt(counter_, frame, frameLength, out, outLength)) return false;
    claimCounter(frameLength);
    return true;
}

template <std::size_t KeyLength, std::size_t SaltLength>
bool CipherBlowfish<KeyLength, SaltLength>::decrypt(std::span<const uint8_t> body, std::span<uint8_t> frame,
                                                    std::size_t& frameLength) const {
    const std::size_t m = body.size();
    if (!configured_ || m < kBodyHeader + 2 || m >= frame.size() || body[0] != kCounterBlockLength) return false;
    CtrBlock c;
    for (std::size_t i = 0; i < SaltLength; ++i) c[i] = body[1 + i] ^ salt_[i];
    // Writes m - 9 bytes from frame byte 10 on, so the frame must hold m + 1 bytes, hence the m >=
    // frame.size() refusal above.
    blowfishCtr(key_, c, body.subspan(kBodyHeader), frame.subspan(kInnerOffset));
    const std::size_t inner = (std::size_t{frame[kInnerOffset]} << 8) | frame[kInnerOffset + 1];
    // A body holds at least inner + 11 bytes (9 header, 2 length, inner), so a larger length field
    // is rejected.
    if (m < inner + 11) return false;
    frameLength = inner + kMacBytes;
    return true;
}

// The only instantiation; other parameter pairs do not link.
template class CipherBlowfish<16, 8>;

}  // namespace vantrel::vpncore
