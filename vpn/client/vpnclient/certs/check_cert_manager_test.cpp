/*
 * Drives the manager with real checks of a leaf issued by a test authority that the options trust.
 * The fixture counts checks through the revocation-setting reader, whose optional hold_ hook can
 * block a check midway. It also collects each job handed back, and records whether any callback
 * ran off the thread named CheckCertMgr. The tests compare the ids that come back with the
 * newest-only rule.
 */
#include "client/vpnclient/certs/check_cert_manager.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/vpnclient/certs/testing/cert_test_pki.h"

namespace vantrel::vpnclient::certs {
namespace {

class CheckCertManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cert_);
        options_.trustedRoots = testing::storeTrusting({authority_.certificate()});
        // Used as a probe because it is read once per check, as the counts below rely on;
        // reporting 0 is what leaves CERTCHK_REV_OFF in the flags.
        options_.readRevocationSetting = [this](uint32_t& value) {
            ++checks_;
            if (hold_) hold_();
            value = 0;
            return true;
        };
    }

    // What the manager calls with a checked job, on its own thread.
    CheckCertManager::Checked receiver() {
        return [this](const CheckCertificate& job) {
            char name[16] = {};
            // Thread names take at most 16 bytes with the terminator, and CheckCertMgr needs 13.
            pthread_getname_np(pthread_self(), name, sizeof name);
            {
                std::lock_guard lock(receivedMu_);
                received_.push_back(job);
                // Never set back to true, so one stray callback fails the test.
                if (name != std::string("CheckCertMgr")) onCheckThread_ = false;
            }
            receivedCv_.notify_all();
        };
    }

    // Waits (bounded generously) until `count` jobs came back.
    bool waitReceived(std::size_t count) {
        std::unique_lock lock(receivedMu_);
        // Returns false after 30 seconds, so a lost answer fails the ASSERT instead of hanging.
        return receivedCv_.wait_for(lock, std::chrono::seconds(30), [&] { return received_.size() >= count; });
    }

    std::unique_ptr<CheckCertificate> job(int vpnId) {
        return std::make_unique<CheckCertificate>(cert_.get(), "vpn.example.test", 443, false, vpnId);
    }

    std::vector<int> receivedIds() {
        std::lock_guard lock(receivedMu_);
        std::vector<int> ids;
        for (const CheckCertificate& j : received_) ids.push_back(j.vpnId);
        return ids;
    }

    testing::TestAuthority authority_{"Vantrel Test Root"};
    testing::TestX509Ptr cert_ = authority_.issue({});
    CertCheckOptions options_;
    std::atomic<int> checks_{0};
    std::function<void()> hold_;  // runs inside a check, on the check thread
    std::mutex receivedMu_;       // guards received_ and onCheckThread_
    std::condition_variable receivedCv_;
    std::vector<CheckCertificate> received_;
    bool onCheckThread_ = true;
};

// Jobs 1 to 3 wait before the thread exists, so its first pass takes 3 and drops 1 and 2. Job 4
// then comes alone, giving ids {3, 4} and two checks.
TEST_F(CheckCertManagerTest, ChecksOnlyTheNewestWaitingJob) {
    CheckCertManager manager(receiver(), options_);
    manager.enqueue(job(1));
    manager.enqueue(job(2));
    manager.enqueue(job(3));
    manager.start();
    ASSERT_TRUE(waitReceived(1));
    // A later job's answer comes after any answer still on its way.
    manager.enqueue(job(4));
    ASSERT_TRUE(waitReceived(2));
    EXPECT_EQ(receivedIds(), (std::vector<int>{3, 4}));
    EXPECT_EQ(checks_.load(), 2);
    EXPECT_TRUE(onCheckThread_);
    const CheckCertificate& checked = received_.front();
    EXPECT_TRUE(checked.checkOk);
    EXPECT_EQ(checked.flags, CERTCHK_REV_OFF);
    // Sixteen MD5 bytes at two digits each, plus fifteen colons: 32 + 15 = 47.
    EXPECT_EQ(checked.fingerprint.size(), 47u);
    ASSERT_NE(checked.certificate(), nullptr);
    EXPECT_EQ(X509_cmp(checked.certificate(), cert_.get()), 0);
    manager.stop();
    EXPECT_FALSE(manager.running());
}

TEST_F(CheckCertManagerTest, JobsAddedDuringACheckLeaveOnlyTheNewest) {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    hold_ = [&] {
        std::unique_lock lock(mu);
        // Only the first check is held; later checks pass straight through.
        if (entered) return;
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    CheckCertManager manager(receiver(), options_);
    manager.start();
    manager.start();  // a second start of a running thread does nothing
    manager.enqueue(job(1));
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
    }
    // Jobs 2 and 3 queue while job 1 is held, so after release the thread takes 3 and drops 2.
    manager.enqueue(job(2));
    manager.enqueue(job(3));
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(waitReceived(2));
    manager.enqueue(job(4));
    ASSERT_TRUE(waitReceived(3));
    EXPECT_EQ(receivedIds(), (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(checks_.load(), 3);
}

// The manager's end joins its thread; queued jobs go unchecked.
TEST_F(CheckCertManagerTest, StopJoinsTheThread) {
    {
        CheckCertManager manager(receiver(), options_);
        manager.stop();  // never started: nothing to do
        manager.start();
        EXPECT_TRUE(manager.running());
        manager.enqueue(job(1));
        ASSERT_TRUE(waitReceived(1));
        manager.stop();
        EXPECT_FALSE(manager.running());
        manager.stop();
        // Queued on a stopped manager after stop cleared the queue, so job 2 waits and is answered
        // after the restart.
        manager.enqueue(job(2));
        manager.start();  // a stopped manager starts afresh
        ASSERT_TRUE(waitReceived(2));
        manager.enqueue(job(3));
    }  // destroyed while running, job 3 perhaps still queued
    // No lock is needed: the destructor joined the thread, so no callback can still be running.
    EXPECT_EQ(received_.front().vpnId, 1);
    EXPECT_EQ(received_.at(1).vpnId, 2);
}

// The check's debug lines go to the manager's sink, from the check thread.
TEST_F(CheckCertManagerTest, DebugLinesGoToTheSink) {
    std::mutex mu;
    std::vector<std::string> lines;
    CheckCertManager manager(receiver(), options_, [&](const std::string& line) {
        std::lock_guard lock(mu);
        lines.push_back(line);
    });
    manager.start();
    manager.enqueue(job(1));
    ASSERT_TRUE(waitReceived(1));
    manager.stop();
    std::lock_guard lock(mu);
    // Only the check's two lines appear, because the fingerprint and ENT lines come from
    // decideCertificate, which run never calls.
    EXPECT_EQ(lines, (std::vector<std::string>{"before SslHelper", "after SslHelper"}));
}

}  // namespace
}  // namespace vantrel::vpnclient::certs
