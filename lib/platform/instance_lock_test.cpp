#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/temp_folder.h"

namespace vantrel::platform {
namespace {

class InstanceLockTest : public ::testing::Test {
protected:
    TempFolder folder_;
    InstanceLocks locks_{folder_ / "run"};
};

TEST_F(InstanceLockTest, SecondHolderIsRefusedUntilReleased) {
    EXPECT_FALSE(locks_.isHeld("Global\\VPNChkEvent"));
    InstanceLock first = locks_.acquire("Global\\VPNChkEvent");
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::filesystem::exists(folder_ / "run/VPNChkEvent.lock"));
    EXPECT_TRUE(locks_.isHeld("Global\\VPNChkEvent"));
    EXPECT_TRUE(locks_.isHeld("VPNChkEvent"));  // the same machine-wide event

    errno = 0;
    EXPECT_FALSE(locks_.acquire("Global\\VPNChkEvent"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(locks_.acquire("Global\\GmChkEvent"));  // another name is free

    first.release();
    EXPECT_FALSE(locks_.isHeld("Global\\VPNChkEvent"));
    EXPECT_TRUE(locks_.acquire("Global\\VPNChkEvent"));
}

TEST_F(InstanceLockTest, MalformedNamesAreRefused) {
    const char* kBad[] = {"", "Global\\", "Global\\Global\\VPNChkEvent", "../x", ".hidden",
                          "a/b", "Local\\x", "sp ace"};
    for (const char* name : kBad) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_FALSE(locks_.acquire(name));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_FALSE(locks_.isHeld(name));
    }
}

TEST_F(InstanceLockTest, FolderWritableByOthersIsRefused) {
    ASSERT_TRUE(std::filesystem::create_directory(folder_ / "run"));
    ASSERT_EQ(chmod((folder_ / "run").c_str(), 0777), 0);
    errno = 0;
    EXPECT_FALSE(locks_.acquire("VPNChkEvent"));
    EXPECT_EQ(errno, EPERM);
}

}  // namespace
}  // namespace vantrel::platform
