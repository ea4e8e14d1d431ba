/*
 * Checks the Blowfish counter-mode keystream and the DataCipher packet format built on it. Each
 * keystream test runs every entry from variants(): the scalar interleave widths, each CPU-specific
 * implementation this machine supports (forced), and the dispatching entry point. It compares each
 * one with published ECB vectors or with testing::referenceCtr, which uses OpenSSL's Blowfish. The
 * DataCipher tests pin down the wire layout they rely on: byte 0 is 8, bytes 1-8 are the starting
 * counter XORed with the salt, and byte 9 on is the frame from its offset 10, length field and
 * 0xFF padding included, under the keystream. A final test checks that adapterMtuForPath leaves
 * every frame small enough for one datagram on the path.
 */
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vpncore/blowfish_ctr.h"
#include "vpncore/cipher_blowfish.h"
#include "vpncore/cipher_config.h"
#include "vpncore/testing/blowfish_reference.h"
#include "vpncore/tunnel_mtu.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // the reference is OpenSSL's own Blowfish

namespace vantrel::vpncore {
namespace {

// Turns each pair of hex digits into one byte and stops at the terminator. An odd final digit is
// dropped, and std::stoi throws on a pair that is not hex. Example: "0a1" gives the single byte
// 0x0a.
std::vector<uint8_t> fromHex(const char* hex) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return out;
}

using testing::referenceCtr;
// Builds the OpenSSL key schedule from raw bytes through the testing helper, so the cases can give
// keys as hex text.
BF_KEY makeKey(const std::vector<uint8_t>& key) { return testing::makeBlowfishKey(key); }

using CtrFn = void (*)(const BF_KEY&, CtrBlock&, std::span<const uint8_t>, std::span<uint8_t>);
// Pairs a printable name with one instantiation of blowfishCtrInterleaved, whose template argument
// is the interleave count.
struct Width {
    const char* name;
    CtrFn fn;
};
// Added to variants() on every machine; only the implementations from kBlowfishCtrImpls are
// checked with blowfishCtrImplSupported first.
constexpr Width kWidths[] = {{"ways1", blowfishCtrInterleaved<1>},
                             {"ways2", blowfishCtrInterleaved<2>},
                             {"ways4", blowfishCtrInterleaved<4>},
                             {"ways6", blowfishCtrInterleaved<6>},
                             {"ways8", blowfishCtrInterleaved<8>}};

// Every implementation this CPU runs, each forced, beside the scalar widths
// and the dispatching entry point.
struct Variant {
    std::string name;
    // Same signature as CtrFn, but a std::function, so lambdas that capture the implementation to
    // force can be stored beside plain function pointers.
    std::function<void(const BF_KEY&, CtrBlock&, std::span<const uint8_t>, std::span<uint8_t>)> run;
};
// Rebuilt on each call. An implementation this CPU lacks is reported on stdout and left out, so
// the tests run fewer variants there instead of calling code the CPU cannot execute.
std::vector<Variant> variants() {
    std::vector<Variant> v;
    for (const Width& w : kWidths) v.push_back({w.name, w.fn});
    for (BlowfishCtrImpl impl : kBlowfishCtrImpls) {
        if (!blowfishCtrImplSupported(impl)) {
            std::printf("(%s: not on this CPU)\n", blowfishCtrImplName(impl));
            continue;
        }
        v.push_back({blowfishCtrImplName(impl),
                     [impl](const BF_KEY& key, CtrBlock& c, std::span<const uint8_t> in, std::span<uint8_t> out) {
                         // Each call converts the OpenSSL key into a BlowfishCtrKey, so the
                         // cipher's own key form is exercised along with the forced
                         // implementation.
                         blowfishCtrWith(impl, BlowfishCtrKey(key), c, in, out);
                     }});
    }
    // The entry point that picks an implementation itself; it gets the same inputs and
    // expectations as the forced ones.
    v.push_back({"dispatch", [](const BF_KEY& key, CtrBlock& c, std::span<const uint8_t> in, std::span<uint8_t> out) {
                     blowfishCtr(BlowfishCtrKey(key), c, in, out);
                 }});
    return v;
}

TEST(BlowfishCtr, PublishedVectorsAsKeyStream) {
    // Eric Young's Blowfish ECB vectors: with the plaintext as the counter and
    // zero input, the first eight output bytes are E(plaintext).
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    constexpr Case kCases[] = {
        {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
        {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
        {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
        {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
        {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
        {"1111111111111111", "0123456789abcdef", "7d0cc630afda1ec7"},
        {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
        {"7ca110454a1a6e57", "01a1d6d039776742", "59c68245eb05282b"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.key);
        const BF_KEY key = makeKey(fromHex(c.key));
        for (const Variant& v : variants()) {
            SCOPED_TRACE(v.name);
            // 1024 bytes so that every vector path runs; block 0 carries the vector.
            CtrBlock counter;
            // Only the first 8 bytes of the counter are set, copied as the vector's plaintext
            // bytes in order.
            std::memcpy(counter.data(), fromHex(c.plain).data(), 8);
            std::vector<uint8_t> zero(1024), out(1024);
            // With all-zero input the output is the keystream itself, because counter mode XORs
            // input with E(counter).
            v.run(key, counter, zero, out);
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8), fromHex(c.cipher));
        }
    }
}

// The keystream across the carry out of the low 32-bit word and across the
// 64-bit wrap, key 0123456789abcdef: E(counter block) for the two blocks
// (counters as little-endian bytes; E(0) is Eric Young's published vector).
TEST(BlowfishCtr, KeyStreamAcrossTheCounterCarries) {
    struct Case {
        const char* start;   // counter bytes, little-endian
        const char* stream;  // E(start) E(start + 1)
        const char* next;    // the counter after 16 bytes (3 steps)
    };
    constexpr Case kCases[] = {
        // ffffffff00000000, then 0000000001000000: the low word wraps.
        {"ffffffff00000000", "0c5a459cac1c98d1fcda3111bf61cfa2", "0200000001000000"},
        // ffffffffffffffff, then 0000000000000000: the whole counter wraps.
        {"ffffffffffffffff", "1c6cd49835c7b012245946885754369a", "0200000000000000"},
    };
    // One key for both cases; the expected streams in kCases are valid only under it.
    const BF_KEY key = makeKey(fromHex("0123456789abcdef"));
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.start);
        const std::vector<uint8_t> start = fromHex(c.start);
        const std::vector<uint8_t> want = fromHex(c.stream);
        for (const Variant& v : variants()) {
            SCOPED_TRACE(v.name);
            CtrBlock counter;
            std::memcpy(counter.data(), start.data(), 8);
            std::vector<uint8_t> zero(1024), out(1024);
            // Two blocks of input move the counter by three steps, two blocks plus the closing
            // step. Example: little-endian ffffffff00000000 is 0xFFFFFFFF, and adding 3 gives
            // 0x100000002, which is the `next` bytes 0200000001000000.
            v.run(key, counter, std::span(zero).first(16), out);
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), want);
            EXPECT_EQ(std::vector<uint8_t>(counter.begin(), counter.end()), fromHex(c.next));
            // The carry at every lane of every vector group: start `back`
            // blocks before it and cover 1 KB.
            for (uint64_t back = 1; back < 126; ++back) {
                SCOPED_TRACE(back);
                uint64_t s;
                std::memcpy(&s, start.data(), 8);
                // Moves the start back by `back` blocks, so the carry pair lands at blocks `back`
                // and back + 1. That pair stays inside the 128 blocks of 1 KB for every back up to
                // 125.
                s -= back;
                std::memcpy(counter.data(), &s, 8);
                v.run(key, counter, zero, out);
                // Wherever the carry falls within a vector group, the output at byte 8 * back must
                // still be E(start) E(start + 1).
                ASSERT_EQ(std::vector<uint8_t>(out.begin() + 8 * back, out.begin() + 8 * back + 16), want);
                uint64_t next;
                std::memcpy(&next, counter.data(), 8);
                // 1024 bytes are 128 blocks, plus one closing step. Example: back = 1 leaves the
                // counter at s + 129.
                ASSERT_EQ(next, s + 1024 / 8 + 1);
            }
        }
    }
}

// Every length from 0 to past two groups of the widest path (64 blocks), at
// unaligned offsets and in place, against BF_ecb_encrypt one block at a time.
TEST(BlowfishCtr, EveryVariantEqualsBfEncryptForEveryLengthAndOffset) {
    // 2 * 512 bytes are two 64-block groups of the widest path; the +1 and +8 reach one byte and
    // one whole block beyond them.
    constexpr std::size_t kMax = 2 * 512 + 1 + 8;
    std::vector<uint8_t> in(kMax + 64), want(kMax + 64), got(kMax + 64);
    std::array<uint8_t, 16> rawKey;
    CtrBlock start;
    ASSERT_EQ(RAND_bytes(rawKey.data(), 16), 1);
    ASSERT_EQ(RAND_bytes(start.data(), 8), 1);
    ASSERT_EQ(RAND_bytes(in.data(), static_cast<int>(in.size())), 1);
    // The counter starts with bytes 3-7 of its little-endian form at 0xFF and the low three bytes
    // random.
    start[4] = start[5] = start[6] = start[7] = 0xFF;  // the 64-bit wrap within reach
    start[3] = 0xFF;
    BF_KEY key;
    BF_set_key(&key, 16, rawKey.data());
    for (const Variant& v : variants()) {
        SCOPED_TRACE(v.name);
        // Offsets off the 8-byte grid make the input and output pointers unaligned for every
        // variant.
        for (std::size_t offset : {0, 1, 3, 7, 13}) {
            for (std::size_t len = 0; len <= kMax; ++len) {
                CtrBlock ref = start;
                referenceCtr(key, ref, in.data() + offset, want.data(), len);
                CtrBlock c = start;
                // 0xA5 marks bytes the variant must leave alone. The output span runs to the end
                // of `got`, so a variant given spare room must still write exactly len bytes.
                std::fill(got.begin(), got.end(), 0xA5);
                v.run(key, c, std::span(in).subspan(offset, len), std::span(got).subspan(offset));
                ASSERT_EQ(0, std::memcmp(want.data(), got.data() + offset, len))
                    << "len " << len << " offset " << offset;
                ASSERT_TRUE(std::all_of(got.begin() + static_cast<long>(offset + len), got.end(),
                                        [](uint8_t b) { return b == 0xA5; }))
                    << "wrote past the end: len " << len;
                // The counter a variant leaves behind must equal the reference's, so the next
                // packet would continue from the same place.
                ASSERT_EQ(c, ref) << "len " << len;
                // In place, as the data path decrypts.
                std::vector<uint8_t> buf = in;
                const std::span<uint8_t> place = std::span(buf).subspan(offset, len);
                c = start;
                // Input and output are the same span, which must give the same bytes as the
                // separate-buffer run.
                v.run(key, c, place, place);
                ASSERT_TRUE(std::equal(place.begin(), place.end(), want.begin())) << "in place, len " << len;
            }
        }
    }
}

TEST(BlowfishCtr, EveryVariantEqualsBfEncryptOnRandomKeysAndCounters) {
    // Built once, outside the 40 trials, so unsupported implementations are reported only once.
    const std::vector<Variant> all = variants();
    std::vector<uint8_t> in(1500), want(1500), got(1500);
    for (int trial = 0; trial < 40; ++trial) {
        std::array<uint8_t, 16> rawKey;
        CtrBlock start;
        ASSERT_EQ(RAND_bytes(rawKey.data(), 16), 1);
        ASSERT_EQ(RAND_bytes(start.data(), 8), 1);
        ASSERT_EQ(RAND_bytes(in.data(), static_cast<int>(in.size())), 1);
        // Every few trials start just below a carry and the 64-bit wrap.
        if (trial % 4 == 1) std::memset(start.data(), 0xFF, 3);
        // All bytes 0xFF except byte 0 at 0xFD: the counter is 2^64 - 3 and wraps to zero after
        // three steps.
        if (trial % 4 == 2) start.fill(0xFF), start[0] = 0xFD;
        BF_KEY key;
        BF_set_key(&key, 16, rawKey.data());
        // Lengths on either side of the 8-byte block and the 32-, 64- and 512-byte sizes, plus
        // 1496 and 1500.
        for (std::size_t len : {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 100, 200, 511, 512, 1496, 1500}) {
            CtrBlock ref = start;
            referenceCtr(key, ref, in.data(), want.data(), len);
            for (const Variant& v : all) {
                SCOPED_TRACE(v.name);
                CtrBlock c = start;
                // `got` keeps its full 1500 bytes, so only the input length bounds what the
                // variant writes.
                v.run(key, c, std::span(in).first(len), got);
                ASSERT_EQ(0, std::memcmp(want.data(), got.data(), len)) << "len " << len;
                ASSERT_EQ(c, ref) << "len " << len;
            }
        }
    }
}

constexpr const char* kKeyHex = "00112233445566778899aabbccddeeff";
constexpr const char* kSaltHex = "0102030405060708";

// Builds the 26-byte record [key length][salt length][16 key bytes][8 salt bytes]. The two length
// bytes can be overridden, but the 24 data bytes never change, so record(8, 16) is still 26 bytes
// long with a header that disagrees with its contents.
std::vector<uint8_t> record(uint8_t keyLength = 16, uint8_t saltLength = 8) {
    std::vector<uint8_t> r = {keyLength, saltLength};
    for (uint8_t b : fromHex(kKeyHex)) r.push_back(b);
    for (uint8_t b : fromHex(kSaltHex)) r.push_back(b);
    return r;
}

TEST(CipherBlowfish, ConfigureTakesOnlyTheSixteenEightRecord) {
    DataCipher cipher;
    // Same size as a good record; only the header values differ, so configure must check them and
    // not just the total length.
    std::vector<uint8_t> swapped = record(8, 16);
    EXPECT_FALSE(cipher.configure(swapped));
    std::vector<uint8_t> shortOne = record();
    // 25 bytes: one salt byte short.
    shortOne.pop_back();
    EXPECT_FALSE(cipher.configure(shortOne));
    std::vector<uint8_t> longOne = record();
    // 27 bytes: one trailing byte too many.
    longOne.push_back(0);
    EXPECT_FALSE(cipher.configure(longOne));
    EXPECT_TRUE(cipher.configure(record()));

    // A refused record leaves nothing usable behind.
    EXPECT_FALSE(cipher.configure(swapped));
    std::array<uint8_t, 64> frame{}, out{};
    std::size_t len = 0;
    // The earlier good configure is not left in force: after a refused record, encrypt fails.
    EXPECT_FALSE(cipher.encrypt(frame, 20, out, len));
}

TEST(CipherBlowfish, DecryptsAPacketBuiltByHand) {
    // Inner frame: length 0x0006, EtherType 0x0800, payload "ABCD", then
    // 0xFF padding to 16 bytes; counter 0x1122334455667788 (little-endian bytes).
    const CtrBlock counter = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    const std::vector<uint8_t> inner = fromHex("00060800414243440000ffffffffffff");
    // Two of the padding bytes are zero on purpose: padding is not checked,
    // the length field alone decides.
    std::vector<uint8_t> body(9 + inner.size());
    // Byte 0 of every body is 8, which decrypt requires.
    body[0] = 8;
    const std::vector<uint8_t> salt = fromHex(kSaltHex);
    // The counter travels as counter XOR salt; the receiver XORs the salt back out.
    for (int i = 0; i < 8; ++i) body[1 + i] = counter[i] ^ salt[i];
    CtrBlock c = counter;
    // The 16-byte inner region is encrypted from the same counter that the header carries.
    referenceCtr(makeKey(fromHex(kKeyHex)), c, inner.data(), body.data() + 9, inner.size());

    DataCipher cipher;
    ASSERT_TRUE(cipher.configure(record()));
    std::array<uint8_t, 64> frame{};
    std::size_t frameLength = 0;
    ASSERT_TRUE(cipher.decrypt(body, frame, frameLength));
    // The frame length is the length field plus 12: 6 + 12 = 18.
    EXPECT_EQ(frameLength, 18u);
    // Frame bytes 10-17 are the length field, EtherType and payload; the padding after them is not
    // part of the frame.
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 10, frame.begin() + 18), fromHex("0006080041424344"));
}

