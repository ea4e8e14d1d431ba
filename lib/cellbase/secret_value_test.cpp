/*
 * Tests the secret value codec against byte-exact expectations: scramble key derivation, encoding
 * to and decoding from fixed vectors, the read-only and one-way forms, method choice in the
 * encoder, round trips, the password-method setting and reading the scramble text from a registry.
 * The encode and decode helpers wrap the library calls, so each case is a plain string comparison.
 * A replayed random source makes the random parts, the "D3S" prefix and the "SHA" salt, repeat
 * from call to call. That is why fixed vectors can hold "D3S" and "SHA" results; tests that need
 * fresh randomness call the overload without a source.
 */
#include "cellbase/secret_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cellbase/scramble_setting.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::cellbase {
namespace {

// Replays the bytes 00..0f (whose MD5 starts "1ac1ef01e9"), or nothing.
class FixedRandom : public utils::RandomSource {
public:
    explicit FixedRandom(bool works = true) : works_(works) {}
    // Each call returns the same 16 bytes, so every encoding that draws from this source gets the
    // same random part.
    std::string nextBytes() override {
        if (!works_) return {};
        std::string s;
        for (int i = 0; i < 16; ++i) s.push_back(static_cast<char>(i));
        return s;
    }

private:
    bool works_;
};

// Reads two digits at a time while two remain, so a trailing odd digit is dropped.
std::vector<uint8_t> unhex(std::string_view hex) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The scramble key of the default scramble text, written out by hand from
// the documented byte order, so that a change of that order shows here.
const std::vector<uint8_t> kDefaultKey = unhex("6c706f39705f386472286f7072296577325f733361656400");
// An empty span: deriveCipherKey returns the all-zero cipher key for it.
const std::vector<uint8_t> kNoKey;

std::string encode(std::string_view method, std::span<const uint8_t> key, std::string_view oldValue,
                   std::string_view newValue, bool* ok = nullptr) {
    // A fresh source per call, so a vector's random part matches whichever case asks first.
    FixedRandom random;
    std::string out;
    const bool result = cellbase_encode_secret(out, method, key, oldValue, newValue, random);
    if (ok) *ok = result;
    // "<failed>" stands for a false result, so failure cases compare like any other output.
    return result ? out : "<failed>";
}

std::string decode(std::string_view value, std::span<const uint8_t> key, bool* reversible = nullptr) {
    bool flag = false;
    std::string out;
    // Decoding reports failure only through the reversible flag; the call itself returns true in
    // every case.
    EXPECT_TRUE(cellbase_decode_secret(value, flag, out, key));
    if (reversible) *reversible = flag;
    return out;
}

TEST(ScrambleKey, DefaultTextKeyAndCipherKey) {
    const ScrambleKey key = scrambleKeyFromText(kDefaultScrambleText);
    EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.end()), kDefaultKey);
    // Odd parity per byte; the always-zero byte becomes 0x80.
    const ScrambleKey cipher = deriveCipherKey(key);
    EXPECT_EQ(std::vector<uint8_t>(cipher.begin(), cipher.end()),
              unhex("ec70efb970df3864f2a8ef70f229e5f732df73b361e56480"));
}

TEST(ScrambleKey, FirstByteIsNeverTheZeroPosition) {
    // Whatever the text, its first character leads the key, so a set text
    // never yields the all-zero cipher key.
    for (std::string text : {"a", "load_peppers_word(3829)", "123456789012345678901234", "x_y_z"}) {
        SCOPED_TRACE(text);
        const ScrambleKey key = scrambleKeyFromText(text);
        // (7 * 0) mod 23 is 0, so key[0] is always the text's first character.
        EXPECT_EQ(key[0], static_cast<uint8_t>(text[0]));
        // The loop fills only k[0..22]; k[23] is set to zero whatever the text.
        EXPECT_EQ(key[23], 0);
        // A non-zero first byte means deriveCipherKey takes the parity path rather than the
        // all-zero branch.
        EXPECT_NE(deriveCipherKey(key), ScrambleKey{});
    }
    EXPECT_EQ(scrambleKeyFromText(""), ScrambleKey{});
    EXPECT_EQ(deriveCipherKey(kNoKey), ScrambleKey{});
    // The 24th character has no effect; the 23rd has.
    EXPECT_EQ(scrambleKeyFromText("abcdefghijklmnopqrstuvwX"), scrambleKeyFromText("abcdefghijklmnopqrstuvwY"));
    // c[22] is read by k[13]: 7 * 13 = 91, and 91 mod 23 = 22.
    EXPECT_NE(scrambleKeyFromText("abcdefghijklmnopqrstuvX"), scrambleKeyFromText("abcdefghijklmnopqrstuvY"));
}

