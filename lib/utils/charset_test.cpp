/*
 * Tests the text conversions: one-shot UTF-8 to UTF-16 decoding, the StreamConverter's write,
 * flush and takeOutput cycle, the switching of the process's iconv library through IconvLoader,
 * and pathDirectory. The stream cases run on two loaded libraries, and each result is checked
 * against a one-shot decode of the same bytes. The loader's choice holds for the whole process, so
 * every test that switches libraries selects the default one again before it ends.
 */
#include "utils/charset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/testing/program_path.h"

namespace vantrel::utils {
namespace {

// Fails the test when decoding reports false, then returns whatever `out` holds.
std::u16string wide(const std::string& utf8) {
    std::u16string out;
    EXPECT_TRUE(decodeStringToWide(out, "utf-8", utf8));
    return out;
}

TEST(DecodeToWide, ConvertsUtf8ToUtf16) {
    EXPECT_EQ(wide("Gr\xc3\xbc\xc3\x9f"
                   "e"),
              u"Gr\u00fc\u00dfe");
    const std::u16string six = wide(
        "caf\xc3\xa9"
        "es");  // seven bytes, one two-byte letter
    EXPECT_EQ(six.size(), 6u);
    EXPECT_EQ(six, u"caf\u00e9es");
}

TEST(DecodeToWide, EmptyRangeIsEmptyAndTrue) {
    // `out` starts non-empty, so the check shows that decoding replaces the old text instead of
    // appending to it.
    std::u16string out = u"old";
    EXPECT_TRUE(decodeToWide(out, "utf-8", nullptr, nullptr));
    EXPECT_TRUE(out.empty());
}

TEST(DecodeToWide, LongInputComesOutWhole) {
    // 700 characters need 1400 output bytes: more than one 1024-byte chunk.
    std::string in;
    // Each pass adds 3 bytes and 2 UTF-16 units, so the input is 1050 bytes long.
    for (int i = 0; i < 350; ++i) in += "a\xc3\xa9";
    const std::u16string out = wide(in);
    ASSERT_EQ(out.size(), 700u);
    // The check steps by pairs, so a unit dropped or repeated at a chunk boundary shifts every
    // later pair and fails the test.
    for (std::size_t i = 0; i < out.size(); i += 2) {
        EXPECT_EQ(out[i], u'a');
        EXPECT_EQ(out[i + 1], u'\u00e9');
    }
}

// UTF-16LE bytes as wide text.
std::u16string fromUtf16le(const std::string& bytes) {
    std::u16string out;
    // The low byte comes first: "a\0" gives u'a'. The loop needs i + 1 < size, so an odd trailing
    // byte is dropped.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8);
    return out;
}

TEST(StreamConverter, TextAfterALeftOutUnitIsConverted) {
    // Each write is handed over on its own (flushed) before the next.
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::u16string out;
    };
    // 1201 bytes with the invalid byte at offset 600, so the output must keep all 1200 letters
    // around it.
    const std::string longText = std::string(600, 'a') + "\xff" + std::string(600, 'b');
    const Case kCases[] = {
        {"0xff never starts UTF-8",
         {"ab\xff"
          "cd"},
         u"abcd"},
        {"0xfe never starts UTF-8",
         {"\xfe"
          "x"},
         u"x"},
        {"stray continuation byte", {"x\x80yz"}, u"xyz"},
        {"overlong NUL",
         {"a\xc0\x80"
          "b"},
         u"ab"},
        {"five-byte lead",
         {"a\xf8\x88\x80\x80\x80"
          "b"},
         u"ab"},
        {"lead byte without continuation", {"\xc3(xyz"}, u"(xyz"},
        {"three-byte sequence cut short", {"\xe2\x82x"}, u"x"},
        {"UTF-16 surrogate",
         {"a\xed\xa0\x80"
          "b"},
         u"ab"},
        {"above U+10FFFF",
         {"a\xf4\x90\x80\x80"
          "b"},
         u"ab"},
        {"U+1F600 has no UCS-2 form",
         {"a\xf0\x9f\x98\x80"
          "b"},
         u"ab"},
        {"write after one that left a character out", {"a\xf0\x9f\x98\x80", "cd"}, u"acd"},
        {"character split after a left-out one",
         {"a\xf0\x9f\x98\x80"
          "b\xc3",
          "\xa9"
          "cd"},
         u"ab\u00e9cd"},
        {"invalid byte ends a write", {"ab\xff", "cd"}, u"abcd"},
        {"five-byte lead ends a write", {"ab\xf8", "cd"}, u"abcd"},
        {"lead byte ends a write, ASCII follows", {"ab\xc3", "c"}, u"abc"},
        {"earlier writes stay", {"ok", "x\x80yz"}, u"okxyz"},
        {"invalid byte inside a text longer than the area",
         {longText},
         std::u16string(600, u'a') + std::u16string(600, u'b')},
    };
    // glibc skips such units itself ("//IGNORE"); the stand-in stops at each.
    IconvLibrary glibc;
    glibc.file = kDefaultIconvFile;
    // The second library is loaded from a shared object next to the test program, through its own
    // open, convert and close entry points.
    IconvLibrary stopping{utils::testing::fromThisProgram("libstopping_iconv.so"), "stopping_iconv_open",
                          "stopping_iconv", "stopping_iconv_close"};
    for (const IconvLibrary& library : {glibc, stopping}) {
        SCOPED_TRACE(library.file);
        // Selecting a library returns an object that reports whether it loaded and why not. The
        // second call only fetches the message.
        ASSERT_TRUE(IconvLoader::library(library)->loaded()) << IconvLoader::library(library)->error();
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            // Each case gets a fresh converter, so bytes left pending by one case cannot reach the
            // next.
            StreamConverter conv("utf-8", "ucs-2le");
            ASSERT_TRUE(conv.isOpen());
            std::string all;
            for (const std::string& w : c.writes) {
                conv << w;
                conv.flush();
                all += w;
            }
            EXPECT_EQ(fromUtf16le(conv.takeOutput()), c.out);
            // Decoding the joined writes in one call must give the same text, so splitting the
            // input into flushed writes never changes the result.
            EXPECT_EQ(wide(all), c.out) << "all at once";
        }
    }
    // Switches back to the default library, so later tests do not run on the second one.
    IconvLoader::library(glibc);
}

