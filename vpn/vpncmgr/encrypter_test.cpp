#include "vpncmgr/encrypter.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/registry.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::vpncmgr {
namespace {

// An installation's registry under a test root.
class EncrypterTest : public ::testing::Test {
protected:
    utils::testing::TempFolder root_;
    platform::FileRegistry registry_{root_ / "etc/vantrel/registry"};
};

TEST_F(EncrypterTest, RoundTrips) {
    const Encrypter encrypter(registry_);
    // Each holds a character that hex never does, so the clear text cannot
    // appear in the stored value by chance.
    constexpr const char* kTexts[] = {"x",
                                      "secret",
                                      "Tr0ub4dor&3 pässword",
                                      "exactly-16-bytes",
                                      "'quotes' and \"more\" <xml> &amp;",
                                      "long: 0123456789012345678901234567890123456789"};
    for (const char* text : kTexts) {
        SCOPED_TRACE(text);
        const std::string stored = encrypter.encrypt(text);
        EXPECT_TRUE(stored.starts_with("D3S:")) << stored;
        EXPECT_EQ(stored.find(text), std::string::npos) << "never in the clear";
        EXPECT_EQ(encrypter.decrypt(stored), text);
        EXPECT_NE(encrypter.encrypt(text), stored) << "a fresh random prefix each time";
    }
}

TEST_F(EncrypterTest, ClearTagAndEmptyTexts) {
    const Encrypter encrypter(registry_);
    const std::string stored = encrypter.encrypt("NUL:secret");
    EXPECT_TRUE(stored.starts_with("D3S:"));
    EXPECT_EQ(encrypter.decrypt(stored), "secret") << "the tag is not part of the password";
    EXPECT_EQ(encrypter.decrypt(""), "");
    EXPECT_EQ(encrypter.decrypt(encrypter.encrypt("")), "");
}

// Values as another installation wrote them, computed apart from this code:
// the scramble text's characters c[0..22] reordered to k[i] = c[7i mod 23],
// k[23] = 0, each byte's low seven bits with odd parity, then
//   printf '<10 hex><password>' | openssl enc -des-ede3 -K <key> -nosalt | xxd -p
TEST_F(EncrypterTest, ReadsValuesWrittenByAnotherInstallation) {
    struct Case {
        const char* name;
        const char* scrambleText;  // null: the default setting
        const char* stored;
        const char* clear;
    };
    constexpr Case kCases[] = {
        // Key ec70efb970df3864f2a8ef70f229e5f732df73b361e56480.
        {"default text", nullptr, "D3S:2f412a8b282289e661fc6e69bd0d15d006c61aa1a61153e52e935e652263c311",
         "Tr0ub4dor&3 pässword"},
        {"upper-case hex", nullptr, "D3S:2F412A8B282289E661FC6E69BD0D15D006C61AA1A61153E52E935E652263C311",
         "Tr0ub4dor&3 pässword"},
        {"empty password", nullptr, "D3S:9bad37c8119d0c06662f4d7f7f54d728", ""},
        // Key d3f2f43473e5b0e562f4e961e532e3dfb0dfecdff46df880.
        {"site text", "Site_scramble_text_0042", "D3S:0e9607318541e40bf3c2e13ac66e03724d8c8fcb723fc345", "site secret"},
        {"clear value", nullptr, "NUL:plain", "plain"},
        {"short text", nullptr, "abc", "abc"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        utils::testing::TempFolder root;
        platform::FileRegistry registry(root / "registry");
        if (c.scrambleText) {
            ASSERT_TRUE(registry.writeString("SOFTWARE\\Vantrel\\tvxgui", "ScrambleText", c.scrambleText));
        }
        EXPECT_EQ(Encrypter(registry).decrypt(c.stored), c.clear);
    }
}

TEST_F(EncrypterTest, WrongScrambleTextOrBrokenValueNeverYieldsThePassword) {
    ASSERT_TRUE(registry_.writeString("SOFTWARE\\Vantrel\\tvxgui", "ScrambleText", "Site_scramble_text_0042"));
    const Encrypter other(registry_);
    const char* kDefaultWritten = "D3S:2f412a8b282289e661fc6e69bd0d15d006c61aa1a61153e52e935e652263c311";
    EXPECT_NE(other.decrypt(kDefaultWritten), "Tr0ub4dor&3 pässword");
    // A one-way value or one the decoder cannot reverse comes back as stored.
    EXPECT_EQ(other.decrypt("SHA:0011223344556677aabbccddeeff00112233445566778899aabbccdd"),
              "SHA:0011223344556677aabbccddeeff00112233445566778899aabbccdd");
    EXPECT_EQ(other.decrypt("D3S:zz"), "D3S:zz");
}

}  // namespace
}  // namespace vantrel::vpncmgr