TEST(CipherBlowfish, EncryptMatchesTheLayoutAndAdvancesTheCounter) {
    DataCipher cipher;
    ASSERT_TRUE(cipher.configure(record()));
    std::array<uint8_t, 128> frame;
    // Each byte holds its own index, so any byte that encrypt rewrote in the frame stands out.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    std::array<uint8_t, 128> out{};
    std::size_t outLength = 0;

    // 60 bytes: 6 padding bytes, 65 output bytes, 7 blocks plus the closing step.
    ASSERT_TRUE(cipher.encrypt(frame, 60, out, outLength));
    EXPECT_EQ(outLength, 65u);
    EXPECT_EQ(out[0], 8);
    const std::vector<uint8_t> salt = fromHex(kSaltHex);
    CtrBlock c;
    // Recovers the starting counter from the header by undoing the salt XOR.
    for (int i = 0; i < 8; ++i) c[i] = out[1 + i] ^ salt[i];

    std::array<uint8_t, 66> padded;
    for (std::size_t i = 0; i < 60; ++i) padded[i] = static_cast<uint8_t>(i);
    // encrypt writes the length field big-endian at frame bytes 10-11, counting the bytes after
    // byte 12.
    padded[10] = 0;
    padded[11] = 48;  // 60 - 12
    // Bytes 60-65 are the 0xFF padding that makes the region from byte 10 a whole number of
    // blocks: 56 bytes, 7 blocks.
    std::fill(padded.begin() + 60, padded.end(), 0xFF);
    // Compares against `frame`, because encrypt wrote the length field and the padding into the
    // caller's buffer.
    EXPECT_TRUE(std::equal(padded.begin() + 10, padded.end(), frame.begin() + 10));
    std::array<uint8_t, 56> want;
    CtrBlock ref = c;
    referenceCtr(makeKey(fromHex(kKeyHex)), ref, padded.data() + 10, want.data(), 56);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin() + 9));

    uint64_t first, next;
    std::memcpy(&first, c.data(), 8);
    ASSERT_TRUE(cipher.encrypt(frame, 14, out, outLength));
    for (int i = 0; i < 8; ++i) c[i] = out[1 + i] ^ salt[i];
    std::memcpy(&next, c.data(), 8);
    // The first packet used 7 blocks plus the closing step, so the second packet's counter starts
    // 8 higher.
    EXPECT_EQ(next - first, 8u);
}