// Values computed apart from this code from the format's description with
// `openssl enc -des-ede3 -K <cipher key>` (prefix "1ac1ef01e9" + text) and
// `openssl enc -des-ecb -K <first 8 bytes> -nopad` over the 32-byte block.
struct Vector {
    const char* name;
    // True to encode with an empty key span, which gives the all-zero cipher key.
    bool zeroKey;
    const char* text;
    const char* value;
};
const Vector kVectors[] = {
    {"d3s empty", false, "", "D3S:d976b51ca6b030045cf4fcf4e43ec7a3"},
    {"d3s 1", false, "s", "D3S:d976b51ca6b030042375a483cc66bfed"},
    {"d3s 3", false, "abc", "D3S:d976b51ca6b030047f70ab03c44d6a43"},
    {"d3s 6", false, "secret", "D3S:d976b51ca6b03004ac61f7330a397e2d3f0a68385978cacc"},
    {"d3s 24", false, "xxxxxxxxxxxxxxxxxxxxxxxx",
     "D3S:d976b51ca6b030046d59480bc59c1c657f961f3f4470b4a17f961f3f4470b4a1d4db713b3879f67a"},
    {"d3s 31", false, "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy",
     "D3S:d976b51ca6b030048c05dab03da667f82d3285e700469c772d3285e700469c772d3285e700469c77bacb68058612aeaf"},
    {"d3s zero key", true, "secret", "D3S:4d89ea86d1069485221ad2848ca6e7707e422822773666c0"},
    {"d3s zero key empty", true, "", "D3S:4d89ea86d106948559374bc432b121a6"},
    {"de3 empty", false, "", "DE3:83c851ed4ae8f87ed669d0bd29db9fadeb8ef5f8f4acdd4815bea9abbe576431"},
    {"de3 1", false, "s", "DE3:8aaec2f65037d2fd2b2dbcede294500fef97dd8db54e41e86acc07321d0dde6f"},
    {"de3 3", false, "abc", "DE3:e6af799746c09f86755e5df444cbe859c5f49d99714620822a0b5dca0423f854"},
    {"de3 6", false, "secret", "DE3:3a241ee732559c06586307351c4f3a104e9250f17ba384b847da70ffc23cd2d8"},
    {"de3 24", false, "xxxxxxxxxxxxxxxxxxxxxxxx",
     "DE3:91caf2979e217b3f91caf2979e217b3f91caf2979e217b3fe1babd79d0eecc05"},
    {"de3 31", false, "0123456789abcdefghijklmnopqrstu",
     "DE3:1a0ce199961bb99845dbaedb3feaa781b2a726ae1657b39145a2c32a9b9abeb6"},
    {"de3 zero key", true, "secret", "DE3:8b9952e9b8d61622db86c8b6fdcbd5244316b1d90e3901649cbc4bacd4c98ee4"},
    {"de3 zero key 31", true, "0123456789abcdefghijklmnopqrstu",
     "DE3:a068dbeab73d140b56541eb3c7625177c2c16d7d53ff61828f97a7d0633b31da"},
};

TEST(SecretValue, EncodesToIndependentVectors) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.name);
        // The vector's own key: an empty span for the zero-key cases, else the default scramble
        // key.
        const std::span<const uint8_t> key = v.zeroKey ? std::span<const uint8_t>() : kDefaultKey;
        // With an empty old value the encoder's target is this method, so the vector's tag decides
        // the cipher.
        const std::string method(std::string_view(v.value).substr(0, 3));
        // The "NUL" new value decodes to the clear text, which is then enciphered under the target
        // method.
        EXPECT_EQ(encode(method, key, "", std::string("NUL:") + v.text), v.value);
    }
}

