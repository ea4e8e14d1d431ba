/*
 * Tests formatMessage through a variadic wrapper that builds the va_list. It checks that
 * conversions match printf, that control characters in arguments are escaped, that %n stores
 * nothing, that %m gives errno's text, and that output is cut at the given maximum.
 */
#include "log/internal/message_format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace vantrel::log::internal {
namespace {

[[gnu::format(printf, 2, 3)]] std::string fmt(std::size_t max, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = formatMessage(format, args, max);
    va_end(args);
    return out;
}

TEST(FormatMessage, ConversionsMatchPrintf) {
    struct Case {
        const char* name;
        std::string got;
        const char* want;
    };
    const int64_t big = -1234567890123LL;
    // Ints too wide for %hhd and %hu: printf narrows them, and so must we.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    const std::string ints = fmt(1023, "%d|%5i|%-4u|%x|%#o|%hhd|%hu", -7, 42, 3u, 255u, 8u, 300, 70000);
#pragma GCC diagnostic pop
    const Case kCases[] = {
        {"ints", ints, "-7|   42|3   |ff|010|44|4464"},
        {"longs",
         fmt(1023, "%ld %llu %lld %zu %jd", -5L, 6ULL, static_cast<long long>(big), std::size_t{9}, intmax_t{-2}),
         "-5 6 -1234567890123 9 -2"},
        {"star width and precision", fmt(1023, "[%*d][%-*d][%.*s][%.*s]", 4, 1, 3, 2, 2, "abcdef", -1, "xy"),
         "[   1][2  ][ab][xy]"},
        {"floats", fmt(1023, "%.2f %e %g %Lg", 1.005, 1500.0, 0.5, 2.5L), "1.00 1.500000e+03 0.5 2.5"},
        {"percent and char", fmt(1023, "100%% %c", 'z'), "100% z"},
        {"format newline kept", fmt(1023, "a\nb %s\n", "c"), "a\nb c\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(FormatMessage, ArgumentsAreEscaped) {
    // Newline and carriage return become backslash escapes, other control bytes and 0x7f become \x
    // hex, and the tab is kept.
    EXPECT_EQ(fmt(1023, "%s", "a\nb\rc\td\x01\x7f"), "a\\nb\\rc\td\\x01\\x7f");
    EXPECT_EQ(fmt(1023, "%c%c", '\n', 'x'), "\\nx");
    // The width of 5 counts the one raw byte, so four spaces precede the two-character escape.
    EXPECT_EQ(fmt(1023, "%5s|", "\n"), "    \\n|") << "padding counts the raw text";
    // Positional arguments: everything is escaped, the format's text too.
    EXPECT_EQ(fmt(1023, "%2$s %1$s\n", "b", "a\n"), "a\\n b\\n");
}

TEST(FormatMessage, PercentNStoresNothing) {
    int n = 77;
    // n keeps its value 77, proving %n wrote nothing.
    EXPECT_EQ(fmt(1023, "ab%nc", &n), "abc");
    EXPECT_EQ(n, 77);
}

TEST(FormatMessage, ErrnoTextForPercentM) {
    errno = ENOENT;
    EXPECT_EQ(fmt(1023, "open: %m"), std::string("open: ") + std::strerror(ENOENT));
}

TEST(FormatMessage, CutAtTheLimit) {
    EXPECT_EQ(fmt(5, "%s", "abcdefgh"), "abcde");
    // "abc" plus "12345" is cut to 5 bytes: "abc12".
    EXPECT_EQ(fmt(5, "abc%d", 12345), "abc12");
    EXPECT_EQ(fmt(5, "abcdefgh%d", 1), "abcde");
    // The limit counts escaped output: 4 bytes fit "\n\n" escaped whole, while 3 cut inside the
    // second escape.
    EXPECT_EQ(fmt(4, "%s", "\n\n"), "\\n\\n");
    EXPECT_EQ(fmt(3, "%s", "\n\n"), "\\n\\");
}

}  // namespace
}  // namespace vantrel::log::internal
