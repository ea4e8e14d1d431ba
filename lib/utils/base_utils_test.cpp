/*
 * Unit tests for small helpers: bounded snprintf, hex encoding and decoding, month names, GUID
 * text, UTF-8/UTF-16 conversion, errno and socket error text, and a tick counter that extends a
 * wrapping 32-bit tick. They also cover an interval timer on a fake clock, next-occurrence
 * schedule times under a fixed time zone, and 64-bit file seeks. Clocks and ticks are injected, so
 * every case is deterministic. The schedule tests set TZ for each test and restore it afterwards.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/error_text.h"
#include "utils/file_seek.h"
#include "utils/format.h"
#include "utils/hex.h"
#include "utils/schedule_time.h"
#include "utils/testing/fake_clock.h"
#include "utils/text.h"
#include "utils/tick.h"

namespace vantrel::utils {
namespace {

TEST(SafeSnprintf, CutsAndTerminatesWithinTheBuffer) {
    struct Case {
        const char* name;
        std::size_t size;
        const char* text;
        int ret;
        const char* out;
    };
    // `ret` is the count actually stored, capped at size - 1, not the length the text would need:
    // "abcdefghij" into 4 bytes returns 3.
    const Case kCases[] = {
        {"fits", 8, "abc", 3, "abc"},          {"exactly size-1", 4, "abc", 3, "abc"},
        {"one too long", 4, "abcd", 3, "abc"}, {"much too long", 4, "abcdefghij", 3, "abc"},
        {"size 1", 1, "abc", 0, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Guard bytes after the buffer catch a write past its end.
        std::vector<char> buf(c.size + 4, '#');
        EXPECT_EQ(safeSnprintf(buf.data(), c.size, "%s", c.text), c.ret);
        EXPECT_STREQ(buf.data(), c.out);
        for (std::size_t i = c.size; i < buf.size(); ++i) EXPECT_EQ(buf[i], '#') << "wrote past the buffer at " << i;
    }
}

TEST(SafeSnprintf, NullOrEmptyBufferWritesNothing) {
    // A null buffer or a size of 0 returns 0 with no write at all, not even a terminator.
    EXPECT_EQ(safeSnprintf(nullptr, 10, "x"), 0);
    char c = '#';
    EXPECT_EQ(safeSnprintf(&c, 0, "x"), 0);
    EXPECT_EQ(c, '#');
}

TEST(Hex, EncodeDecodeAndColons) {
    const uint8_t bytes[] = {0x00, 0x0a, 0xff, 0x5C};
    char buf[9];
    ASSERT_TRUE(hexEncode(bytes, 4, sizeof buf, buf));
    EXPECT_STREQ(buf, "000aff5c");
    // Eight digits plus the terminator need 9 bytes; with 8 the call fails and leaves an empty
    // string.
    EXPECT_FALSE(hexEncode(bytes, 4, sizeof buf - 1, buf)) << "too small";
    EXPECT_STREQ(buf, "");
    char one[1] = {'#'};
    // Zero input bytes need room only for the terminator, but the output buffer must not be null.
    EXPECT_TRUE(hexEncode(bytes, 0, 1, one));
    EXPECT_STREQ(one, "");
    EXPECT_FALSE(hexEncode(bytes, 0, 1, nullptr));

    char colons[12];
    formatHexColons(colons, bytes, 4);
    EXPECT_STREQ(colons, "00:0a:ff:5c");

    uint8_t out[4] = {};
    // An odd count decodes whole pairs only: "0A1" yields one byte and the trailing digit is
    // ignored.
    EXPECT_EQ(hexDecode("0A1", 3, out), 1u);
    EXPECT_EQ(out[0], 0x0A);
    // Non-hex digits do not make the call fail; the test pins the byte they produce.
    EXPECT_EQ(hexDecode("zz", 2, out), 1u);
    EXPECT_EQ(out[0], 0xEF);
    EXPECT_EQ(hexDecode("000aFF5c", 8, out), 4u);
    EXPECT_EQ(std::memcmp(out, bytes, 4), 0);
}

TEST(Text, MonthGuidAndUtf) {
    EXPECT_STREQ(monthName(0), "Jan");
    EXPECT_STREQ(monthName(11), "Dec");
    EXPECT_STREQ(monthName(12), "Jan");
    EXPECT_STREQ(monthName(-1), "Jan");
    const Guid g{0x01234567, 0x89ab, 0xcdef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    EXPECT_EQ(guidToString(g), "01234567-89ab-cdef-0123-456789abcdef");
    const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a, é, €, 😀
    const std::u16string w = utf8ToUtf16(s);
    EXPECT_EQ(w, (std::u16string{u'a', u'\u00e9', u'\u20ac', 0xD83D, 0xDE00}));
    EXPECT_EQ(utf16ToUtf8(w), s);
    // Invalid UTF-8 gives an empty result rather than a partial one.
    EXPECT_TRUE(utf8ToUtf16("\xc3").empty()) << "truncated sequence";
    EXPECT_TRUE(utf8ToUtf16("\xc0\x80").empty()) << "overlong form";
    EXPECT_TRUE(ansiToWide(nullptr).empty());
}

TEST(SystemErrorText, NumberThenMessage) {
    errno = ENOENT;
    EXPECT_STREQ(systemErrorText(), "(2) No such file or directory");
    errno = 99999;
    EXPECT_STREQ(systemErrorText(), "(99999) ") << "no message, nothing after the blank";
    setSocketError(ECONNREFUSED);
    errno = 0;
    // With kSocketError the number comes from setSocketError, not errno, which is cleared here to
    // show that.
    EXPECT_STREQ(systemErrorText(kSocketError), "(111) Connection refused");
    setSocketError(-2);  // EAI_NONAME
    // Negative numbers are looked up as resolver codes.
    EXPECT_STREQ(systemErrorText(kSocketError), "(-2) Name or service not known");
}

TEST(TickCounter, KeepsIncreasingAcrossTheWrap) {
    // Each value below the previous one counts one wrap. 0x00000005 after 0xFFFFFFFF gives 2^32 +
    // 5; 0x100 and 0xFFFFFFF0 are added to that same base; 0x00000001 after 0xFFFFFFF0 gives 2^33
    // + 1.
    std::vector<uint32_t> ticks = {0xFFFFFF00u, 0xFFFFFFFFu, 0x00000005u, 0x00000100u, 0xFFFFFFF0u, 0x00000001u};
    std::size_t i = 0;
    TickCounter counter([&] { return ticks[i++]; });
    uint64_t prev = 0;
    std::vector<uint64_t> got;
    for (std::size_t k = 0; k < ticks.size(); ++k) {
        const uint64_t now = counter.now();
        EXPECT_GT(now, prev) << "at step " << k;
        prev = now;
        got.push_back(now);
    }
    EXPECT_EQ(got[2], (uint64_t{1} << 32) + 5);
    EXPECT_EQ(got[5], (uint64_t{2} << 32) + 1);
}

TEST(TickCounter, SameTickTwiceIsNoWrap) {
    // Only a strictly smaller tick counts as a wrap.
    std::vector<uint32_t> ticks = {0x10u, 0x10u, 0x11u};
    std::size_t i = 0;
    TickCounter counter([&] { return ticks[i++]; });
    EXPECT_EQ(counter.now(), 0x10u);
    EXPECT_EQ(counter.now(), 0x10u) << "two calls within one millisecond";
    EXPECT_EQ(counter.now(), 0x11u);
}

TEST(IntervalTimer, ExpiresAfterWholeSecondsAndStaysExpired) {
    testing::FakeClock clock(1000);
    IntervalTimer timer(60, clock);
    EXPECT_FALSE(timer.isExpired()) << "not started";
    clock.advance(std::chrono::hours(1));
    // Before restart() the timer never expires, however much time passes.
    EXPECT_FALSE(timer.isExpired());
    timer.restart();
    // Sixty seconds end at exactly 60000 ms: 59999 ms is not expired, one more millisecond is.
    clock.advance(std::chrono::milliseconds(59999));
    EXPECT_FALSE(timer.isExpired());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(timer.isExpired());
    clock.advance(std::chrono::hours(1));
    EXPECT_TRUE(timer.isExpired());
    timer.restart();
    EXPECT_FALSE(timer.isExpired());
    clock.advance(std::chrono::hours(1));
    timer.stop();
    EXPECT_FALSE(timer.isExpired()) << "stopped";
}

// Schedule times under a fixed zone with daylight saving.
class ScheduleTime : public ::testing::Test {
protected:
    // TZ is saved, set and then tzset() is called, so that mktime and the code under test use the
    // new zone. TearDown restores TZ or removes it.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        oldTz_ = tz ? tz : "";
        hadTz_ = tz != nullptr;
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    void TearDown() override {
        if (hadTz_) {
            setenv("TZ", oldTz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    static int64_t local(int y, int mon, int d, int h, int mi, int s) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mon - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        // -1 lets mktime decide whether daylight saving applies at that local time.
        tm.tm_isdst = -1;
        return static_cast<int64_t>(std::mktime(&tm));
    }

private:
    std::string oldTz_;
    bool hadTz_ = false;
};

TEST_F(ScheduleTime, Hourly) {
    // A time exactly at the target gives the next one, an hour later; one second before gives the
    // same hour.
    EXPECT_EQ(nextHourlyTime(30, local(2026, 3, 10, 9, 30, 0)), local(2026, 3, 10, 10, 30, 0));
    EXPECT_EQ(nextHourlyTime(30, local(2026, 3, 10, 9, 29, 59)), local(2026, 3, 10, 9, 30, 0));
}

TEST_F(ScheduleTime, Daily) {
    EXPECT_EQ(nextDailyTime(30, 10, local(2026, 3, 10, 10, 30, 15)), local(2026, 3, 11, 10, 30, 0));
    EXPECT_EQ(nextDailyTime(30, 10, local(2026, 3, 10, 10, 29, 59)), local(2026, 3, 10, 10, 30, 0));
    // Across the spring change (29 March 2026): still 10:30 local time.
    EXPECT_EQ(nextDailyTime(30, 10, local(2026, 3, 28, 12, 0, 0)), local(2026, 3, 29, 10, 30, 0));
    // The day across the change is 23 hours long, so a fixed 24-hour step would land at 11:30.
    EXPECT_EQ(local(2026, 3, 29, 10, 30, 0) - local(2026, 3, 28, 10, 30, 0), 23 * 3600);
}

TEST_F(ScheduleTime, WeekDay) {
    // 15 March 2026 is a Sunday.
    EXPECT_EQ(nextWeekDayTime(7, 0, 12, local(2026, 3, 15, 9, 0, 0)), local(2026, 3, 15, 12, 0, 0));
    EXPECT_EQ(nextWeekDayTime(7, 0, 12, local(2026, 3, 15, 12, 0, 0)), local(2026, 3, 22, 12, 0, 0));
    EXPECT_EQ(nextWeekDayTime(1, 15, 8, local(2026, 3, 15, 9, 0, 0)), local(2026, 3, 16, 8, 15, 0));
    EXPECT_EQ(nextWeekDayTime(6, 0, 0, local(2026, 3, 15, 9, 0, 0)), local(2026, 3, 21, 0, 0, 0));
}

TEST_F(ScheduleTime, MonthDay) {
    EXPECT_EQ(nextMonthDayTime(20, 0, 6, local(2026, 3, 15, 9, 0, 0)), local(2026, 3, 20, 6, 0, 0));
    EXPECT_EQ(nextMonthDayTime(10, 0, 6, local(2026, 3, 15, 9, 0, 0)), local(2026, 4, 10, 6, 0, 0));
    // At the exact minute the next month's day is taken, as in the hourly and weekly cases.
    EXPECT_EQ(nextMonthDayTime(15, 0, 9, local(2026, 3, 15, 9, 0, 0)), local(2026, 4, 15, 9, 0, 0));
    EXPECT_EQ(nextMonthDayTime(15, 1, 9, local(2026, 3, 15, 9, 0, 0)), local(2026, 3, 15, 9, 1, 0));
    // 31 April rolls over to 1 May.
    EXPECT_EQ(nextMonthDayTime(31, 0, 6, local(2026, 4, 2, 9, 0, 0)), local(2026, 5, 1, 6, 0, 0));
}

TEST(FileSeek, SeeksBeyond4GiBAndSwitchesDirection) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_GE(std::fputs("hello", f), 0);
    EXPECT_EQ(fileSeek64(f, 0, SEEK_SET), 0);
    char buf[6] = {};
    ASSERT_EQ(std::fread(buf, 1, 5, f), 5u);
    EXPECT_STREQ(buf, "hello");
    // Switching from reading to writing on a stdio stream needs a seek in between; the seek to the
    // end provides it.
    EXPECT_EQ(fileSeek64(f, 0, SEEK_END), 0);  // read to write without an explicit flush
    ASSERT_GE(std::fputs("!", f), 0);
    const int64_t far = (int64_t{1} << 32) + 7;
    // 2^32 + 7 checks that offsets above 32 bits survive both the seek and the tell.
    EXPECT_EQ(fileSeek64(f, far, SEEK_SET), 0);
    EXPECT_EQ(fileTell64(f), far);
    EXPECT_EQ(fileSeek64(nullptr, 1, SEEK_SET), 0);
    EXPECT_EQ(fileTell64(nullptr), 0);
    std::fclose(f);
}

}  // namespace
}  // namespace vantrel::utils
