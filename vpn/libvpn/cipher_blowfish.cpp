/*
 * Holds one Blowfish key and counter salt under the base class's mutex, and converts them to and
 * from the record [key length][salt length][key][salt]. generate fills new random key and salt of
 * the CipherConfig sizes. parseConfig takes key and salt from a received record once its structure
 * checks out. buildConfig writes them back into that record form. generate and parseConfig replace
 * the storage through allocate, which wipes the old bytes first. Each instance gets a process-wide
 * serial which, together with its slot, prefixes its log lines; the primary and secondary calls
 * only log.
 */
#include "libvpn/cipher_blowfish.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <new>

#include "crypto/wipe.h"
#include "libvpn/callbacks.h"
#include "libvpn/status_codes.h"
#include "utils/assert_held.h"
#include "vpncore/cipher_config.h"

namespace vantrel::vpn {
namespace {

// parseConfig's refusals; the tunnel reports them with these codes.
constexpr int kConfigTooShort = 148;
constexpr int kConfigStructure = 150;
constexpr int kConfigSaltLength = 151;

// Hands out 0, 1, 2, … across all instances. fetch_add is atomic, so two constructors running at
// once still get different serials.
uint32_t nextCipherSerial() {
    static std::atomic<uint32_t> next{0};
    return next.fetch_add(1);
}

}  // namespace

// Prefixes every line with "BLF[serial/slot]: ". __VA_OPT__ drops the comma when there are no
// arguments, so BLF_LOG("text") also compiles.
#define BLF_LOG(format, ...)                                                                             \
    libVpnCallbacks().log(LibVpnCallbacks::kVpnCipher, "BLF[%d/%d]: " format, static_cast<int>(serial_), \
                          static_cast<int>(slot_) __VA_OPT__(, ) __VA_ARGS__)

CipherBlowfish::CipherBlowfish(uint8_t slot) : serial_(nextCipherSerial()), slot_(slot) {}

CipherBlowfish::~CipherBlowfish() { wipe(); }

// Overwrites before clearing, so no key bytes remain in storage that is given up or reused. It
// takes no lock itself: the destructor has no other users, and allocate's callers hold the write
// lock.
void CipherBlowfish::wipe() {
    crypto::wipe(key_);
    crypto::wipe(salt_);
    key_.clear();
    salt_.clear();
}

int CipherBlowfish::allocate(std::size_t keyLength, std::size_t saltLength) {
    utils::assertHeld(mu_);
    // The old key is wiped before the new allocation, so a failed allocation leaves no old key
    // behind.
    wipe();
    try {
        // Resizing an empty vector fills it with zero bytes, which generate and parseConfig then
        // overwrite.
        key_.resize(keyLength);
    } catch (const std::bad_alloc&) {
        libVpnCallbacks().error(LibVpnCallbacks::kVpnCipher, VPNERR_OUT_OF_MEMORY, 0,
                                "BLF[%d]: unable to allocate memory for blowfish key (%d bytes)",
                                static_cast<int>(serial_), static_cast<int>(keyLength));
        return VPNERR_OUT_OF_MEMORY;
    }
    try {
        salt_.resize(saltLength);
    } catch (const std::bad_alloc&) {
        // If the salt cannot be allocated, the key is wiped again, so key and salt are never left
        // as a mismatched pair.
        wipe();
        libVpnCallbacks().error(LibVpnCallbacks::kVpnCipher, VPNERR_OUT_OF_MEMORY, 0,
                                "BLF[%d]: unable to allocate memory for blowfish counter salt (%d bytes)",
                                static_cast<int>(serial_), static_cast<int>(saltLength));
        return VPNERR_OUT_OF_MEMORY;
    }
    BLF_LOG("allocated memory for blowfish cipher configuration.");
    return VPNERR_SUCCESS;
}

int CipherBlowfish::generate() {
    mu_.writeLock();
    cell::MutexGuard guard(&mu_);
    BLF_LOG("generating blowfish parameters");
    // allocate returns nonzero only for VPNERR_OUT_OF_MEMORY, and that status is passed on
    // unchanged.
    if (const int rc = allocate(vpncore::CipherConfig::kKeyLength, vpncore::CipherConfig::kSaltLength)) return rc;
    // RAND_bytes returns 1 on success. On failure both buffers end up empty, so a later
    // buildConfig yields only the two zero length bytes.
    if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1 ||
        RAND_bytes(salt_.data(), static_cast<int>(salt_.size())) != 1) {
        // A key that is not random must never reach the wire.
        wipe();
        libVpnCallbacks().error(LibVpnCallbacks::kVpnCipher, VPNERR_UNKNOWN, 0,
                                "BLF[%d/%d]: unable to randomize blowfish parameters", static_cast<int>(serial_),
                                static_cast<int>(slot_));
        return VPNERR_UNKNOWN;
    }
    BLF_LOG("blowfish parameters randomized");
    BLF_LOG("blowfish parameters generated");
    return VPNERR_SUCCESS;
}