// Frames long enough for the vector kernels, through the key the cipher
// builds from the record: the body is the padded frame under the reference.
TEST(CipherBlowfish, LongFramesEncryptAsTheReference) {
    DataCipher cipher;
    ASSERT_TRUE(cipher.configure(record()));
    const BF_KEY key = makeKey(fromHex(kKeyHex));
    const std::vector<uint8_t> salt = fromHex(kSaltHex);
    std::vector<uint8_t> original(8192);
    ASSERT_EQ(RAND_bytes(original.data(), 8192), 1);
    // 8186 is the longest frame that needs no padding: 8186 - 10 = 8176, a whole number of blocks.
    for (std::size_t n : {200, 250, 700, 1500, 1514, 8186}) {
        SCOPED_TRACE(n);
        // Each length starts from a fresh copy, because encrypt rewrites bytes of the frame it is
        // given.
        std::vector<uint8_t> frame = original, out(8191);
        std::size_t outLength = 0;
        ASSERT_TRUE(cipher.encrypt(frame, n, out, outLength));
        CtrBlock c;
        for (int i = 0; i < 8; ++i) c[i] = out[1 + i] ^ salt[i];
        // encrypt wrote the length field and padding into `frame`.
        std::vector<uint8_t> want(outLength - 9);
        // The counter recovered from the header reproduces the body under the reference.
        referenceCtr(key, c, frame.data() + 10, want.data(), want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin() + 9));
    }
}