TEST(StreamConverter, IncompleteSequenceWaitsForTheNextWrite) {
    StreamConverter conv("utf-8", "ucs-2le");
    ASSERT_TRUE(conv.isOpen());
    conv << "x\xc3";
    conv.flush();
    conv << "\xa9y";
    // 0xc3 is a lead byte, so it waits after the flush. "\xa9" completes é, which gives x 0, e9 0,
    // y 0: 6 bytes.
    EXPECT_EQ(conv.takeOutput(), std::string("x\0\xe9\0y\0", 6));
}

TEST(StreamConverter, DanglingByteAtTheEndIsNotOutput) {
    StreamConverter conv("utf-8", "ucs-2le");
    conv << "ab\xc3";
    // takeOutput without a flush still returns the complete characters. Only the unfinished lead
    // byte stays back.
    EXPECT_EQ(conv.takeOutput(), std::string("a\0b\0", 4));
    // Written again after taking the output: the dangling byte stayed
    // pending; with "c" after it, it is invalid and left out alone.
    conv << "c";
    EXPECT_EQ(conv.takeOutput(), std::string("c\0", 2));
}

TEST(StreamConverter, UnknownCharsetProducesNothing) {
    StreamConverter conv("utf-8", "no-such-charset");
    EXPECT_FALSE(conv.isOpen());
    conv << "abc";
    // A converter that failed to open yields empty output, not an error.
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
        // With no library loaded, decoding still reports true but leaves `out` empty.
        EXPECT_TRUE(decodeStringToWide(out, "utf-8", "abc"));
        EXPECT_EQ(out, u"");
    }
    IconvLibrary glibc;
    glibc.file = kDefaultIconvFile;
    // Switches back to the default library, so later tests decode normally.
    ASSERT_TRUE(IconvLoader::library(glibc)->loaded());
    EXPECT_EQ(wide("abc"), u"abc");
}

TEST(IconvLoader, ConverterKeepsItsLibraryAcrossASwitch) {
    // The converter is created under the default library before the switch. Its later output shows
    // it keeps that library.
    StreamConverter conv("utf-8", "ucs-2le");
    IconvLibrary missing;
    missing.file = "libvantrel-no-such-iconv.so.0";
    IconvLoader::library(missing);
    conv << "ok";
    EXPECT_EQ(conv.takeOutput(), std::string("o\0k\0", 4));
    IconvLibrary glibc;
    glibc.file = kDefaultIconvFile;
    // Switches back to the default library.
    IconvLoader::library(glibc);
}

TEST(PathDirectory, Cases) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Texts with no separator after the first character come back unchanged, as "debug" and "/x"
    // show.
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
