/*
 * Tests that a relay delivers checked jobs to a receiver in the GUI thread. It also tests that the
 * checks' debug lines reach a DebugList connected to the debug object. The certificate comes from
 * a test authority that the options' store trusts, and the revocation setting reads as 0.
 */
#include "client/vpnclient/check_cert_relay.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QMetaType>
#include <QThread>
#include <QTimer>
#include <functional>
#include <vector>

#include "client/vpnclient/certs/testing/cert_test_pki.h"
#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/ut/debug_object.h"

namespace vantrel::vpnclient {
namespace {

// Runs the GUI thread's events until `done` holds (bounded generously).
bool runUntil(const std::function<bool()>& done) {
    // Returns at once when already done. Otherwise it polls every 10 ms and gives up after 30
    // seconds, so a lost answer fails the test instead of hanging.
    if (done()) return true;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    check.start(10);
    loop.exec();
    return done();
}

// The checked jobs reach receivers in the GUI thread, as copies, and the
// checks' debug lines reach the debug window's list.
TEST(CheckCertRelayTest, AnswersArriveInTheGuiThread) {
    testing::testApp();
    ut::DebugList list;
    ut::CDebugObject& debug = ut::CDebugObject::instance();
    QObject::connect(&debug, &ut::CDebugObject::signalDebugMessage, &list, &ut::DebugList::slotDebugMessage);
    debug.setQueueing(false);
    const certs::testing::TestAuthority authority("Vantrel Test Root");
    const certs::testing::TestX509Ptr cert = authority.issue({});
    ASSERT_TRUE(cert);
    certs::CertCheckOptions options;
    options.trustedRoots = certs::testing::storeTrusting({authority.certificate()});
    options.readRevocationSetting = [](uint32_t& value) {
        value = 0;
        return true;
    };
    CheckCertRelay relay(options);
    EXPECT_TRUE(QMetaType::fromName("CheckCertificate").isValid());
    QObject receiver;
    std::vector<certs::CheckCertificate> received;
    bool inGuiThread = true;
    QObject::connect(&relay, &CheckCertRelay::signalAcceptCert, &receiver, [&](const certs::CheckCertificate& job) {
        received.push_back(job);
        inGuiThread = inGuiThread && QThread::currentThread() == receiver.thread();
    });
    relay.start();
    // vpnId 7 identifies this job when its answer arrives.
    relay.enqueue(std::make_unique<certs::CheckCertificate>(cert.get(), "vpn.example.test", 443, false, 7));
    ASSERT_TRUE(runUntil([&] { return !received.empty(); }));
    // Stopping joins the check thread, so no further emissions race the assertions below.
    relay.stop();
    EXPECT_FALSE(relay.running());
    EXPECT_TRUE(inGuiThread);
    EXPECT_EQ(received.front().vpnId, 7);
    EXPECT_TRUE(received.front().checkOk);
    // The two lines come from check(). The list must hold exactly these, so any other line logged
    // during the check fails the test.
    ASSERT_TRUE(runUntil([&] { return list.lines().size() >= 2; }));
    std::vector<std::string> texts;
    for (const auto& line : list.lines()) texts.push_back(line.text.toStdString());
    EXPECT_EQ(texts, (std::vector<std::string>{"before SslHelper", "after SslHelper"}));
}

}  // namespace
}  // namespace vantrel::vpnclient
