#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "libvpn/cipher.h"

namespace vantrel::vpn {

// A Blowfish key and counter salt for one packet-core cipher slot, as the
// record [key length][salt length][key][salt] (vpncore::CipherConfig when
// generated). Key and salt are wiped when replaced or destroyed. Log lines go
// to the "vpnCipher" entries of the callback table as "BLF[serial/slot]".
class CipherBlowfish final : public Cipher {
public:
    // `slot`: the packet-core cipher slot (0 or 1) this key is meant for.
    explicit CipherBlowfish(uint8_t slot);
    ~CipherBlowfish() override;

    int algorithmId() const override { return 0; }
    int generate() override;
    // 148 below 2 bytes, 150 when the length disagrees with the record's own
    // lengths, 151 for a salt that is not 8 bytes.
    int parseConfig(std::span<const uint8_t> config) override;
    int buildConfig(uint8_t* out, std::size_t& length) override;

    // Only log; the session makes the packet-core calls itself.
    int setAsPrimary();
    int addAsPrimary();
    int addAsSecondary();

    uint8_t slot() const;
    uint32_t serial() const { return serial_; }

private:
    // Replaces key and salt with zeroed storage of these sizes;
    // VPNERR_OUT_OF_MEMORY (215) when that fails. Called with the write lock held.
    int allocate(std::size_t keyLength, std::size_t saltLength);
    void wipe();

    const uint32_t serial_;
    const uint8_t slot_;
    std::vector<uint8_t> key_;   // guarded by mu_
    std::vector<uint8_t> salt_;  // guarded by mu_
};

}  // namespace vantrel::vpn
