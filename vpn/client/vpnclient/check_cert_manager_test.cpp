/*
 * Tests CheckCertManager with a certificate issued by a test authority. The checks get their trust
 * from a store holding only that authority, and the revocation setting is read through a hook that
 * counts checks and can block the check thread. Answers reach a receiver in the GUI thread and are
 * collected in received_; runUntil pumps the GUI event loop, because queued signals arrive only
 * while it runs. The tests cover discarding all but the newest waiting job, jobs queued during a
 * check, stop and restart, destruction while running, and meta-type registration.
 */
#include "client/vpnclient/check_cert_manager.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QMetaType>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "client/vpnclient/testing/cert_test_pki.h"
#include "client/vpnclient/testing/qt_app.h"

namespace vantrel::vpnclient {
namespace {

// Runs the GUI thread's events until `done` holds (bounded generously).
bool runUntil(const std::function<bool()>& done) {
    // Returns at once when already done, without spinning a loop.
    if (done()) return true;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    // A lost answer ends the wait after 30 seconds, so the test fails instead of hanging; the 10
    // ms timer polls `done`.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    check.start(10);
    loop.exec();
    return done();
}

class CheckCertManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::testApp();
        ASSERT_TRUE(cert_);
        options_.trustedRoots = testing::storeTrusting({authority_.certificate()});
        // Called once per check, so checks_ counts the checks. The first test expects a setting of
        // 0 to leave the flags at CERTCHK_REV_OFF.
        options_.readRevocationSetting = [this](uint32_t& value) {
            ++checks_;
            if (hold_) hold_();
            value = 0;
            return true;
        };
    }

    // Connects a receiver living in the GUI thread, as a connect window does.
    void receive(CheckCertManager& manager) {
        QObject::connect(&manager, &CheckCertManager::signalAcceptCert, &receiver_,
                         [this](const CheckCertificate& job) {
                             received_.push_back(job);
                             // Turns false for good if any delivery runs outside the receiver's
                             // thread.
                             inGuiThread_ = inGuiThread_ && QThread::currentThread() == receiver_.thread();
                         });
    }

    std::unique_ptr<CheckCertificate> job(int vpnId) {
        // The server name matches LeafRequest's default DNS name, so the name check passes.
        return std::make_unique<CheckCertificate>(cert_.get(), "vpn.example.test", 443, false, vpnId);
    }

    std::vector<int> receivedIds() const {
        std::vector<int> ids;
        for (const CheckCertificate& j : received_) ids.push_back(j.vpnId);
        return ids;
    }

    testing::TestAuthority authority_{"Vantrel Test Root"};
    // The defaults issue CN and DNS name vpn.example.test, valid from an hour ago for 30 days.
    testing::TestX509Ptr cert_ = authority_.issue({});
    CertCheckOptions options_;
    std::atomic<int> checks_{0};
    std::function<void()> hold_;  // runs inside a check, on the check thread
    QObject receiver_;
    std::vector<CheckCertificate> received_;
    bool inGuiThread_ = true;
};

// All three jobs are waiting when the thread starts, so only job 3 is checked. Job 4 is queued
// after an answer arrives and is checked on its own. checks_ == 2 shows that jobs 1 and 2 never
// ran.
TEST_F(CheckCertManagerTest, ChecksOnlyTheNewestWaitingJob) {
    CheckCertManager manager(options_);
    receive(manager);
    manager.enqueue(job(1));
    manager.enqueue(job(2));
    manager.enqueue(job(3));
    manager.start();
    ASSERT_TRUE(runUntil([&] { return received_.size() >= 1; }));
    // A later job's answer comes after any answer still on its way.
    manager.enqueue(job(4));
    ASSERT_TRUE(runUntil([&] { return received_.size() >= 2; }));
    EXPECT_EQ(receivedIds(), (std::vector<int>{3, 4}));
    EXPECT_EQ(checks_.load(), 2);
    EXPECT_TRUE(inGuiThread_);
    const CheckCertificate& checked = received_.front();
    EXPECT_TRUE(checked.checkOk);
    EXPECT_EQ(checked.flags, CERTCHK_REV_OFF);
    EXPECT_EQ(checked.fingerprint.size(), 47u);
    ASSERT_NE(checked.certificate(), nullptr);
    EXPECT_EQ(X509_cmp(checked.certificate(), cert_.get()), 0);
    manager.stop();
    EXPECT_FALSE(manager.running());
}

// hold_ blocks the first check until jobs 2 and 3 are queued. On release, job 2 is discarded and
// job 3 is checked, giving ids 1, 3, 4.
TEST_F(CheckCertManagerTest, JobsAddedDuringACheckLeaveOnlyTheNewest) {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    hold_ = [&] {
        std::unique_lock lock(mu);
        // Only the first check blocks; later ones pass straight through.
        if (entered) return;
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    CheckCertManager manager(options_);
    receive(manager);
    manager.start();
    manager.start();  // a second start of a running thread does nothing
    manager.enqueue(job(1));
    {
        std::unique_lock lock(mu);
        // Waits until the check thread is inside job 1's check, so that jobs 2 and 3 queue while
        // it is busy.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
    }
    manager.enqueue(job(2));
    manager.enqueue(job(3));
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(runUntil([&] { return received_.size() >= 2; }));
    manager.enqueue(job(4));
    ASSERT_TRUE(runUntil([&] { return received_.size() >= 3; }));
    EXPECT_EQ(receivedIds(), (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(checks_.load(), 3);
}

// The manager's end joins its thread; queued jobs go unchecked.
TEST_F(CheckCertManagerTest, StopJoinsTheThread) {
    {
        CheckCertManager manager(options_);
        manager.stop();  // never started: nothing to do
        receive(manager);
        manager.start();
        EXPECT_TRUE(manager.running());
        manager.enqueue(job(1));
        ASSERT_TRUE(runUntil([&] { return received_.size() >= 1; }));
        manager.stop();
        EXPECT_FALSE(manager.running());
        manager.stop();
        manager.enqueue(job(2));
        manager.start();  // a stopped manager starts afresh
        ASSERT_TRUE(runUntil([&] { return received_.size() >= 2; }));
        manager.enqueue(job(3));
    }  // destroyed while running, job 3 perhaps still queued
    // Job 3 may or may not have been checked before destruction, so only the first two answers are
    // asserted.
    EXPECT_EQ(received_.front().vpnId, 1);
    EXPECT_EQ(received_.at(1).vpnId, 2);
}

TEST_F(CheckCertManagerTest, RegistersTheMetaType) {
    CheckCertManager manager(options_);
    // Constructing the manager alone must register the name.
    EXPECT_TRUE(QMetaType::fromName("CheckCertificate").isValid());
    EXPECT_EQ(QMetaType::fromName("CheckCertificate"), QMetaType::fromType<CheckCertificate>());
}

}  // namespace
}  // namespace vantrel::vpnclient