TEST(CipherBlowfish, RoundTripsAroundEveryBlockBoundary) {
    DataCipher sender, receiver;
    ASSERT_TRUE(sender.configure(record()));
    ASSERT_TRUE(receiver.configure(record()));
    std::vector<uint8_t> original(8192), frame(8192), body(8191), back(8192);
    ASSERT_EQ(RAND_bytes(original.data(), 8192), 1);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 12; n <= 90; ++n) lengths.push_back(n);
    for (std::size_t n = 1490; n <= 1510; ++n) lengths.push_back(n);
    for (std::size_t n = 8170; n <= 8186; ++n) lengths.push_back(n);
    for (std::size_t n : lengths) {
        SCOPED_TRACE(n);
        std::copy(original.begin(), original.end(), frame.begin());
        std::size_t bodyLength = 0, backLength = 0;
        // Rounds n up so that padded - 10 is a whole number of blocks. Example: n = 60 gives 60 %
        // 8 = 4, (18 - 4) % 8 = 6, padded 66; n = 18 gives 18 with no padding.
        const std::size_t padded = n + (18 - n % 8) % 8;
        if (padded > frame.size()) {
            EXPECT_FALSE(sender.encrypt(frame, n, body, bodyLength));
            continue;
        }
        ASSERT_TRUE(sender.encrypt(frame, n, body, bodyLength));
        // After the 9-byte header the body is whole 8-byte blocks.
        EXPECT_EQ((bodyLength - 9) % 8, 0u);
        ASSERT_TRUE(receiver.decrypt(std::span(body).first(bodyLength), back, backLength));
        EXPECT_EQ(backLength, n);
        // The decrypted region from byte 10 to the padded end, padding included, matches what
        // encrypt left in `frame`.
        EXPECT_TRUE(std::equal(frame.begin() + 10, frame.begin() + static_cast<long>(padded), back.begin() + 10));
        // Bytes 12 to n are the payload and come back unchanged; bytes 10-11 hold the written
        // length field, which the comparison above already checks.
        EXPECT_TRUE(std::equal(original.begin() + 12, original.begin() + static_cast<long>(n), back.begin() + 12));
    }
}

