/*
 * Tests CDebugObject and DebugList together. Each fixture connects a fresh CDebugObject's signal
 * to a DebugList, so every emitted line lands in list_, and texts() reads those lines back. The
 * cases cover the folding of line breaks, queueing until flush, formatted text too long for the
 * buffer, the queue cap and the list cap.
 */
#include "client/vpnclient/ut/debug_object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/vpnclient/testing/qt_app.h"

namespace vantrel::vpnclient::ut {
namespace {

class DebugObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        vpnclient::testing::testApp();
        // Both objects live on the test thread, so Qt's default connection is direct and each emit
        // reaches list_ before write returns.
        QObject::connect(&object_, &CDebugObject::signalDebugMessage, &list_, &DebugList::slotDebugMessage);
    }
    std::vector<QString> texts() const {
        std::vector<QString> out;
        for (const DebugRecord& r : list_.lines()) out.push_back(r.text);
        return out;
    }

    CDebugObject object_;
    DebugList list_;
};

TEST_F(DebugObjectTest, LineBreaksBecomeOneSpace) {
    // A new CDebugObject starts with queueing on, and this test needs lines delivered at once.
    object_.setQueueing(false);
    struct Case {
        const char* in;
        const char* out;
    };
    // CR LF runs and LF runs each become one space and a lone CR stays; "a\r\r\nb" shows that the
    // CR LF pattern is matched before the LF one.
    constexpr Case kCases[] = {
        {"a\r\n\r\nb", "a b"}, {"a\nb", "a b"},       {"a\n\n\nb", "a b"},
        {"a\rb", "a\rb"},      {"a\r\r\nb", "a\r b"}, {"plain", "plain"},
    };
    for (const Case& c : kCases) object_.write(0, kDebugLevelInfo, c.in);
    ASSERT_EQ(list_.lines().size(), std::size(kCases));
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        SCOPED_TRACE(kCases[i].in);
        EXPECT_EQ(list_.lines()[i].text, kCases[i].out);
    }
}

TEST_F(DebugObjectTest, QueuedLinesArriveInOrderWithTheirTimesOnFlush) {
    const QDateTime before = QDateTime::currentDateTime();
    object_.info("first %d", 1);
    object_.error("second %s", "x");
    object_.message("third");
    // Queueing is on by default, so none of the three lines has reached the list yet.
    EXPECT_TRUE(list_.lines().empty());
    // Queueing is cleared before flush, as flush expects; "after" then goes straight through,
    // behind the flushed lines.
    object_.setQueueing(false);
    object_.flush();
    object_.info("after");
    ASSERT_EQ(texts(), (std::vector<QString>{"first 1", "second x", "third", "after"}));
    EXPECT_EQ(list_.lines()[0].channel, kDebugChannelLog);
    EXPECT_EQ(list_.lines()[0].level, kDebugLevelInfo);
    EXPECT_EQ(list_.lines()[1].level, kDebugLevelError);
    EXPECT_EQ(list_.lines()[2].channel, kDebugChannelMessage);
    EXPECT_GE(list_.lines()[0].time, before);
    EXPECT_LE(list_.lines()[0].time, list_.lines()[3].time);
    EXPECT_EQ(object_.pendingCountForTest(), 0u);
}

TEST_F(DebugObjectTest, TooLongFormattedText) {
    object_.setQueueing(false);
    const std::string fits(1023, 'a');
    const std::string tooLong(1024, 'a');
    object_.message("%s", tooLong.c_str());  // nothing
    object_.info("%s", tooLong.c_str());     // an empty line
    object_.log(kDebugLevelError, "%s", tooLong.c_str());
    object_.error("%s", fits.c_str());
    // message wrote nothing, while info and log each wrote an empty line; 1023 characters is the
    // longest text that still fits with its terminator.
    ASSERT_EQ(texts(), (std::vector<QString>{"", "", QString::fromStdString(fits)}));
}

TEST_F(DebugObjectTest, QueueKeepsTheNewestLinesUpToTheCap) {
    const std::size_t extra = 5;
    for (std::size_t i = 0; i < kMaxDebugLines + extra; ++i) object_.info("line %zu", i);
    EXPECT_EQ(object_.pendingCountForTest(), kMaxDebugLines);
    object_.setQueueing(false);
    object_.flush();
    ASSERT_EQ(list_.lines().size(), kMaxDebugLines);
    EXPECT_EQ(list_.lines().front().text, QString("line %1").arg(extra));
    EXPECT_EQ(list_.lines().back().text, QString("line %1").arg(kMaxDebugLines + extra - 1));
}

TEST_F(DebugObjectTest, DebugListDropsItsOldestLine) {
    DebugList small(nullptr, 3);
    std::vector<bool> dropped;
    QObject::connect(&small, &DebugList::signalLineAdded,
                     [&](const DebugRecord&, bool droppedOldest) { dropped.push_back(droppedOldest); });
    for (int i = 0; i < 5; ++i) small.slotDebugMessage(0, 10, QString::number(i), QDateTime::currentDateTime());
    ASSERT_EQ(small.lines().size(), 3u);
    EXPECT_EQ(small.lines().front().text, "2");
    // The fourth and fifth lines find the 3-line list full, so each drops the oldest; "0" and "1"
    // go, leaving "2", "3" and "4".
    EXPECT_EQ(dropped, (std::vector<bool>{false, false, false, true, true}));
}

}  // namespace
}  // namespace vantrel::vpnclient::ut
