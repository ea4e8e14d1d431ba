/*
 * Checks the log entry points end to end: each test installs a recording callback with
 * setLogCallback, writes through log and logFailure, and reads back what the recorder captured.
 * The fixture switches logging off after every test, so a recorder never receives lines from the
 * next one.
 */
#include "vpncore/pxfcommon.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vpncore/testing/core_log_recorder.h"

namespace pxfcommon {
namespace {

class PxfCommon : public ::testing::Test {
protected:
    void TearDown() override { setLogCallback(nullptr); }
};

TEST_F(PxfCommon, LogAndFailureReachCallback) {
    auto recorder = std::make_shared<vantrel::vpncore::testing::CoreLogRecorder>();
    setLogCallback(recorder);
    log("reader %s started", "thread");
    logFailure(7601, 22, "open failed: %d", 5);
    const auto lines = recorder->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].kind, kLogInfo);
    // log always passes code and detail as 0; only logFailure carries its own pair through, as the
    // second line shows.
    EXPECT_EQ(lines[0].code, 0);
    EXPECT_EQ(lines[0].detail, 0);
    EXPECT_EQ(lines[0].text, "reader thread started");
    EXPECT_EQ(lines[1].kind, kLogError);
    EXPECT_EQ(lines[1].code, 7601);
    EXPECT_EQ(lines[1].detail, 22);
    EXPECT_EQ(lines[1].text, "open failed: 5");
}

TEST_F(PxfCommon, NothingInstalledIsNoOp) {
    auto before = std::make_shared<vantrel::vpncore::testing::CoreLogRecorder>();
    setLogCallback(before);
    setLogCallback(nullptr);
    // A count of 1 means only the local pointer remains, so installing null released the slot's
    // reference.
    EXPECT_EQ(before.use_count(), 1) << "switching logging off keeps the old callback";
    log("dropped %d", 1);
    logFailure(1, 2, "dropped");
    EXPECT_TRUE(before->lines().empty());
    // Lines written while nothing was installed are gone, not held back.
    auto after = std::make_shared<vantrel::vpncore::testing::CoreLogRecorder>();
    setLogCallback(after);
    EXPECT_TRUE(after->lines().empty());
    log("kept");
    EXPECT_EQ(after->lines().size(), 1u);
}

TEST_F(PxfCommon, ReplacingReleasesPrevious) {
    auto first = std::make_shared<vantrel::vpncore::testing::CoreLogRecorder>();
    std::weak_ptr<vantrel::vpncore::testing::CoreLogRecorder> watch = first;
    // Moving in leaves the slot as sole owner, so the weak pointer expires exactly when the slot
    // lets go.
    setLogCallback(std::move(first));
    auto second = std::make_shared<vantrel::vpncore::testing::CoreLogRecorder>();
    setLogCallback(second);
    EXPECT_TRUE(watch.expired());
    log("to second");
    EXPECT_EQ(second->lines().size(), 1u);
}

}  // namespace
}  // namespace pxfcommon