// Counters claimed in order and used out of order give the packets that
// encrypting one after the other gives: consecutive, non-overlapping counter
// ranges, each body opening to its frame.
TEST(CipherBlowfish, ClaimedCountersUsedOutOfOrderMatchSequentialEncryption) {
    DataCipher sender, receiver;
    ASSERT_TRUE(sender.configure(record()));
    ASSERT_TRUE(receiver.configure(record()));
    const std::vector<std::size_t> lengths = {12, 60, 61, 66, 67, 1500, 1514, 8180};
    std::vector<CtrBlock> counters;
    // All counters are claimed first, in order, before any frame is encrypted.
    for (std::size_t n : lengths) counters.push_back(sender.claimCounter(n));
    const std::vector<uint8_t> salt = fromHex(kSaltHex);
    // Reads the counter's eight bytes as a little-endian number.
    auto value = [](const CtrBlock& c) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | c[i];
        return v;
    };
    std::vector<uint8_t> original(8192);
    ASSERT_EQ(RAND_bytes(original.data(), 8192), 1);
    // Encrypts from the last claim to the first, the opposite of the claim order.
    for (std::size_t k = lengths.size(); k-- > 0;) {
        SCOPED_TRACE(lengths[k]);
        std::vector<uint8_t> frame = original, body(8191), back(8192);
        std::size_t bodyLength = 0, backLength = 0;
        ASSERT_TRUE(sender.encryptAt(counters[k], frame, lengths[k], body, bodyLength));
        // The header carries exactly the claimed counter XOR salt, not a counter of encryptAt's
        // own choosing.
        for (int i = 0; i < 8; ++i) EXPECT_EQ(body[1 + i], counters[k][i] ^ salt[i]);
        // The next frame's range starts where this one's transform ends.
        const uint64_t steps = (bodyLength - 9) / 8 + 1;
        // For the last frame a fresh claim shows where its range ended.
        const CtrBlock next = k + 1 < counters.size() ? counters[k + 1] : sender.claimCounter(12);
        EXPECT_EQ(value(counters[k]) + steps, value(next));
        ASSERT_TRUE(receiver.decrypt(std::span(body).first(bodyLength), back, backLength));
        EXPECT_EQ(backLength, lengths[k]);
        EXPECT_TRUE(
            std::equal(original.begin() + 12, original.begin() + static_cast<long>(lengths[k]), back.begin() + 12));
    }
}

