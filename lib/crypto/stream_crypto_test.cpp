/*
 * Tests the cipher stream in two ways. Known-answer tests compare its output with fixed expected
 * output, and round-trip tests encipher, then decipher and compare with the input; further tests
 * check failure states and message boundaries. Each test builds a StreamCrypto, writes input with
 * write() or <<, calls done() to end the message, then reads state(), errorText() and
 * takeOutput(). The cipher() helper runs that whole sequence for one message on a fresh stream.
 * Hex literals become keys, vectors and inputs through unhex() and bytes(), and outputs are
 * compared as lower-case hex through toHex from the digest library.
 */
#include "crypto/stream_crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/stream_digest.h"

namespace vantrel::crypto {
namespace {

// Reads two characters at a time as one base-16 byte. The loop needs i + 1 < size, so a trailing
// odd character is dropped: "abc" gives the single byte 0xab. An empty string gives an empty
// vector, which StreamCrypto takes as "no vector".
std::vector<uint8_t> unhex(std::string_view hex) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The same bytes as unhex() but held in a string, so binary inputs and ciphertexts can be written
// to the stream and compared with its string output.
std::string bytes(std::string_view hex) {
    const auto v = unhex(hex);
    return std::string(v.begin(), v.end());
}

// Runs one whole message through a fresh stream; the state after done().
struct Result {
    int state;
    std::string output;
    std::string error;
};
// The output is taken after done(), so it includes the last block that done() produces; calling
// takeOutput() earlier would return only what was ciphered so far.
Result cipher(int kind, std::string_view keyHex, std::string_view ivHex, int mode, int encrypt, std::string_view input,
              bool padding = true) {
    // An empty ivHex decodes to an empty vector, so the stream gets no initialisation vector.
    const auto key = unhex(keyHex), iv = unhex(ivHex);
    StreamCrypto s(kind, key, iv, mode, encrypt, padding);
    s.write(input.data(), static_cast<std::streamsize>(input.size()));
    s.done();
    return {s.state(), s.takeOutput(), s.errorText()};
}

// 48 hex digits decode to 24 bytes, three 8-byte keys, as kind 1 requires; kBfKey decodes to 16
// bytes and kBfIv to 8, one Blowfish block.
constexpr const char* kDes3Key = "0123456789abcdef23456789abcdef01456789abcdef0123";
constexpr const char* kBfKey = "0123456789ABCDEFF0E1D2C3B4A59687";
constexpr const char* kBfIv = "FEDCBA9876543210";

// Known answers: published vectors (FIPS 46 examples, Eric Young's Blowfish
// set, FIPS-197) and values from the `openssl enc` command line.
TEST(StreamCrypto, KnownAnswers) {
    struct Case {
        const char* name;
        int kind;
        const char* key;
        const char* iv;
        int mode;
        std::string input;
        bool padding;
        const char* hex;
    };
    // 28 bytes. With 4 NULs added it makes 32 bytes, four 8-byte blocks, as unpadded CBC needs.
    // With 1 NUL it makes 29 bytes, and the CFB and OFB expectations are 58 hex digits, also 29
    // bytes, even with padding on.
    const std::string ey = "7654321 Now is the time for ";
    // With padding, a 12-byte "Hello, world" becomes 16 bytes under the 8-byte-block ciphers, and
    // the 24-byte 3DES input becomes 32, a whole padding block added. Mode 3 and mode 4 expect the
    // same bytes, and so do the two DESX modes.
    const Case cases[] = {
        {"des ecb", 0, "0123456789abcdef", "", 0, "Now is t", false, "3fa40e8a984d4815"},
        // openssl enc -des-ede3 -K <key>
        {"3des ecb padded", 1, kDes3Key, "", 0, "The qufck brown fox jump", true,
         "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900832846b52f9e213d"},
        {"bf ecb 16-byte key", 5, "F0E1D2C3B4A5968778695A4B3C2D1E0F", "", 0, bytes("FEDCBA9876543210"), false,
         "93142887ee3be15c"},
        {"bf ecb zero key", 5, "0000000000000000", "", 0, bytes("0000000000000000"), false, "4ef997456198dd78"},
        {"bf cbc", 5, kBfKey, kBfIv, 1, ey + std::string(4, '\0'), false,
         "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc"},
        {"bf cfb64", 5, kBfKey, kBfIv, 2, ey + std::string(1, '\0'), true,
         "e73214a2822139caf26ecf6d2eb9e76e3da3de04d1517200519d57a6c3"},
        {"bf ofb64", 5, kBfKey, kBfIv, 3, ey + std::string(1, '\0'), true,
         "e73214a2822139ca62b343cc5b65587310dd908d0c241b2263c2cf80da"},
        {"bf ofb as mode 4", 5, kBfKey, kBfIv, 4, ey + std::string(1, '\0'), true,
         "e73214a2822139ca62b343cc5b65587310dd908d0c241b2263c2cf80da"},
        // A short ECB key counts as zero-padded to 16 bytes:
        // openssl enc -bf-ecb -K 01020304050000000000000000000000
        {"bf ecb 5-byte key", 5, "0102030405", "", 0, "Hello, world", true, "efacc486eaea14ce864b187eddd696f3"},
        {"aes-128 ecb", 9, "000102030405060708090a0b0c0d0e0f", "", 0, bytes("00112233445566778899aabbccddeeff"), false,
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        // openssl enc -desx / -rc2-cbc / -des-ede-cbc -iv 1122334455667788
        {"desx cbc", 7, "0123456789abcdeff0e1d2c3b4a59687fedcba9876543210", "1122334455667788", 1, "Hello, world", true,
         "0f55c79ac0db4a6668f3f0c4050dbe2e"},
        {"desx as mode 4", 7, "0123456789abcdeff0e1d2c3b4a59687fedcba9876543210", "1122334455667788", 4, "Hello, world",
         true, "0f55c79ac0db4a6668f3f0c4050dbe2e"},
        {"rc2 cbc", 4, "0123456789abcdeff0e1d2c3b4a59687", "1122334455667788", 1, "Hello, world", true,
         "a067c258e23ce42261a1a92da42349ee"},
        {"2-key 3des cbc", 2, "0123456789abcdeff0e1d2c3b4a59687", "1122334455667788", 1, "Hello, world", true,
         "7736fcb26666a72d3b9412d1686a89fa"},
        {"null cipher", 42, "00", "", 0, "clear", true, "636c656172"},
    };
    // Each case is enciphered (encrypt 1) and its expected output deciphered (encrypt 0) with the
    // same padding setting. ASSERT_EQ returns from the whole test, so a failed state skips the
    // remaining cases and prints the error text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = cipher(c.kind, c.key, c.iv, c.mode, 1, c.input, c.padding);
        ASSERT_EQ(r.state, StreamCrypto::kDone) << r.error;
        EXPECT_EQ(toHex(r.output), c.hex);
        // And back.
        const Result back = cipher(c.kind, c.key, c.iv, c.mode, 0, bytes(c.hex), c.padding);
        ASSERT_EQ(back.state, StreamCrypto::kDone) << back.error;
        EXPECT_EQ(back.output, c.input);
    }
}

// Key lengths sit at the accepted limits of several kinds: RC2 5 and 16, Blowfish 56, and AES 16,
// 24 and 32. Kind 11 is not a listed cipher, so it gets the null cipher.
TEST(StreamCrypto, RoundTripsEveryKindAndMode) {
    struct Case {
        int kind;
        std::size_t keyLength;
        std::size_t ivLength;
    };
    // clang-format off
    constexpr Case kCases[] = {{0, 8, 8},  {1, 24, 8}, {2, 16, 8}, {4, 5, 8}, {4, 16, 8},
                               {5, 8, 8},  {5, 56, 8}, {6, 8, 8},  {9, 16, 16}, {9, 24, 16},
                               {9, 32, 16}, {11, 3, 8}};
    // clang-format on
    std::string input;
    // 1500 bytes of i * 7 cover many byte values, NUL among them, and span almost three 512-byte
    // input areas.
    for (int i = 0; i < 1500; ++i) input.push_back(static_cast<char>(i * 7));
    for (const Case& c : kCases) {
        for (int mode = 0; mode <= 4; ++mode) {
            SCOPED_TRACE(testing::Message() << "kind " << c.kind << " key " << c.keyLength << " mode " << mode);
            // Mode 0 gets no vector because ECB refuses one ("des ecb with vector" below).
            std::vector<uint8_t> key(c.keyLength), iv(mode == 0 ? 0 : c.ivLength);
            for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x31 + i);
            for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(0xA0 + i);
            StreamCrypto enc(c.kind, key, iv, mode, 1);
            ASSERT_EQ(enc.state(), StreamCrypto::kReady) << enc.errorText();
            // More than the 512-byte input area, in pieces.
            enc << input.substr(0, 700);
            // The split at 700 is not a multiple of 512 or of any block size, so pending bytes are
            // carried across the boundary between the pieces.
            enc << input.substr(700);
            enc.done();
            ASSERT_EQ(enc.state(), StreamCrypto::kDone) << enc.errorText();
            const std::string sealed = enc.takeOutput();
            // The null cipher passes the input through unchanged, so only the real ciphers are
            // checked for changed output.
            if (c.kind != 11) {
                EXPECT_NE(sealed.substr(0, 64), input.substr(0, 64));
            }
            StreamCrypto dec(c.kind, key, iv, mode, 0);
            dec << sealed;
            dec.done();
            ASSERT_EQ(dec.state(), StreamCrypto::kDone) << dec.errorText();
            EXPECT_EQ(dec.takeOutput(), input);
        }
    }
}

// An 8-byte input is exactly one block, and with padding a whole extra block follows, so 16 bytes
// come out.
TEST(StreamCrypto, Des3EcbOneBlockGivesTwoAndBack) {
    const auto key = unhex(kDes3Key);
    StreamCrypto enc(1, key, {}, 0, 1);
    ASSERT_EQ(enc.state(), StreamCrypto::kReady);
    enc << "12345678";
    enc.done();
    const std::string sealed = enc.takeOutput();
    EXPECT_EQ(sealed.size(), 16u);
    // takeOutput() empties the output area, so a second call returns nothing.
    EXPECT_EQ(enc.takeOutput(), "");  // taken once
    StreamCrypto dec(1, key, {}, 0, 0);
    dec << sealed;
    dec.done();
    EXPECT_EQ(dec.takeOutput(), "12345678");
}

TEST(StreamCrypto, EmptyMessageIsEnciphered) {
    // openssl enc -des-ede3 -K <key> < /dev/null
    const Result r = cipher(1, kDes3Key, "", 0, 1, "");
    EXPECT_EQ(r.state, StreamCrypto::kDone) << r.error;
    // These 8 bytes equal the last block of the "3des ecb padded" case: in ECB a full padding
    // block enciphers alike whatever precedes it.
    EXPECT_EQ(toHex(r.output), "832846b52f9e213d");
    const Result back = cipher(1, kDes3Key, "", 0, 0, r.output);
    EXPECT_EQ(back.state, StreamCrypto::kDone);
    EXPECT_EQ(back.output, "");
    // Deciphering nothing has no padding block to check.
    const Result none = cipher(1, kDes3Key, "", 0, 0, "");
    // With no input, the final step of deciphering fails, giving kError and this text rather than
    // kSslError.
    EXPECT_EQ(none.state, StreamCrypto::kError);
    EXPECT_EQ(none.error, "Error calling done() of rdbuf");
    EXPECT_EQ(none.output, "");
}

TEST(StreamCrypto, WritingAfterDoneStartsANewMessage) {
    const auto key = unhex(kDes3Key);
    StreamCrypto s(1, key, {}, 0, 1);
    s << "first message";
    s.done();
    const std::string first = s.takeOutput();
    s << "second";
    s.done();
    const std::string second = s.takeOutput();
    // Each message after done() matches a fresh stream's output, so done() fully resets the cipher
    // to the same key.
    EXPECT_EQ(second, cipher(1, kDes3Key, "", 0, 1, "second").output);
    EXPECT_EQ(first, cipher(1, kDes3Key, "", 0, 1, "first message").output);
    // Output may be read through the stream as well.
    s << "third";
    s.done();
    // Reads the get area through the stream until end of file; these are the same bytes
    // takeOutput() would return.
    std::string viaStream((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
    EXPECT_EQ(viaStream, cipher(1, kDes3Key, "", 0, 1, "third").output);
}

TEST(StreamCrypto, WithoutPaddingWholeBlocksOnly) {
    // "Now is t" twice makes 16 bytes, two DES blocks, and ECB gives the same ciphertext block
    // twice.
    const Result whole = cipher(0, "0123456789abcdef", "", 0, 1, "Now is tNow is t", false);
    EXPECT_EQ(toHex(whole.output), "3fa40e8a984d48153fa40e8a984d4815");
    // 6 bytes are not a whole 8-byte block, which unpadded ciphering cannot end.
    const Result partial = cipher(0, "0123456789abcdef", "", 0, 1, "Now is", false);
    EXPECT_EQ(partial.state, StreamCrypto::kError);
}

// Every refused set-up fails already in the constructor. It stays failed through a later write and
// done(), and it produces no output.
TEST(StreamCrypto, RefusedSetUps) {
    struct Case {
        const char* name;
        int kind;
        std::size_t keyLength;
        std::size_t ivLength;
        int mode;
        const char* error;
    };
    constexpr Case kCases[] = {
        {"des ecb with vector", 0, 8, 8, 0, "Bad init vector length for this cipher and mode"},
        {"des cbc without vector", 0, 8, 0, 1, "Bad init vector length for this cipher and mode"},
        {"aes cbc with 8-byte vector", 9, 16, 8, 1, "Bad init vector length for this cipher and mode"},
        {"des 7-byte key", 0, 7, 0, 0, "bad key length, must be 8 bytes"},
        {"3des 16-byte key", 1, 16, 0, 0, "bad key length, must be 24 bytes (3 keys each 8 bytes)"},
        {"2-key 3des 24-byte key", 2, 24, 0, 0, "bad key length, must be 16 bytes (2 keys each 8 bytes)"},
        {"rc2 4-byte key", 4, 4, 0, 0, "bad key length, must be between 5 and 16 bytes"},
        {"rc2 17-byte key", 4, 17, 0, 0, "bad key length, must be between 5 and 16 bytes"},
        {"blowfish cbc 7-byte key", 5, 7, 8, 1, "bad key length, must be between 16 and 56 bytes"},
        {"blowfish 57-byte key", 5, 57, 0, 0, "bad key length, must be between 16 and 56 bytes"},
        {"cast5 16-byte key", 6, 16, 0, 0, "bad key length, must be 8 bytes"},
        {"aes 20-byte key", 9, 20, 0, 0, "bad key length, must be 16, 24 or 32  bytes"},
        {"idea", 3, 16, 0, 0, "this version (of OpenSSL) is not compiled with support of IDEA cipher"},
        {"rc5", 8, 16, 0, 0, "this version (of OpenSSL) is not compiled with support of RC5 cipher"},
        {"desx ecb", 7, 24, 0, 0, "The DESX cipher can be used only in cbc mode"},
        {"blowfish mode 5", 5, 16, 8, 5, "bad value of cipherMode"},
        {"aes mode -1", 9, 16, 16, -1, "bad value of cipherMode"},
        {"des mode 7", 0, 8, 8, 7, ""},
        {"null cipher no key", 42, 0, 0, 0, "Bad key length. Key must be minimally 1 character long"},
        {"desx short key", 7, 16, 8, 1, "Error setting key length\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Only the lengths matter here; all key bytes are 0x42 and all vector bytes 0x24.
        std::vector<uint8_t> key(c.keyLength, 0x42), iv(c.ivLength, 0x24);
        StreamCrypto s(c.kind, key, iv, c.mode, 1);
        // EXPECT_GE accepts both kError and kSslError.
        EXPECT_GE(s.state(), StreamCrypto::kError);
        EXPECT_EQ(s.errorText(), c.error);
        s << "input";
        s.done();
        EXPECT_GE(s.state(), StreamCrypto::kError);
        EXPECT_EQ(s.takeOutput(), "");
    }
}

TEST(StreamCrypto, BlowfishCfbWithoutVectorUsesTheBuiltInOne) {
    // With no vector, Blowfish CFB gives the same output as with kBfIv.
    const Result a = cipher(5, kBfKey, "", 2, 1, "text");
    ASSERT_EQ(a.state, StreamCrypto::kDone) << a.error;
    EXPECT_EQ(a.output, cipher(5, kBfKey, kBfIv, 2, 1, "text").output);
}

TEST(StreamCrypto, WrongKeyFailsThePaddingCheck) {
    const Result sealed = cipher(1, kDes3Key, "", 0, 1, "some secret text");
    std::string wrong = kDes3Key;
    // Changing the first hex digit changes the first key byte.
    wrong[0] = 'f';
    // The state is not checked: a wrong key usually fails the padding check in done(), but rarely
    // the garbage can still end in valid padding.
    const Result r = cipher(1, wrong, "", 0, 0, sealed.output);
    // Almost always: a wrong key leaves no valid padding.
    EXPECT_NE(r.output, "some secret text");
}

}  // namespace
}  // namespace vantrel::crypto
