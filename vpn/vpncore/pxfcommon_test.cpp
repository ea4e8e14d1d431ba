#include "vpncore/pxfcommon.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace pxfcommon {
namespace {

struct Line {
    int kind;
    int code;
    int detail;
    std::string text;
};

class Recorder : public LogCallback {
public:
    void write(int kind, int code, int detail, const char* format, va_list args) override {
        char buf[256];
        std::vsnprintf(buf, sizeof buf, format, args);
        lines.push_back({kind, code, detail, buf});
    }
    std::vector<Line> lines;
};

class PxfCommon : public ::testing::Test {
protected:
    void TearDown() override { setLogCallback(nullptr); }
};

TEST_F(PxfCommon, LogAndFailureReachCallback) {
    auto recorder = std::make_shared<Recorder>();
    setLogCallback(recorder);
    log("reader %s started", "thread");
    logFailure(7601, 22, "open failed: %d", 5);
    ASSERT_EQ(recorder->lines.size(), 2u);
    EXPECT_EQ(recorder->lines[0].kind, kLogInfo);
    EXPECT_EQ(recorder->lines[0].code, 0);
    EXPECT_EQ(recorder->lines[0].detail, 0);
    EXPECT_EQ(recorder->lines[0].text, "reader thread started");
    EXPECT_EQ(recorder->lines[1].kind, kLogError);
    EXPECT_EQ(recorder->lines[1].code, 7601);
    EXPECT_EQ(recorder->lines[1].detail, 22);
    EXPECT_EQ(recorder->lines[1].text, "open failed: 5");
}

TEST_F(PxfCommon, NothingInstalledIsNoOp) {
    log("dropped %d", 1);
    logFailure(1, 2, "dropped");
}

TEST_F(PxfCommon, ReplacingReleasesPrevious) {
    auto first = std::make_shared<Recorder>();
    std::weak_ptr<Recorder> watch = first;
    setLogCallback(std::move(first));
    auto second = std::make_shared<Recorder>();
    setLogCallback(second);
    EXPECT_TRUE(watch.expired());
    log("to second");
    EXPECT_EQ(second->lines.size(), 1u);
}

}  // namespace
}  // namespace pxfcommon
