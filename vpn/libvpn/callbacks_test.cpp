/*
 * Tests LibVpnCallbacks and its queue. Each test builds its own table, except the last, which uses
 * the process singleton and clears what it set. Sink and StatusLog are the contexts handed to
 * entries: writeLog and writeError format into a Sink, and onStatus records the code, the thread
 * name and the engine context under a mutex, then notifies waiters. Queue items run on the
 * VPNCallbacks thread, so those tests block on the condition variable with a timeout.
 */
#include "libvpn/callbacks.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "utils/log_ration.h"

namespace vantrel::vpn {
namespace {

struct Sink {
    std::vector<std::string> lines;
};

// Output past 255 characters is truncated; the test strings are far shorter.
void writeLog(void* context, const char* format, va_list args) {
    char buf[256];
    std::vsnprintf(buf, sizeof buf, format, args);
    static_cast<Sink*>(context)->lines.push_back(buf);
}

void writeError(void* context, int status, int detail, const char* format, va_list args) {
    char buf[256];
    std::vsnprintf(buf, sizeof buf, format, args);
    static_cast<Sink*>(context)->lines.push_back(std::to_string(status) + "/" + std::to_string(detail) + " " + buf);
}

// Linux thread names fit in 16 bytes including the terminator, so "VPNCallbacks" and
// "statusCaller" both fit.
std::string currentThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Presets of 1, 2, 3, 4 show that localInfo leaves its outputs alone when unset.
TEST(LibVpnCallbacks, UnsetEntriesDoNothing) {
    LibVpnCallbacks table;
    table.log(LibVpnCallbacks::kVpnClient, "dropped %d", 1);
    table.error(LibVpnCallbacks::kVpnClient, 142, 0, "dropped");
    table.status(nullptr, 10);
    table.safeLan(nullptr, true);
    table.remoteCertificate(nullptr, 0, nullptr);
    EXPECT_EQ(table.checkCertificate(nullptr, nullptr), 0);  // deny

    uint8_t major = 1, minor = 2, revision = 3;
    uint16_t build = 4;
    table.localInfo(&major, &minor, &revision, &build);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 2);
    EXPECT_EQ(revision, 3);
    EXPECT_EQ(build, 4);
}

// Wires source s to sinks[s] for both kinds. For s = 2 the sink expects "log 2 x" and then "102/7
// err 2"; s = 0 gets only its log line because setError ignores kVpnSys.
TEST(LibVpnCallbacks, EachSourceReachesItsOwnEntries) {
    LibVpnCallbacks table;
    Sink sinks[LibVpnCallbacks::kSourceCount];
    for (int s = 0; s < LibVpnCallbacks::kSourceCount; ++s) {
        const auto source = static_cast<LibVpnCallbacks::Source>(s);
        table.setLog(source, writeLog, &sinks[s]);
        table.setError(source, writeError, &sinks[s]);
    }
    for (int s = 0; s < LibVpnCallbacks::kSourceCount; ++s) {
        const auto source = static_cast<LibVpnCallbacks::Source>(s);
        table.log(source, "log %d %s", s, "x");
        table.error(source, 100 + s, 7, "err %d", s);
    }
    for (int s = 0; s < LibVpnCallbacks::kSourceCount; ++s) {
        SCOPED_TRACE(s);
        std::vector<std::string> want{"log " + std::to_string(s) + " x"};
        // The system source has no error entry.
        if (s != LibVpnCallbacks::kVpnSys) {
            want.push_back(std::to_string(100 + s) + "/7 err " + std::to_string(s));
        }
        EXPECT_EQ(sinks[s].lines, want);
    }
}

// Written from whichever thread runs onStatus and read by the test thread, so the fields are
// touched only under mu.
struct StatusLog {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<int> codes;            // guarded by mu
    std::vector<std::string> threads;  // guarded by mu
    void* engineContext = nullptr;
};

void onStatus(void* context, void* engineContext, int code) {
    auto* log = static_cast<StatusLog*>(context);
    std::lock_guard lock(log->mu);
    log->codes.push_back(code);
    log->threads.push_back(currentThreadName());
    log->engineContext = engineContext;
    log->changed.notify_all();
}

TEST(LibVpnCallbacks, StatusRunsOnCallingThread) {
    LibVpnCallbacks table;
    StatusLog log;
    table.setStatus(onStatus, &log);
    int engine = 0;
    std::thread caller([&] {
        pthread_setname_np(pthread_self(), "statusCaller");
        table.status(&engine, 10);
    });
    // Joining first means the status call has finished, so log can be read without taking mu.
    caller.join();
    ASSERT_EQ(log.codes, std::vector<int>{10});
    EXPECT_EQ(log.threads[0], "statusCaller");
    EXPECT_EQ(log.engineContext, &engine);
}

TEST(LibVpnCallbacks, QueueDeliversStatusInOrderOnItsThread) {
    LibVpnCallbacks table;
    StatusLog log;
    table.setStatus(onStatus, &log);
    // The repeated 142 checks that the queue delivers each item, even equal ones.
    const std::vector<int> sent{10, 146, 142, 142, 199};
    for (int code : sent) {
        table.post([&table, code] { table.status(nullptr, code); });
    }
    std::unique_lock lock(log.mu);
    // The predicate runs under mu, which onStatus also holds, so the size it reads is current.
    ASSERT_TRUE(log.changed.wait_for(lock, std::chrono::seconds(30), [&] { return log.codes.size() == sent.size(); }));
    EXPECT_EQ(log.codes, sent);
    for (const std::string& name : log.threads) EXPECT_EQ(name, "VPNCallbacks");
}

// An item is its poster's work: its lines count for the poster's uid, and
// the queue's thread keeps none between items.
TEST(LibVpnCallbacks, QueueRunsEachItemWithItsPostersCaller) {
    LibVpnCallbacks table;
    std::mutex mu;
    std::condition_variable done;
    std::vector<std::optional<int64_t>> seen;
    auto record = [&] {
        std::lock_guard lock(mu);
        seen.push_back(utils::logCaller());
        done.notify_all();
    };
    // Each post happens on its own thread, which is joined before the next starts, so the item
    // with a caller is queued first.
    for (const std::optional<int64_t> poster : {std::optional<int64_t>(65534), std::optional<int64_t>()}) {
        std::thread([&] {
            utils::setLogCaller(poster);
            table.post(record);
        }).join();
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() == 2; }));
    // nullopt for the second item shows the first item's caller did not carry over on the queue
    // thread.
    EXPECT_EQ(seen, (std::vector<std::optional<int64_t>>{65534, std::nullopt}));
}

