/*
 * Drives the hint-and-password line edit and the striped menu with Qt test events in a shown
 * window, then reads back text, echo mode, font, selection, size and pixels. PwdFieldTest places a
 * VPwdLineEdit beside a plain QLineEdit so the focus can leave the password field and come back.
 * Each case starts with the focus on the other field. The menu tests compare size hints before and
 * after setPixmaps, then grab the painted menu to check where each image lands.
 */
#include "client/vpnclient/vwidgets.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFocusEvent>
#include <QTest>
#include <QVBoxLayout>
#include <functional>

#include "client/vpnclient/testing/message_box_recorder.h"
#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/testing/recording_control_link.h"
#include "client/vpnclient/testing/widget_checks.h"
#include "client/vpnclient/ut/ut_holdall.h"

namespace vantrel::vpnclient {
namespace {

// A password field in a window with a second field to move the focus to.
class PwdFieldTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::testApp();
        // The length warning's box takes this title; the test of the 25th character expects
        // exactly this string.
        ut::UtHoldall::instance().setString(ut::kUtHoldAppTitle, QString("Vantrel VPN Client"));
        auto* layout = new QVBoxLayout(&window_);
        field_ = new VPwdLineEdit(&window_);
        other_ = new QLineEdit(&window_);
        layout->addWidget(field_);
        layout->addWidget(other_);
        window_.show();
        // An active window with the focus on the other field, so the first focusIn is a real
        // change of focus for the password field.
        QApplication::setActiveWindow(&window_);
        other_->setFocus();
    }
    // Focus changes as a user's click makes them (the offscreen platform
    // does not move the focus between windows by itself).
    void focusIn() {
        // The focus moves before the event is sent, so hasFocus already matches when focusInEvent
        // runs; focusOut orders its steps the same way.
        QFocusEvent in(QEvent::FocusIn, Qt::MouseFocusReason);
        field_->setFocus(Qt::MouseFocusReason);
        QApplication::sendEvent(field_, &in);
    }
    void focusOut() {
        other_->setFocus(Qt::MouseFocusReason);
        QFocusEvent out(QEvent::FocusOut, Qt::MouseFocusReason);
        QApplication::sendEvent(field_, &out);
    }

    // Members start in declaration order, and no QWidget may be built before the QApplication
    // exists; this member runs testApp ahead of window_.
    QApplication& app_ = testing::testApp();  // before the window
    QWidget window_;
    VPwdLineEdit* field_ = nullptr;
    QLineEdit* other_ = nullptr;
};