TEST(SecretValue, DecodesIndependentVectors) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.name);
        const std::span<const uint8_t> key = v.zeroKey ? std::span<const uint8_t>() : kDefaultKey;
        bool reversible = false;
        EXPECT_EQ(decode(v.value, key, &reversible), std::string("NUL:") + v.text);
        EXPECT_TRUE(reversible);
        // Hex digits of either case.
        std::string upper = v.value;
        // Starts after "TAG:" so only the hex payload changes case and the tag still matches.
        for (std::size_t i = 4; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
        EXPECT_EQ(decode(upper, key), std::string("NUL:") + v.text);
    }
}

TEST(SecretValue, LongDe3TextsDecodeWhole) {
    // A text of 31 characters fills the block; longer ones are cut to 31.
    EXPECT_EQ(decode("DE3:1a0ce199961bb99845dbaedb3feaa781b2a726ae1657b39145a2c32a9b9abeb6", kDefaultKey),
              "NUL:0123456789abcdefghijklmnopqrstu");
    // A 36-character text gives the same block as its first 31 characters, because de3Block copies
    // at most 31 before the zero byte.
    EXPECT_EQ(encode("DE3", kDefaultKey, "", "NUL:0123456789abcdefghijklmnopqrstuvwxyz"),
              "DE3:1a0ce199961bb99845dbaedb3feaa781b2a726ae1657b39145a2c32a9b9abeb6");
    // "DES" reads as "DE3".
    EXPECT_EQ(decode("DES:1a0ce199961bb99845dbaedb3feaa781b2a726ae1657b39145a2c32a9b9abeb6", kDefaultKey),
              "NUL:0123456789abcdefghijklmnopqrstu");
}

TEST(SecretValue, ReadOnlyAndOneWayForms) {
    struct Case {
        const char* value;
        const char* out;
        bool reversible;
    };
    constexpr Case kCases[] = {
        {"abc", "NUL:abc", true},
        {"", "NUL:", true},
        {"plain text", "NUL:plain text", true},
        {"NUL:x:y", "NUL:x:y", true},
        {"XOR:293f39283f2e", "NUL:secret", true},
        {"SHA:0001020304050607"
         "0de5ccf5d02346c30378e1ffb869da63747f712c",
         "SHA:0001020304050607"
         "0de5ccf5d02346c30378e1ffb869da63747f712c",
         false},
        {"SHA.DE3:abcd", "SHA:abcd", false},
        {"MD5:900150983cd24fb0d6963f7d28e17f72", "MD5:900150983cd24fb0d6963f7d28e17f72", false},
        {"ZZZ:whatever", "ZZZ:whatever", false},
        {"D3S:", "NUL:", true},
        // Not a whole block, and a block that fails the padding check.
        {"D3S:d976b5", "D3S:d976b5", false},
        {"D3S:00000000000000000000000000000000", "D3S:00000000000000000000000000000000", false},
        {"DE3:1a0ce1", "DE3:1a0ce1", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value);
        // Starts opposite to the expected flag, so the check shows that decode really wrote it.
        bool reversible = !c.reversible;
        EXPECT_EQ(decode(c.value, kDefaultKey, &reversible), c.out);
        EXPECT_EQ(reversible, c.reversible);
    }
}

