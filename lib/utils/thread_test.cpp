#include "utils/thread.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "utils/thread_name.h"

namespace vantrel::cell {
namespace {

using namespace std::chrono_literals;

// The calling thread's name as the kernel shows it to ps and top.
std::string kernelName() {
    std::ifstream comm("/proc/self/task/" + std::to_string(gettid()) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

struct NameCase {
    const char* name;
    const char* given;
    const char* shown;
};
constexpr NameCase kNameCases[] = {
    {"short", "vpncore::Timer", "vpncore::Timer"},
    {"exactly 15", "VPNClient[0042]", "VPNClient[0042]"},
    {"20 bytes cut to 15", "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNO"},
    {"the worker's 21", "VPNClientWorkerThread", "VPNClientWorker"},
};

TEST(StartNamedThread, ThreadCarriesItsNameFromItsFirstInstruction) {
    for (const NameCase& c : kNameCases) {
        SCOPED_TRACE(c.name);
        std::string seen;
        utils::startNamedThread(c.given, [&] { seen = kernelName(); }).join();
        EXPECT_EQ(seen, c.shown);
    }
}

TEST(StartNamedThread, PassesTheStopTokenWhenAsked) {
    std::atomic<bool> stopSeen{false};
    std::jthread t = utils::startNamedThread("stoppable", [&](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        stopSeen = true;
    });
    t.request_stop();
    t.join();
    EXPECT_TRUE(stopSeen);
}

TEST(Thread, StartedThreadCarriesItsName) {
    for (const NameCase& c : kNameCases) {
        SCOPED_TRACE(c.name);
        std::string seen;
        ThreadHandle h;
        ASSERT_TRUE(startThread(
            &h, [](void* p) { *static_cast<std::string*>(p) = kernelName(); }, &seen, c.given));
        ASSERT_TRUE(joinThread(h));
        EXPECT_EQ(seen, c.shown);
    }
}

TEST(Thread, JoinOfFinishedThread) {
    std::atomic<int> ran{0};
    ThreadHandle h;
    ASSERT_TRUE(startThread(
        &h, [](void* p) { ++*static_cast<std::atomic<int>*>(p); }, &ran, "test"));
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
        &ctx, "test"));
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
    ASSERT_TRUE(startThread(
        nullptr, [](void* p) { *static_cast<std::atomic<bool>*>(p) = true; }, &ran, "test"));
    for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vantrel::cell
