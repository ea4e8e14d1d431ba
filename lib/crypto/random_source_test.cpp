/*
 * Tests RandomSource and randomHexString with the process source and with FixedRandom, which
 * replays one byte string on every call and counts the calls. It also checks hashPassword against
 * outputs computed with the openssl tool, and how parseTaggedValue splits tagged strings.
 */
#include "crypto/random_source.h"

#include <gtest/gtest.h>

#include <set>

#include "crypto/password_hash.h"
#include "crypto/stream_digest.h"

namespace vantrel::crypto {
namespace {

// Replays fixed bytes; an empty list means a failed generator.
class FixedRandom : public utils::RandomSource {
public:
    explicit FixedRandom(std::string bytes) : bytes_(std::move(bytes)) {}
    // Every call returns the same bytes, so a caller that asks twice gets identical data.
    std::string nextBytes() override {
        ++calls_;
        return bytes_;
    }
    int calls() const { return calls_; }

private:
    std::string bytes_;
    int calls_ = 0;
};

// The sixteen bytes 0x00 through 0x0f.
std::string counting16() {
    std::string s;
    for (int i = 0; i < 16; ++i) s.push_back(static_cast<char>(i));
    return s;
}

TEST(RandomSource, BytesAndNumbers) {
    utils::RandomSource& random = utils::processRandomSource();
    const std::string a = random.nextBytes(), b = random.nextBytes();
    EXPECT_EQ(a.size(), utils::RandomSource::kBytes);
    // Two equal 16-byte draws from a working generator are practically impossible.
    EXPECT_NE(a, b);
    // Both halves of the 32-bit range turn up.
    bool high = false, low = false;
    // The loop stops once both halves are seen. If each draw is equally likely to land in either
    // half, missing one half in 200 draws has a chance of about 2 to the power -199.
    for (int i = 0; i < 200 && !(high && low); ++i) (random.nextUInt32() >= 0x80000000u ? high : low) = true;
    EXPECT_TRUE(high);
    EXPECT_TRUE(low);
}

TEST(RandomHexString, TenLowerCaseHexDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string s = randomHexString(utils::processRandomSource());
        ASSERT_EQ(s.size(), 10u);
        EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
        seen.insert(s);
    }
    // Twenty calls give twenty different strings.
    EXPECT_EQ(seen.size(), 20u);
}

TEST(RandomHexString, IsTheMd5OfTheSourceBytes) {
    FixedRandom random(counting16());
    // MD5 of the bytes 00..0f is 1ac1ef01e96caf1be0d329331a4fc2a8.
    EXPECT_EQ(randomHexString(random), "1ac1ef01e9");
}

TEST(RandomHexString, FailedSourceIsAnErrorNotALoop) {
    FixedRandom random("");
    EXPECT_EQ(randomHexString(random), "");
    // A single call shows that the loop stops at the first empty answer.
    EXPECT_EQ(random.calls(), 1);
}

TEST(HashPassword, MatchesPbkdf2ComputedElsewhere) {
    // openssl kdf -keylen 20 -kdfopt digest:SHA1 -kdfopt pass:secret
    //   -kdfopt hexsalt:0001020304050607 -kdfopt iter:10000 PBKDF2
    FixedRandom random(counting16());
    // Layout: "SHA:", 16 hex digits of salt (the source's first eight bytes, 0001020304050607),
    // then 40 hex digits for the 20-byte key, 60 characters in all.
    EXPECT_EQ(hashPassword("secret", random), "SHA:00010203040506070de5ccf5d02346c30378e1ffb869da63747f712c");
    EXPECT_EQ(hashPassword("", random), "SHA:000102030405060759b2b1143b4cb1059ec58d9722fb1c72471e0d85");
}

TEST(HashPassword, SaltedFreshEachTime) {
    const auto a = hashPassword(""), b = hashPassword("");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 60u);
    EXPECT_EQ(a->substr(0, 4), "SHA:");
    // Characters 4 to 19 are the salt and those from 20 on are the derived key; both differ
    // between two calls.
    EXPECT_NE(a->substr(4, 16), b->substr(4, 16));
    EXPECT_NE(a->substr(20), b->substr(20));
}

TEST(HashPassword, NullPasswordOrNoSaltGivesNothing) {
    EXPECT_FALSE(hashPassword(nullptr));
    FixedRandom failed("");
    EXPECT_FALSE(hashPassword("secret", failed));
    // Seven bytes cannot supply the eight-byte salt, so hashing fails.
    FixedRandom tooShort("1234567");
    EXPECT_FALSE(hashPassword("secret", tooShort));
}

TEST(ParseTaggedValue, Forms) {
    struct Case {
        const char* text;
        const char* method;
        const char* sub;
        const char* data;
    };
    // Per the cases: a tag before the first colon, optionally "method.sub", splits off the data.
    // Text without a colon gets method "NUL" and all of the text as data, and only the first colon
    // splits ("xyz:a:b").
    constexpr Case kCases[] = {
        {"DE3:abcd", "DE3", "", "abcd"},
        {"SHA.DE3:xy", "SHA", "DE3", "xy"},
        {"abc", "NUL", "", "abc"},
        {"a", "NUL", "", "a"},
        {"abcdef", "NUL", "", "abcdef"},
        {"SHA.DE3", "NUL", "", "SHA.DE3"},
        {"SHA.DE3x", "NUL", "", "SHA.DE3x"},
        {"SHA.DE3:", "SHA", "DE3", ""},
        {"NUL:", "NUL", "", ""},
        {"xyz:a:b", "xyz", "", "a:b"},
        {"", "", "", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        // Starting from "old" shows that every output is overwritten, even with an empty string.
        std::string m = "old", s = "old", d = "old";
        EXPECT_TRUE(parseTaggedValue(c.text, m, s, d));
        EXPECT_EQ(m, c.method);
        EXPECT_EQ(s, c.sub);
        EXPECT_EQ(d, c.data);
    }
}

}  // namespace
}  // namespace vantrel::crypto
