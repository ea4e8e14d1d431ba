#include "utils/charset.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::utils {
namespace {

std::u16string wide(const std::string& utf8) {
    std::u16string out;
    EXPECT_TRUE(decodeStringToWide(out, "utf-8", utf8));
    return out;
}

TEST(DecodeToWide, ConvertsUtf8ToUtf16) {
    EXPECT_EQ(wide("Gr\xc3\xbc\xc3\x9f" "e"), u"Gr\u00fc\u00dfe");
    const std::u16string six = wide("caf\xc3\xa9" "es");  // seven bytes, one two-byte letter
    EXPECT_EQ(six.size(), 6u);
    EXPECT_EQ(six, u"caf\u00e9es");
}

TEST(DecodeToWide, EmptyRangeIsEmptyAndTrue) {
    std::u16string out = u"old";
    EXPECT_TRUE(decodeToWide(out, "utf-8", nullptr, nullptr));
    EXPECT_TRUE(out.empty());
}

TEST(DecodeToWide, LongInputComesOutWhole) {
    // 700 characters need 1400 output bytes: more than one 1024-byte chunk.
    std::string in;
    for (int i = 0; i < 350; ++i) in += "a\xc3\xa9";
    const std::u16string out = wide(in);
    ASSERT_EQ(out.size(), 700u);
    for (std::size_t i = 0; i < out.size(); i += 2) {
        EXPECT_EQ(out[i], u'a');
        EXPECT_EQ(out[i + 1], u'\u00e9');
    }
}

TEST(DecodeToWide, InvalidInputEndsTheTextUnrepresentableIsLeftOut) {
    // Only what was converted before an invalid byte is kept.
    EXPECT_EQ(wide("ab\xff" "cd"), u"ab");
    EXPECT_EQ(wide("\xc3(xyz"), u"");
    // U+1F600 has no UCS-2 form.
    EXPECT_EQ(wide("a\xf0\x9f\x98\x80" "b"), u"ab");
}

TEST(StreamConverter, IncompleteSequenceWaitsForTheNextWrite) {
    StreamConverter conv("utf-8", "ucs-2le");
    ASSERT_TRUE(conv.isOpen());
    conv << "x\xc3";
    conv.flush();
    conv << "\xa9y";
    EXPECT_EQ(conv.takeOutput(), std::string("x\0\xe9\0y\0", 6));
}

TEST(StreamConverter, DanglingByteAtTheEndIsNotOutput) {
    StreamConverter conv("utf-8", "ucs-2le");
    conv << "ab\xc3";
    EXPECT_EQ(conv.takeOutput(), std::string("a\0b\0", 4));
    // Written again after taking the output.
    // The dangling byte stayed pending: with "c" it is invalid, and the
    // bytes handed over with it go too.
    conv << "c";
    EXPECT_EQ(conv.takeOutput(), "");
    conv << "d";
    EXPECT_EQ(conv.takeOutput(), std::string("d\0", 2));
}

TEST(StreamConverter, InvalidInputKeepsOnlyWhatCameBefore) {
    StreamConverter conv("utf-8", "ucs-2le");
    conv << "ok";
    conv.flush();
    conv << "x\x80yz";
    EXPECT_EQ(conv.takeOutput(), std::string("o\0k\0x\0", 6)) << "earlier hand-overs stay";
}

TEST(StreamConverter, UnknownCharsetProducesNothing) {
    StreamConverter conv("utf-8", "no-such-charset");
    EXPECT_FALSE(conv.isOpen());
    conv << "abc";
    EXPECT_EQ(conv.takeOutput(), "");
}

// The test double is a library that cannot be loaded: conversions yield
// nothing, the failure is reported, nothing ends the process.
TEST(IconvLoader, MissingLibraryIsReportedNotFatal) {
    IconvLibrary missing;
    missing.file = "libvantrel-no-such-iconv.so.0";
    const auto lib = IconvLoader::library(missing);
    EXPECT_FALSE(lib->loaded());
    EXPECT_NE(lib->error(), "");
    {
        StreamConverter conv("utf-8", "ucs-2le");
        EXPECT_FALSE(conv.isOpen());
        EXPECT_NE(conv.libraryError(), "");
        std::u16string out = u"old";
        EXPECT_TRUE(decodeStringToWide(out, "utf-8", "abc"));
        EXPECT_EQ(out, u"");
    }
    IconvLibrary glibc;
    glibc.file = kDefaultIconvFile;
    ASSERT_TRUE(IconvLoader::library(glibc)->loaded());
    EXPECT_EQ(wide("abc"), u"abc");
}

TEST(IconvLoader, ConverterKeepsItsLibraryAcrossASwitch) {
    StreamConverter conv("utf-8", "ucs-2le");
    IconvLibrary missing;
    missing.file = "libvantrel-no-such-iconv.so.0";
    IconvLoader::library(missing);
    conv << "ok";
    EXPECT_EQ(conv.takeOutput(), std::string("o\0k\0", 4));
    IconvLibrary glibc;
    glibc.file = kDefaultIconvFile;
    IconvLoader::library(glibc);
}

TEST(PathDirectory, Cases) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case kCases[] = {
        {"", ""},
        {"C:\\logs\\debug.log", "C:\\logs\\"},
        {"logs/", "logs/"},
        {"a/b/", "a/"},
        {"/x", "/x"},
        {"C:\\dir/sub\\file", "C:\\dir/"},
        {"/var/log/vantrel/debug", "/var/log/vantrel/"},
        {"debug", "debug"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(pathDirectory(c.in), c.out);
    }
}

}  // namespace
}  // namespace vantrel::utils
