/*
 * Tests name shortening, checks from inside the thread that threads started by startNamedThread
 * and by startThread see both their kernel and full names, and tests how startThread joins and
 * detaches. Each name case goes through every naming path.
 */
#include "utils/thread.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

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
    const char* given;   // the thread's name in logs and in the code
    const char* kernel;  // what ps and top show
};
// "cellbase:session17" has no suffix to drop, so its first and last seven bytes remain; in the
// UTF-8 case both cuts would fall inside ä and ü, so head and tail each lose that character.
constexpr NameCase kNameCases[] = {
    {"short", "vpncore::Timer", "vpncore::Timer"},
    {"exactly 15", "VPNClient[0042]", "VPNClient[0042]"},
    {"the engine's worker: Thread dropped", "VPNClientWorkerThread", "VPNClientWorker"},
    {"the tray program's reconnect: _thread dropped", "Reconnect_thread", "Reconnect"},
    {"a number at the end is kept", "cellbase:session17", "cellbas~ssion17"},
    {"still long without _thread", "PersistentConnection_thread", "Persist~nection"},
    {"20 bytes", "ABCDEFGHIJKLMNOPQRST", "ABCDEFG~NOPQRST"},
    {"no UTF-8 character split",
     "ABCDEF\xc3\xa4"
     "0123456789\xc3\xbc"
     "123456",
     "ABCDEF~123456"},
};

TEST(ThreadName, KernelGetsAShortNameLogsTheFullOne) {
    for (const NameCase& c : kNameCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utils::kernelThreadName(c.given), c.kernel);
        // Every expected kernel name must itself fit the kernel's limit.
        EXPECT_LE(std::string(c.kernel).size(), utils::kKernelThreadNameMax);
    }
}

TEST(StartNamedThread, ThreadCarriesItsNameFromItsFirstInstruction) {
    for (const NameCase& c : kNameCases) {
        SCOPED_TRACE(c.name);
        std::string kernel, full;
        // Both names are read inside the thread, so the name must already be set when the function
        // starts.
        utils::startNamedThread(c.given, [&] {
            kernel = kernelName();
            full = utils::currentThreadName();
        }).join();
        EXPECT_EQ(kernel, c.kernel);
        EXPECT_EQ(full, c.given);
    }
}

TEST(ThreadName, ThreadNamedElsewhereReadsTheKernelsName) {
    std::string full;
    // A plain std::thread never calls setThreadName, so currentThreadName has no stored name and
    // must read the kernel's.
    std::thread([&] {
        pthread_setname_np(pthread_self(), "by-hand");
        full = utils::currentThreadName();
    }).join();
    EXPECT_EQ(full, "by-hand");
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
        // startThread passes only a void*, so the function writes both names into this pair
        // through it.
        std::pair<std::string, std::string> seen;  // kernel, full
        ThreadHandle h;
        ASSERT_TRUE(startThread(
            &h,
            [](void* p) {
                *static_cast<std::pair<std::string, std::string>*>(p) = {kernelName(), utils::currentThreadName()};
            },
            &seen, c.given));
        ASSERT_TRUE(joinThread(h));
        EXPECT_EQ(seen.first, c.kernel);
        EXPECT_EQ(seen.second, c.given);
    }
}

TEST(Thread, JoinOfFinishedThread) {
    std::atomic<int> ran{0};
    ThreadHandle h;
    ASSERT_TRUE(startThread(
        &h, [](void* p) { ++*static_cast<std::atomic<int>*>(p); }, &ran, "test"));
    ASSERT_TRUE(h);
    // The pause lets the thread end first, so the join meets a thread that has already finished.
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
            // The thread sleeps after being released, so a join that returned early would still
            // see done as false.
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
    // With no handle to join, the test polls for up to 30 seconds.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!ran && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vantrel::cell
