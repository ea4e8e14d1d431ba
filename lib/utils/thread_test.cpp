#include "utils/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vantrel::cell {
namespace {

using namespace std::chrono_literals;

TEST(Thread, JoinOfFinishedThread) {
    std::atomic<int> ran{0};
    ThreadHandle h;
    ASSERT_TRUE(startThread(&h, [](void* p) { ++*static_cast<std::atomic<int>*>(p); }, &ran));
    ASSERT_TRUE(h);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(joinThread(h));
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(h);
}

TEST(Thread, JoinWaitsForRunningThread) {
    std::atomic<bool> release{false};
    std::atomic<bool> done{false};
    struct Ctx {
        std::atomic<bool>* release;
        std::atomic<bool>* done;
    } ctx{&release, &done};
    ThreadHandle h;
    ASSERT_TRUE(startThread(
        &h,
        [](void* p) {
            auto* c = static_cast<Ctx*>(p);
            while (!*c->release) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(20ms);
            *c->done = true;
        },
        &ctx));
    release = true;
    EXPECT_TRUE(joinThread(h));
    EXPECT_TRUE(done) << "join returned before the thread ended";
}

TEST(Thread, EmptyHandleJoinsAtOnce) {
    ThreadHandle h;
    EXPECT_TRUE(joinThread(h));
}

TEST(Thread, NullHandleRunsDetached) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(startThread(nullptr, [](void* p) { *static_cast<std::atomic<bool>*>(p) = true; }, &ran));
    for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vantrel::cell
