#include "utils/clock.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vantrel::utils {
namespace {

using namespace std::chrono_literals;

// The time scale only moves the clock of a program under a test root; a
// program the system starts keeps real time whatever it is given.
TEST(TestScaledClock, TheTimeScaleCountsOnlyUnderATestRoot) {
    struct Case {
        const char* root;
        const char* scale;                    // null: unset
        std::chrono::milliseconds reconnect;  // what 30 s of the clock last
    };
    const Case cases[] = {
        {"", "10", 30s},           {"", nullptr, 30s},       {"/tmp/root", nullptr, 30s},
        {"/tmp/root", "10", 3s},   {"/tmp/root", "0", 30s},  {"/tmp/root", "1001", 30s},
        {"/tmp/root", "10x", 30s}, {"/tmp/root", "-5", 30s}, {"/tmp/root", "", 30s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " " + (c.scale ? c.scale : "unset"));
        if (c.scale) {
            ::setenv(kTimeScaleVariable, c.scale, 1);
        } else {
            ::unsetenv(kTimeScaleVariable);
        }
        const Clock& clock = testScaledClock(c.root);
        EXPECT_EQ(clock.realSpan(30s), c.reconnect);
        EXPECT_EQ(&clock == &steadyClock(), c.reconnect == 30s);
    }
    ::unsetenv(kTimeScaleVariable);
}

}  // namespace
}  // namespace vantrel::utils