TEST(CipherBlowfish, BufferLimits) {
    DataCipher cipher;
    ASSERT_TRUE(cipher.configure(record()));
    std::vector<uint8_t> frame(8192), out(8191);
    std::size_t len = 0;
    EXPECT_TRUE(cipher.encrypt(frame, 8186, out, len));
    // 8186 - 10 = 8176 bytes of region, plus the 9-byte header: 8185.
    EXPECT_EQ(len, 8185u);                                                     // no padding needed
    // n = 8187 pads to 8194 bytes, beyond the 8192-byte frame buffer.
    EXPECT_FALSE(cipher.encrypt(frame, 8187, out, len));                       // needs 8194 bytes of frame
    // n = 100 pads to 106, so the body is 9 + 96 = 105 bytes.
    EXPECT_FALSE(cipher.encrypt(frame, 100, std::span(out).first(104), len));  // needs 105
    EXPECT_TRUE(cipher.encrypt(frame, 100, std::span(out).first(105), len));

    // Decrypt: body 11 bytes minimum, below the capacity, byte 0 is 8, and
    // long enough for the length it carries.
    std::vector<uint8_t> body(len);
    std::copy(out.begin(), out.begin() + static_cast<long>(len), body.begin());
    std::vector<uint8_t> back(8192);
    std::size_t backLength = 0;
    EXPECT_TRUE(cipher.decrypt(body, back, backLength));
    // 10 bytes, one below the minimum body.
    EXPECT_FALSE(cipher.decrypt(std::span(body).first(10), back, backLength));
    // A 105-byte body with a 105-byte output: the body must be shorter than the output.
    EXPECT_FALSE(cipher.decrypt(body, std::span(back).first(len), backLength));
    // 97 bytes decrypt 88 bytes from offset 10, ending at byte 98, while the length field asks for
    // a 100-byte frame.
    EXPECT_FALSE(cipher.decrypt(std::span(body).first(len - 8), back, backLength));  // length says more
    body[0] = 7;
    // Any value other than 8 in byte 0 is refused.
    EXPECT_FALSE(cipher.decrypt(body, back, backLength));
}