TEST(SecretValue, RoundTripsAcrossMethodsAndLengths) {
    const std::size_t lengths[] = {0, 1, 3, 24, 31, 255};
    // A requested "NUL" is stored as "DE3": passwords never go out in the clear.
    for (const char* requested : {"D3S", "DE3", "NUL", "SHA"}) {
        // The encoder turns a "NUL" or "XOR" target into "DE3", so the stored tag differs from the
        // one requested.
        const char* method = std::string_view(requested) == "NUL" ? "DE3" : requested;
        for (std::size_t length : lengths) {
            SCOPED_TRACE(testing::Message() << requested << " " << length);
            std::string text;
            // Printable characters from ' ' to '~' (13 and 95 are coprime, so they cycle through
            // all 95); no zero byte, which cText would take as the end. For example i = 1 gives
            // '-'.
            for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(' ' + (i * 13) % 95));
            std::string out;
            // The empty old value leaves the requested method as the target.
            ASSERT_TRUE(cellbase_encode_secret(out, requested, kDefaultKey, "", "NUL:" + text));
            EXPECT_EQ(out.substr(0, 4), std::string(method) + ":");
            bool reversible = false;
            const std::string back = decode(out, kDefaultKey, &reversible);
            if (std::string_view(method) == "SHA") {
                EXPECT_FALSE(reversible);
                // The 4-character tag plus a 56-character hash payload.
                EXPECT_EQ(out.size(), 60u);
                EXPECT_EQ(back, out);
            } else if (std::string_view(method) == "DE3") {
                EXPECT_TRUE(reversible);
                // Texts longer than 31 characters come back cut to 31; 0, 1, 3 and 24 come back
                // whole.
                EXPECT_EQ(back, "NUL:" + text.substr(0, 31));
                // One 32-byte block in hex is 64 characters, whatever the text length.
                EXPECT_EQ(out.size(), 4u + 64u);
            } else {
                EXPECT_TRUE(reversible);
                EXPECT_EQ(back, "NUL:" + text);
                if (std::string_view(method) == "D3S") {
                    // Ten prefix characters plus the text, padded up to the next multiple of 8
                    // with a full extra block when already aligned, then doubled by hex. Length 0:
                    // 10 / 8 + 1 = 2 blocks, 16 bytes, 32 hex digits, 36 in all.
                    EXPECT_EQ(out.size(), 4 + 16 * ((10 + length) / 8 + 1));
                }
            }
            // Another scramble key does not reveal a reversible value.
            if (std::string_view(method) == "D3S" || std::string_view(method) == "DE3") {
                const ScrambleKey other = scrambleKeyFromText("another installation");
                // Under the wrong key the value either fails to decipher and comes back as stored,
                // or deciphers to other bytes; neither equals the clear text.
                EXPECT_NE(decode(out, other), "NUL:" + text);
            }
        }
    }
}

TEST(SecretValue, TwoD3sEncodingsDifferButDecodeAlike) {
    std::string a, b;
    // The overload without a source draws the prefix from the process's random source, so two
    // calls get different prefixes.
    ASSERT_TRUE(cellbase_encode_secret(a, "D3S", kDefaultKey, "", "NUL:secret"));
    ASSERT_TRUE(cellbase_encode_secret(b, "D3S", kDefaultKey, "", "NUL:secret"));
    EXPECT_NE(a, b);
    EXPECT_EQ(decode(a, kDefaultKey), "NUL:secret");
    EXPECT_EQ(decode(b, kDefaultKey), "NUL:secret");
}