TEST(LibVpnCallbacks, QueueSurvivesThrowingItem) {
    LibVpnCallbacks table;
    StatusLog log;
    table.setStatus(onStatus, &log);
    // The throwing item runs first; code 140 arriving afterwards shows the loop kept running after
    // the catch.
    table.post([] { throw std::runtime_error("boom"); });
    table.post([&table] { table.status(nullptr, 140); });
    std::unique_lock lock(log.mu);
    ASSERT_TRUE(log.changed.wait_for(lock, std::chrono::seconds(30), [&] { return !log.codes.empty(); }));
    EXPECT_EQ(log.codes, std::vector<int>{140});
}

int allow(void*, void*, X509*) { return 1; }

void version(uint8_t* major, uint8_t* minor, uint8_t* revision, uint16_t* build) {
    *major = 6;
    *minor = 6;
    *revision = 0;
    *build = 5729;
}

TEST(LibVpnCallbacks, ProcessTableAnswersThroughSetEntries) {
    LibVpnCallbacks& table = libVpnCallbacks();
    EXPECT_EQ(&table, &libVpnCallbacks());
    table.setCertificateCheck(allow, nullptr);
    table.setLocalInfo(version);
    EXPECT_EQ(table.checkCertificate(nullptr, nullptr), 1);
    // revision starts at 9, so reading 0 afterwards shows that version wrote it.
    uint8_t major = 0, minor = 0, revision = 9;
    uint16_t build = 0;
    table.localInfo(&major, &minor, &revision, &build);
    EXPECT_EQ(major, 6);
    EXPECT_EQ(minor, 6);
    EXPECT_EQ(revision, 0);
    EXPECT_EQ(build, 5729);
    // The singleton outlives this test, so both entries are reset to null for any later test.
    table.setCertificateCheck(nullptr, nullptr);
    table.setLocalInfo(nullptr);
}

}  // namespace
}  // namespace vantrel::vpn
