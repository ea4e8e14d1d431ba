#include "client/vpnclient/host_confirmation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "client/vpnclient/testing/message_box_recorder.h"
#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/testing/recording_control_link.h"

namespace vantrel::vpnclient {
namespace {

using namespace std::chrono_literals;

rpc::HostQuestion question(const char* fingerprint, bool changed = false) {
    rpc::HostQuestion q;
    q.host = "admin.example";
    q.address = "192.0.2.7";
    q.port = "44333";
    q.shownName = "admin.example (192.0.2.7)";
    q.product = "Vantrel Gatemark Firewall";
    q.fingerprint = fingerprint;
    q.changed = changed;
    return q;
}

TEST(HostConfirmation, TextsNameServerProductAndFingerprint) {
    testing::testApp();
    EXPECT_EQ(HostConfirmation::questionText(question("aa:bb")),
              "This server is not known yet:\n\nadmin.example (192.0.2.7)\nVantrel Gatemark Firewall\n\n"
              "Fingerprint of its certificate:\naa:bb\n\nDo you trust this server?");
    rpc::HostQuestion plain = question("aa:bb", true);
    plain.shownName = "10.0.0.9";
    plain.product = plain.port = "43434";
    EXPECT_EQ(HostConfirmation::questionText(plain),
              "The certificate of this server has changed since it was trusted; another computer may pose as the "
              "server:\n\n10.0.0.9\nPort 43434\n\nFingerprint of the new certificate:\naa:bb\n\nDo you trust "
              "the new certificate?");
}

// The connecting thread waits for the box in the GUI thread; the answer
// holds for the rest of the run, so that no reconnect asks again.
TEST(HostConfirmation, ConnectingThreadWaitsForTheAnswerAskedOnce) {
    testing::testApp();
    HostConfirmation confirmation;
    testing::MessageBoxRecorder yes(QMessageBox::Yes);
    auto first = std::async(std::launch::async, [&] { return confirmation.confirm(question("aa:bb")); });
    ASSERT_TRUE(testing::processUntil([&] { return first.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(first.get());
    ASSERT_EQ(yes.boxes.size(), 1u);
    EXPECT_EQ(yes.boxes[0].icon, QMessageBox::Question);
    EXPECT_EQ(yes.boxes[0].text, HostConfirmation::questionText(question("aa:bb")));
    auto again = std::async(std::launch::async, [&] { return confirmation.confirm(question("aa:bb")); });
    EXPECT_TRUE(again.get());
    EXPECT_EQ(yes.boxes.size(), 1u);
}

// Asked on the GUI thread (the first connect), the attempt is refused at
// once and the question comes when the event loop runs; the next attempt
// has its answer. A "No" is not asked again either.
TEST(HostConfirmation, GuiThreadIsNeverBlocked) {
    testing::testApp();
    HostConfirmation confirmation;
    testing::MessageBoxRecorder no(QMessageBox::No);
    EXPECT_FALSE(confirmation.confirm(question("aa:bb", true)));
    EXPECT_TRUE(no.boxes.empty());
    ASSERT_TRUE(testing::processUntil([&] { return !no.boxes.empty(); }));
    EXPECT_EQ(no.boxes[0].icon, QMessageBox::Warning);
    EXPECT_FALSE(confirmation.confirm(question("aa:bb", true)));
    auto later = std::async(std::launch::async, [&] { return confirmation.confirm(question("aa:bb", true)); });
    EXPECT_FALSE(later.get());
    QCoreApplication::processEvents();
    EXPECT_EQ(no.boxes.size(), 1u);
}

// At exit a connect still waiting for the user gives up.
TEST(HostConfirmation, CancelReleasesTheWaitingThread) {
    testing::testApp();
    HostConfirmation confirmation;
    testing::MessageBoxRecorder yes(QMessageBox::Yes);
    auto waiting = std::async(std::launch::async, [&] { return confirmation.confirm(question("aa:bb")); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    confirmation.cancel();
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(confirmation.confirm(question("cc:dd")));
}

}  // namespace
}  // namespace vantrel::vpnclient