TEST(SecretValue, EncoderChoosesTheMethod) {
    const std::string d3sSecret = "D3S:d976b51ca6b03004ac61f7330a397e2d3f0a68385978cacc";
    const std::string de3Secret = "DE3:3a241ee732559c06586307351c4f3a104e9250f17ba384b847da70ffc23cd2d8";
    struct Case {
        const char* name;
        const char* method;
        std::string oldValue;
        std::string newValue;
        std::string out;  // "<failed>" for false
    };
    const Case cases[] = {
        {"empty new value", "D3S", de3Secret, "", ""},
        {"requested method", "DE3", "", "NUL:secret", de3Secret},
        {"old value's method wins", "D3S", de3Secret, "NUL:secret", de3Secret},
        {"plain new text", "D3S", "", "secret", d3sSecret},
        {"D3S: as old value", "DE3", "D3S:", "NUL:secret", d3sSecret},
        {"XXX re-encodes the old one", "NUL", d3sSecret, "XXX.DE3:", de3Secret},
        {"XXX keeps the old method", "NUL", de3Secret, "XXX:", de3Secret},
        {"XXX without old value", "D3S", "", "XXX:", "<failed>"},
        {"target XXX", "D3S", "", "NUL.XXX:secret", "<failed>"},
        {"old plain text means DE3", "D3S", "old", "NUL:secret", de3Secret},
        {"XOR target means DE3", "D3S", "XOR:00", "NUL:secret", de3Secret},
        {"new value already in target", "D3S", "", "D3S:abcdef", "D3S:abcdef"},
        {"unknown target", "ABC", "", "NUL:secret", "<failed>"},
        {"unknown method kept as it is", "ABC", "", "ABC:xyz", "<failed>"},
        {"one-way value kept", "D3S", "", "SHA:abcd", "SHA:abcd"},
        {"one-way value with a target", "D3S", "", "SHA.DE3:abcd", "SHA.DE3:abcd"},
        {"MD5 target taken as SHA", "D3S", "MD5:00", "NUL:secret",
         "SHA:00010203040506070de5ccf5d02346c30378e1ffb869da63747f712c"},
        {"MD5 value stays MD5", "D3S", "MD5:00", "MD5:11", "MD5:11"},
        {"DES target gives DE3", "D3S", "", "NUL.DES:secret", de3Secret},
        {"re-encode from D3S to NUL target", "NUL", "", "D3S.NUL:" + d3sSecret.substr(4), de3Secret},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.method, kDefaultKey, c.oldValue, c.newValue), c.out);
    }
}

TEST(SecretValue, FailedRandomSourceFailsTheEncoding) {
    FixedRandom failed(false);
    std::string out;
    // An empty draw cannot give the ten-character "D3S" prefix, so the encoding fails.
    EXPECT_FALSE(cellbase_encode_secret(out, "D3S", kDefaultKey, "", "NUL:secret", failed));
    EXPECT_FALSE(cellbase_encode_secret(out, "SHA", kDefaultKey, "", "NUL:secret", failed));
    // Methods without random parts still work.
    EXPECT_TRUE(cellbase_encode_secret(out, "DE3", kDefaultKey, "", "NUL:secret", failed));
}

TEST(SecretSettings, PasswordMethodAndKey) {
    SecretSettings settings;
    EXPECT_EQ(settings.getPasswordMethod(), "D3S");
    EXPECT_EQ(settings.scrambleKey(), ScrambleKey{});
    struct Case {
        const char* tag;
        bool ok;
    };
    constexpr Case kCases[] = {{"DE3", true},  {"NUL", true},   {"SHA", true},  {"MD5", true},
                               {"XOR", true},  {"D3S", true},   {"DES", false}, {"XXX", false},
                               {"d3s", false}, {"D3S ", false}, {"", false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.tag);
        // Captured each time, so a refusal must leave the last accepted tag in place.
        const std::string before = settings.getPasswordMethod();
        EXPECT_EQ(settings.setPasswordMethod(c.tag), c.ok);
        EXPECT_EQ(settings.getPasswordMethod(), c.ok ? c.tag : before);
    }
    settings.setScrambleKey(kDefaultScrambleText);
    EXPECT_EQ(std::vector<uint8_t>(settings.scrambleKey().begin(), settings.scrambleKey().end()), kDefaultKey);
}

TEST(ScrambleKeySetting, ReadFromTheRegistryWithTheDefault) {
    utils::testing::TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    // The registry file lives in a fresh temporary folder, so its first read finds no value.
    platform::FileRegistry registry(folder / "registry");
    EXPECT_EQ(scrambleKeySetting(registry), "load_peppers_word(3829)");
    ASSERT_TRUE(registry.writeString(kScrambleTextKey, kScrambleTextValue, "site text"));
    EXPECT_EQ(scrambleKeySetting(registry), "site text");
    // An empty stored text counts as unset and gives the default again.
    ASSERT_TRUE(registry.writeString(kScrambleTextKey, kScrambleTextValue, ""));
    EXPECT_EQ(scrambleKeySetting(registry), "load_peppers_word(3829)");
}

}  // namespace
}  // namespace vantrel::cellbase
