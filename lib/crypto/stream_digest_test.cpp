/*
 * Checks the MD5 and SHA-1 streams against published digests, and checks that digest() ends a
 * message. It also checks that bytes, NUL included, are digested exactly and that the base stream
 * digests nothing. Finally it checks the HMAC-MD5 and PBKDF2-HMAC-SHA1 helpers against RFC
 * vectors. Results are compared as lower-case hex through hexDigest() or toHex.
 */
#include "crypto/stream_digest.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::crypto {
namespace {

TEST(StreamDigest, KnownAnswers) {
    struct Case {
        const char* name;
        bool sha1;
        const char* input;
        const char* hex;
    };
    constexpr Case kCases[] = {
        // RFC 1321 appendix A.5
        {"md5 a", false, "a", "0cc175b9c0f1b6a831c399e269772661"},
        {"md5 abc", false, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"md5 message digest", false, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"md5 80 digits", false, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // FIPS 180 examples
        {"sha1 abc", true, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha1 two blocks", true, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        StreamDigestMD5 md5;
        StreamDigestSHA1 sha1;
        // Both streams are built on each pass; the case's stream is reached through a base-class
        // reference, so hexDigest() is called virtually.
        StreamDigest& d = c.sha1 ? static_cast<StreamDigest&>(sha1) : md5;
        d << c.input;
        EXPECT_EQ(d.hexDigest(), c.hex);
    }
}

TEST(StreamDigest, DigestEndsTheMessage) {
    StreamDigestMD5 md5;
    // Nothing has been written, so nothing is pending and length_ is still 0.
    EXPECT_EQ(md5.digest(), "");
    md5 << "abc";
    const std::string first = md5.hexDigest();
    EXPECT_EQ(first, "900150983cd24fb0d6963f7d28e17f72");
    // Asking again without writing gives the same digest.
    EXPECT_EQ(md5.hexDigest(), first);
    // Writing starts a new message.
    md5 << "abc";
    // Writing "abc" again starts a fresh message, so this is the digest of "abc", not of "abcabc".
    EXPECT_EQ(md5.hexDigest(), first);
    // Two writes with no digest() between them form one message.
    md5 << "message "
        << "digest";
    EXPECT_EQ(md5.hexDigest(), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(StreamDigest, BinaryBytesAndSingleCharacters) {
    StreamDigestSHA1 a;
    // put() of a single character goes through overflow(), one byte per call.
    for (char c : std::string("abc")) a.put(c);
    EXPECT_EQ(a.hexDigest(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // A NUL byte is digested like any other.
    StreamDigestMD5 b, c;
    b.write("a\0b", 3);
    c << "ab";
    EXPECT_EQ(b.digest().size(), 16u);
    // The second digest() of b returns its stored value, as nothing new was written.
    EXPECT_NE(b.digest(), c.digest());
}

TEST(StreamDigest, PlainStreamDigestsNothing) {
    StreamDigest d;
    d << "abc";
    // EVP_md_null gives a zero-length digest, so the result is empty even after bytes were
    // written.
    EXPECT_EQ(d.digest(), "");
}

TEST(HmacMd5, Rfc2104AndRfc2195) {
    EXPECT_EQ(toHex(hmacMd5(std::string(16, '\x0b'), "Hi There")), "9294727a3638bb1c13f48ef8158bfc9d");
    EXPECT_EQ(toHex(hmacMd5("Jefe", "what do ya want for nothing?")), "750c783e6ab0b503eaa86e310a5db738");
    EXPECT_EQ(toHex(hmacMd5(std::string(16, '\xaa'), std::string(50, '\xdd'))), "56be34521d144c88dbb8c733f0e8b3f6");
    // RFC 2195 (CRAM-MD5) worked example.
    EXPECT_EQ(toHex(hmacMd5("tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>")),
              "b913a602c7eda7a495b4e6e7334d3890");
    // RFC 2202: a key longer than a block is hashed first.
    EXPECT_EQ(toHex(hmacMd5(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
              "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
    // An empty key and empty data still yield a full 16-byte MAC.
    EXPECT_EQ(hmacMd5("", "").size(), 16u);
}

TEST(Pbkdf2HmacSha1, Rfc6070) {
    struct Case {
        std::string password, salt;
        int iterations;
        std::size_t length;
        const char* hex;
    };
    const Case cases[] = {
        {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    // The NUL-containing password and salt are built with explicit lengths and passed by size, so
    // the bytes after each NUL count.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(toHex(pbkdf2HmacSha1(c.password, c.salt, c.iterations, c.length)), c.hex);
    }
}

}  // namespace
}  // namespace vantrel::crypto
