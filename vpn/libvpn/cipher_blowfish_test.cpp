/*
 * Checks CipherBlowfish's record sizing, its round trip through parse and build, and its
 * acceptance by the packet core's data cipher. Log lines from the "vpnCipher" entry are captured
 * into the fixture's lines_.
 */
#include "libvpn/cipher_blowfish.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "libvpn/callbacks.h"
#include "vpncore/cipher_blowfish.h"
#include "vpncore/cipher_config.h"

namespace vantrel::vpn {
namespace {

// The log callback is registered with a null context, so this global points it at the current
// fixture's lines_. The pointer is set only between SetUp and TearDown.
std::vector<std::string>* gLines = nullptr;

void collect(void*, const char* format, va_list args) {
    char line[512];
    // Lines longer than 511 characters are cut to fit the buffer.
    std::vsnprintf(line, sizeof line, format, args);
    if (gLines) gLines->push_back(line);
}

class CipherBlowfishTest : public ::testing::Test {
protected:
    void SetUp() override {
        gLines = &lines_;
        libVpnCallbacks().setLog(LibVpnCallbacks::kVpnCipher, collect, nullptr);
    }
    void TearDown() override {
        libVpnCallbacks().setLog(LibVpnCallbacks::kVpnCipher, nullptr, nullptr);
        gLines = nullptr;
    }
    bool logged(const std::string& text) const {
        for (const std::string& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines_;
};

TEST_F(CipherBlowfishTest, BuildAsksForTheSizeThenWritesTheRecord) {
    CipherBlowfish cipher(1);
    ASSERT_EQ(cipher.generate(), 0);
    std::size_t length = 0;
    // A null buffer yields 194 (buffer too small) together with the needed size, 26 = 16 + 8 + 2.
    EXPECT_EQ(cipher.buildConfig(nullptr, length), 194);
    EXPECT_EQ(length, 26u);

    std::array<uint8_t, 26> record{};
    // One byte short is still refused with 194, even though a buffer is given.
    length = 25;
    EXPECT_EQ(cipher.buildConfig(record.data(), length), 194);
    length = record.size();
    ASSERT_EQ(cipher.buildConfig(record.data(), length), 0);
    EXPECT_EQ(length, 26u);
    EXPECT_EQ(record[0], 16);
    EXPECT_EQ(record[1], 8);

    // The packet core takes the record as it is, and a second generated key
    // differs from the first.
    vpncore::DataCipher core;
    // The packet core's configure must accept the 26-byte record exactly as buildConfig wrote it.
    EXPECT_TRUE(core.configure(record));
    CipherBlowfish other(0);
    ASSERT_EQ(other.generate(), 0);
    std::array<uint8_t, 26> otherRecord{};
    ASSERT_EQ(other.buildConfig(otherRecord.data(), length), 0);
    EXPECT_NE(record, otherRecord);
    // Serials are consecutive here because no other cipher is constructed between the two on this
    // thread.
    EXPECT_EQ(other.serial(), cipher.serial() + 1);
    EXPECT_EQ(cipher.slot(), 1);
    EXPECT_TRUE(logged("BLF[" + std::to_string(cipher.serial()) + "/1]: blowfish parameters generated"));
}

TEST_F(CipherBlowfishTest, ParseChecksTheRecordStructure) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int result;
    };
    std::vector<uint8_t> good = {16, 8};
    for (int i = 0; i < 24; ++i) good.push_back(static_cast<uint8_t>(i));
    // {16, 16} followed by 32 bytes is 34 bytes, so it passes the structure check. Only the rule
    // that the salt must be 8 bytes refuses it, with 151.
    std::vector<uint8_t> wideSalt = {16, 16};
    wideSalt.resize(34, 0xAA);
    // Dropping the last byte of the 26-byte record leaves 25, which disagrees with 16 + 8 + 2 and
    // gives 150.
    std::vector<uint8_t> shortOne(good.begin(), good.end() - 1);
    const Case kCases[] = {
        {"good", good, 0},  {"salt of 16", wideSalt, 151}, {"one byte short", shortOne, 150}, {"one byte", {16}, 148},
        {"empty", {}, 148},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        CipherBlowfish cipher(0);
        EXPECT_EQ(cipher.parseConfig(c.bytes), c.result);
        if (c.result != 0) continue;
        std::array<uint8_t, 26> back{};
        std::size_t length = back.size();
        ASSERT_EQ(cipher.buildConfig(back.data(), length), 0);
        // Only the good case reaches this point; building its record again must give back the same
        // 26 bytes.
        EXPECT_TRUE(std::equal(back.begin(), back.end(), c.bytes.begin()));
    }
    EXPECT_TRUE(logged("incoming config message with incorrect structure (16/8/25)"));
}

}  // namespace
}  // namespace vantrel::vpn