TEST_F(PwdFieldTest, TheSavedPasswordHintComesBackUntilSomethingWasTyped) {
    // The field's own hint, shown without a call to setSavedPasswordHint.
    const QString hint = "[To change the saved password, click here]";
    field_->setDummyEnabled(true);
    EXPECT_TRUE(field_->hintShown());
    EXPECT_EQ(field_->text(), hint);
    EXPECT_TRUE(field_->font().italic());
    EXPECT_EQ(field_->echoMode(), QLineEdit::Normal) << "the hint is readable";
    EXPECT_TRUE(field_->realText().isEmpty()) << "the hint is never a value";

    // Focus without a kept hint empties the field and applies the owner's echo, which is Password
    // for this class.
    focusIn();
    EXPECT_TRUE(field_->text().isEmpty());
    EXPECT_EQ(field_->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(field_->font().italic());
    focusOut();
    EXPECT_TRUE(field_->hintShown()) << "left without typing";

    focusIn();
    QTest::keyClicks(field_, "ab");
    EXPECT_EQ(field_->realText(), "ab");
    EXPECT_EQ(field_->echoMode(), QLineEdit::Password);
    // Clearing after typing leaves textEntered set, so the hint does not come back on focusOut
    // although the field is empty.
    field_->clear();
    focusOut();
    EXPECT_FALSE(field_->hintShown()) << "once typed, the hint stays away";
    EXPECT_TRUE(field_->text().isEmpty());

    // showHint forgets what was typed, so an enabled hint shows again.
    field_->showHint();
    EXPECT_TRUE(field_->hintShown()) << "until the owner resets the field";
}

// The hint kept under the focus (a saved password that failed): selected,
// also when the window comes back; the first key that edits replaces it in
// the password's echo, Backspace leaves an empty typed field, a click
// empties it as a focus by click does, and keys that edit nothing leave it.
TEST_F(PwdFieldTest, AHintKeptUnderTheFocusGivesWayToTheFirstKeyThatEdits) {
    // realText and textEntered are the state each action must leave; a click empties the field
    // without counting as typing, while Backspace counts as an edit.
    struct Case {
        const char* name;
        std::function<void()> act;
        QString realText;
        bool textEntered;
    };
    const Case kCases[] = {
        {"typed", [this] { QTest::keyClicks(field_, "new"); }, "new", true},
        {"backspace", [this] { QTest::keyClick(field_, Qt::Key_Backspace); }, "", true},
        {"clicked", [this] { QTest::mouseClick(field_, Qt::LeftButton); }, "", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        field_->setDummyEnabled(true);
        field_->showHint();
        field_->focusOverHint();
        ASSERT_TRUE(field_->hasFocus());
        EXPECT_TRUE(field_->hintShown());
        EXPECT_EQ(field_->selectedText(), field_->dummyText());
        // Another window's turn and back.
        QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
        QApplication::sendEvent(field_, &out);
        QFocusEvent in(QEvent::FocusIn, Qt::ActiveWindowFocusReason);
        QApplication::sendEvent(field_, &in);
        EXPECT_TRUE(field_->hintShown());
        EXPECT_EQ(field_->selectedText(), field_->dummyText());
        // Shift alone and Shift+Left change no text, so the hint must survive them.
        QTest::keyClick(field_, Qt::Key_Shift);
        QTest::keyClick(field_, Qt::Key_Left, Qt::ShiftModifier);
        EXPECT_TRUE(field_->hintShown()) << "keys that edit nothing";
        // Shift+Left shrank the selection; each action starts again from the whole hint selected.
        field_->selectAll();
        c.act();
        EXPECT_FALSE(field_->hintShown());
        EXPECT_EQ(field_->realText(), c.realText);
        EXPECT_EQ(field_->textEntered(), c.textEntered);
        EXPECT_EQ(field_->echoMode(), QLineEdit::Password);
        EXPECT_FALSE(field_->font().italic());
        // Moves the focus away so the next case's focusOverHint is a fresh focus.
        focusOut();
    }
}

TEST_F(PwdFieldTest, HintOffEmptiesTheFieldAndRestoresTheEcho) {
    field_->setDummyEnabled(true);
    field_->setDummyEnabled(false);
    EXPECT_TRUE(field_->text().isEmpty());
    // Turning the hint off restores the owner's Password echo, not the plain echo the hint used.
    EXPECT_EQ(field_->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(field_->font().italic());
}

// With automatic width the hint is shown whole however it comes back: at
// once, after the user had typed and the owner reset the field, and in
// another language.
TEST_F(PwdFieldTest, AutomaticWidthFitsTheHint) {
    field_->setDummyAutomaticResize(true);
    field_->setDummyEnabled(true);
    ASSERT_TRUE(field_->hintShown());
    EXPECT_TRUE(testing::showsWholeText(field_));

    // Typed into (the hint's width forgotten), then the saved password again.
    field_->setDummyEnabled(false);
    // With no minimum width and the window shrunk, the field is narrower than the hint, so the
    // next check proves the width is fitted again.
    field_->setMinimumWidth(0);
    window_.adjustSize();
    focusIn();
    QTest::keyClicks(field_, "ab");
    focusOut();
    field_->setDummyEnabled(true);
    field_->showHint();
    ASSERT_TRUE(field_->hintShown());
    EXPECT_TRUE(testing::showsWholeText(field_)) << field_->width();

    // A longer hint set while the hint shows must widen the field at once.
    field_->setDummyText(QString::fromUtf8("[Klicken Sie hier, um das gespeicherte Kennwort zu \xC3\xA4ndern]"));
    EXPECT_TRUE(testing::showsWholeText(field_)) << field_->width();
}

TEST_F(PwdFieldTest, The25thCharacterIsRefusedAndWarnedOnlyWhenAsked) {
    testing::MessageBoxRecorder boxes;
    focusIn();
    // 25 characters typed, 24 kept: kMaxLength refuses the last. The warning is off by default.
    QTest::keyClicks(field_, QString(25, 'a'));
    EXPECT_EQ(field_->text().size(), 24);
    EXPECT_TRUE(boxes.boxes.empty()) << "the program's fields do not warn";

    field_->setLengthWarningEnabled(true);
    QTest::keyClick(field_, 'b');
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].icon, QMessageBox::Information);
    EXPECT_EQ(boxes.boxes[0].title, "Vantrel VPN Client");
    EXPECT_EQ(boxes.boxes[0].text, "You have reached the maximum password length.");
    EXPECT_EQ(boxes.boxes[0].buttons, QMessageBox::Ok);
    // Still at the limit: a second refused key gives no second box.
    QTest::keyClick(field_, 'c');
    EXPECT_EQ(boxes.boxes.size(), 1u) << "once";
    // Backspace leaves 23, "d" fills to 24 and "e" is refused; having been below the limit, the
    // field warns again, so the count goes from 1 to 2.
    QTest::keyClick(field_, Qt::Key_Backspace);
    QTest::keyClicks(field_, "de");
    EXPECT_EQ(boxes.boxes.size(), 2u) << "again after the text was shorter";
}

TEST_F(PwdFieldTest, PasteOnlyWhenAllowedAndNoLimitWithHash) {
    QApplication::clipboard()->setText("pasted");
    focusIn();
    // Paste is refused until pasteEnabled; drops stay off too.
    QTest::keySequence(field_, QKeySequence::Paste);
    EXPECT_TRUE(field_->text().isEmpty());
    field_->setPasteEnabled(true);
    QTest::keySequence(field_, QKeySequence::Paste);
    EXPECT_EQ(field_->text(), "pasted");
    EXPECT_FALSE(field_->acceptDrops());

    field_->clear();
    // Hash on removes the limit, so all 30 stay; off installs a new 24 limit.
    field_->setHashEnabled(true);
    QTest::keyClicks(field_, QString(30, 'h'));
    EXPECT_EQ(field_->text().size(), 30);
    field_->setHashEnabled(false);
    field_->clear();
    QTest::keyClicks(field_, QString(30, 'h'));
    EXPECT_EQ(field_->text().size(), 24);
}

TEST(VStripeMenuTest, AnEmptyMainImageLeavesAPlainMenu) {
    testing::testApp();
    VStripeMenu plain;
    plain.addAction("Open");
    plain.addAction("Exit");
    const QSize before = plain.sizeHint();
    // An empty main image installs no style: stripe width 0, the same size hint and the
    // application's style.
    plain.setPixmaps(QPixmap(), QPixmap());
    EXPECT_EQ(plain.stripeWidth(), 0);
    EXPECT_EQ(plain.sizeHint(), before);
    EXPECT_EQ(plain.style(), QApplication::style());
}

TEST(VStripeMenuTest, TheStripeWidensTheMenuAndIsDrawnDownItsLeft) {
    testing::testApp();
    VStripeMenu menu;
    menu.addAction("Open");
    menu.addAction("Disconnect");
    menu.addSeparator();
    menu.addAction("Exit");
    const QSize before = menu.sizeHint();
    QPixmap main(20, 30);
    main.fill(Qt::red);
    QPixmap rest(20, 4);
    rest.fill(Qt::blue);
    // A main image 20 wide makes the stripe 20 wide and the size hint 20 wider.
    menu.setPixmaps(main, rest);
    EXPECT_EQ(menu.stripeWidth(), 20);
    EXPECT_EQ(menu.sizeHint().width(), before.width() + 20);
    menu.resize(menu.sizeHint());
    const QImage image = menu.grab().toImage();
    testing::saveScreenshot(&menu, "stripe_menu");
    // Near the bottom at x 5 lies the 30-high main image in its own size; near the top the rest
    // image, stretched from the top.
    EXPECT_EQ(image.pixelColor(5, image.height() - 5), QColor(Qt::red)) << "the main image at the bottom";
    EXPECT_EQ(image.pixelColor(5, 5), QColor(Qt::blue)) << "the rest image above it";
}

}  // namespace
}  // namespace vantrel::vpnclient
