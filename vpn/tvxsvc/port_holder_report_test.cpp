#include "tvxsvc/port_holder_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "utils/testing/fake_clock.h"

namespace vantrel::tvxsvc {
namespace {

std::string holders(int n) {
    return "127.0.0.1:43434 (UDP) is also held by a socket of uid 1001 at 127.0.0.1 (inode " + std::to_string(n) + ")";
}

// What was written to `out` so far.
std::string written(std::FILE* out) {
    std::fflush(out);
    std::rewind(out);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
    return text;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A user whose sockets come and go makes a new set at every look: the
// journal gets 20 lines a window, then a notice, and the count once the
// next window opens; a set seen again is not written again.
TEST(PortHolderReport, ANewSetAtEveryLookIsRationedOnStderr) {
    utils::testing::FakeClock clock;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    PortHolderReport report(clock, out);
    report.report(holders(0));
    report.report(holders(0));
    report.report("");
    for (int i = 1; i <= 100; ++i) report.report(holders(i));
    std::string text = written(out);
    EXPECT_EQ(count(text, "Control port: "), 20u) << text;
    EXPECT_NE(text.find("Control port: " + holders(0) + "; clients of this version take no datagram from it.\n"),
              std::string::npos);
    EXPECT_EQ(count(text, "Lines on other holders of the control port are held back: more than 20 in 10 s.\n"), 1u)
        << text;

    clock.advance(std::chrono::seconds(11));
    report.report(holders(101));
    text = written(out);
    EXPECT_NE(text.find("81 more line(s) on other holders of the control port were held back.\nControl port: " +
                        holders(101) + "; clients of this version take no datagram from it.\n"),
              std::string::npos)
        << text;
    std::fclose(out);
}

}  // namespace
}  // namespace vantrel::tvxsvc