TEST(TunnelMtu, EveryFrameUpToTheAdapterMtuFitsOneDatagramOnThePath) {
    DataCipher cipher;
    ASSERT_TRUE(cipher.configure(record()));
    struct Case {
        uint32_t path;
        uint32_t adapter;
    };
    constexpr Case kCases[] = {{1500, 1440}, {1492, 1432}, {1280, 1216}, {9000, 8936}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(adapterMtuForPath(c.path), c.adapter);
        // 64 bytes of room beyond the adapter MTU so that the Ethernet header, trailer and padding
        // fit in the frame buffer.
        std::vector<uint8_t> frame(c.adapter + 64, 0x5A);
        std::vector<uint8_t> body(frame.size());
        std::size_t largest = 0;
        // Every frame length from 60 up to the adapter MTU plus the Ethernet header.
        for (std::size_t length = 60; length <= c.adapter + kEthernetHeaderSize; ++length) {
            std::size_t bodyLength = 0;
            // The packet id and checksum travel inside the encryption.
            ASSERT_TRUE(cipher.encrypt(frame, length + kPacketTrailerSize, body, bodyLength));
            // The datagram size is a fixed 28 bytes, the packet header and the body.
            largest = std::max(largest, 20 + 8 + kPacketHeaderSize + bodyLength);
        }
        // The largest datagram fits the path.
        EXPECT_LE(largest, c.path);
        // The adapter MTU wastes less than one 8-byte block of the path.
        EXPECT_GT(largest + 8, c.path) << "at most one block of the path left unused";
    }
    EXPECT_EQ(adapterMtuForPath(600), 0u) << "too small a path leaves the adapter alone";
}

}  // namespace
}  // namespace vantrel::vpncore
