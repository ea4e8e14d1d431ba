/*
 * Checks both directions against the RFC 4648 vectors, and checks decoding of text with foreign
 * characters, padding in mid-stream and unpadded tails.
 */
#include "auth/base64.h"

#include <gtest/gtest.h>

namespace vantrel::auth {
namespace {

TEST(Base64, Rfc4648Vectors) {
    struct Case {
        const char* bytes;
        const char* text;
    };
    constexpr Case kCases[] = {{"", ""},
                               {"f", "Zg=="},
                               {"fo", "Zm8="},
                               {"foo", "Zm9v"},
                               {"foob", "Zm9vYg=="},
                               {"fooba", "Zm9vYmE="},
                               {"foobar", "Zm9vYmFy"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(base64Encode(c.bytes), c.text);
        EXPECT_EQ(base64Decode(c.text), c.bytes);
    }
    // Built with an explicit length because a const char* would end at the leading NUL; the bytes
    // 0x00, 0xFF, 0xFE give "AP/+", which covers the "+" and "/" symbols.
    EXPECT_EQ(base64Encode(std::string("\0\xff\xfe", 3)), "AP/+");
}

TEST(Base64, DecodingSkipsForeignCharactersAndKeepsAnUnpaddedTail) {
    struct Case {
        const char* text;
        const char* bytes;
    };
    // "YQ==YWJj" shows that padding flushes its group and decoding goes on with the next one,
    // while "Zm9vY" loses its lone last symbol.
    constexpr Case kCases[] = {
        {"YW Jj\r\n", "abc"}, {"YW*Jj", "abc"}, {"YWI=", "ab"},        {"YWI", "ab"},        {"Zm9vYg", "foob"},
        {"Zm9vY", "foo"},     {"YQ", "a"},      {"YWJj\0YWJj", "abc"}, {"YQ==YWJj", "aabc"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64Decode(c.text), c.bytes);
    }
}

}  // namespace
}  // namespace vantrel::auth