int CipherBlowfish::parseConfig(std::span<const uint8_t> config) {
    mu_.writeLock();
    cell::MutexGuard guard(&mu_);
    BLF_LOG("processing incoming config message");
    // Length checks, for example: {16, 8} followed by 24 bytes is 26 = 16 + 8 + 2 and is taken;
    // the same record one byte short (25) returns 150 and logs "(16/8/25)".
    if (config.size() < 2) {
        BLF_LOG("incoming config message too short");
        return kConfigTooShort;
    }
    // Each length is a single byte, so neither exceeds 255 and the sum in the next check cannot
    // overflow.
    const std::size_t keyLength = config[0];
    const std::size_t saltLength = config[1];
    if (config.size() != keyLength + saltLength + 2) {
        BLF_LOG("incoming config message with incorrect structure (%d/%d/%d)", static_cast<int>(keyLength),
                static_cast<int>(saltLength), static_cast<int>(config.size()));
        return kConfigStructure;
    }
    // A salt of the wrong length is refused without a log line, and before allocate, so the
    // current key stays untouched.
    if (saltLength != vpncore::CipherConfig::kSaltLength) return kConfigSaltLength;
    if (const int rc = allocate(keyLength, saltLength)) return rc;
    // The key starts right after the two length bytes, and the salt follows the key.
    std::memcpy(key_.data(), config.data() + 2, keyLength);
    std::memcpy(salt_.data(), config.data() + 2 + keyLength, saltLength);
    BLF_LOG("configured from message");
    return VPNERR_SUCCESS;
}

// Callers first call with out null (or a short length) to learn the size, then again with a buffer
// of that size. For a generated key this is 16 + 8 + 2 = 26.
int CipherBlowfish::buildConfig(uint8_t* out, std::size_t& length) {
    mu_.readLock();
    cell::MutexGuard guard(&mu_);
    BLF_LOG("generating config message");
    const std::size_t needed = key_.size() + salt_.size() + 2;
    if (!out || length < needed) {
        length = needed;
        return VPNERR_BUFFER_TOO_SMALL;
    }
    out[0] = static_cast<uint8_t>(key_.size());
    out[1] = static_cast<uint8_t>(salt_.size());
    // The copies are skipped when a vector is empty. Before any generate or parse, the record is
    // just [0][0].
    if (!key_.empty()) std::memcpy(out + 2, key_.data(), key_.size());
    if (!salt_.empty()) std::memcpy(out + 2 + key_.size(), salt_.data(), salt_.size());
    return VPNERR_SUCCESS;
}

// These three return VPNERR_SUCCESS in every case and change no key state.
int CipherBlowfish::setAsPrimary() {
    BLF_LOG("setAsPrimary()");
    return VPNERR_SUCCESS;
}

int CipherBlowfish::addAsPrimary() {
    BLF_LOG("addAsPrimary()");
    return VPNERR_SUCCESS;
}

int CipherBlowfish::addAsSecondary() {
    BLF_LOG("addAsSecondary()");
    return VPNERR_SUCCESS;
}

uint8_t CipherBlowfish::slot() const {
    mu_.readLock();
    cell::MutexGuard guard(&mu_);
    return slot_;
}

#undef BLF_LOG

}  // namespace vantrel::vpn
