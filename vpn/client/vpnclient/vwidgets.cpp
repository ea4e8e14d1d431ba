/*
 * Provides a line edit that shows an italic hint in place of an empty value until the user enters
 * text, and a password field built on it. The password field adds masked echo, a length validator,
 * paste rules and a length warning shared by all such fields. It also provides a menu style and a
 * menu that paint a pixmap stripe down the left edge and shift the items right to make room. In
 * the line edit, textEntered_ separates the hint from real text. Hint changes go through
 * setTextQuietly, so that only text set or typed from elsewhere counts as entered. hintUnderFocus_
 * marks a hint kept selected under the focus until the first edit or click.
 */
#include "client/vpnclient/vwidgets.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalBlocker>
#include <QStyleOptionFrame>
#include <QStyleOptionMenuItem>
#include <utility>

#include "client/vpnclient/message_box.h"
#include "client/vpnclient/ut/ut_system.h"
#include "client/vpnclient/ut/ut_validators.h"

namespace vantrel::vpnclient {

// ---- VDummyLineEdit ---------------------------------------------------------

VDummyLineEdit::VDummyLineEdit(QWidget* parent) : QLineEdit(parent) {
    // This starts with the hint off, so setDummyText below only stores the text until a caller
    // turns the hint on.
    setDummyEnabled(false);
    setDummyText(QCoreApplication::translate("VDummyLineEdit", "[To change this setting, click here]"));
    // Any unblocked change marks the text as entered, whether typed or set from outside.
    connect(this, &QLineEdit::textChanged, this, &VDummyLineEdit::slotTextChanged);
}

// Signals are blocked so that putting or clearing the hint does not reach slotTextChanged and
// count as entered text.
void VDummyLineEdit::setTextQuietly(const QString& text) {
    const QSignalBlocker blocker(this);
    setText(text);
}

void VDummyLineEdit::setItalic(bool on) {
    QFont f = font();
    f.setItalic(on);
    setFont(f);
}

void VDummyLineEdit::putHint() {
    setItalic(true);
    // Normal echo keeps the hint readable in a password field. echoMode_ holds the mode to return
    // to.
    QLineEdit::setEchoMode(QLineEdit::Normal);
    setTextQuietly(dummyText_);
    // Wherever the hint comes back (also after the user had typed), it
    // gets its room; and should it still lack some, its start shows.
    applyAutomaticWidth();
    setCursorPosition(0);
}

void VDummyLineEdit::setDummyEnabled(bool on) {
    // Once text has been entered, enabling or disabling the hint leaves that text alone. Disabling
    // it empties the field and restores the stored echo mode.
    dummyEnabled_ = on;
    if (textEntered_) return;
    if (on) {
        putHint();
    } else {
        setItalic(false);
        setTextQuietly(QString());
        QLineEdit::setEchoMode(echoMode_);
    }
}

void VDummyLineEdit::setDummyText(const QString& text) {
    dummyText_ = text;
    // A focused field is left empty for typing, unless it holds the hint under focus, which is put
    // back and reselected.
    if (dummyEnabled_ && (!hasFocus() || hintUnderFocus_) && !textEntered_) {
        putHint();
        if (hintUnderFocus_) selectAll();
    }
}

void VDummyLineEdit::setDummyAutomaticResize(bool on) {
    dummyAutomaticResize_ = on;
    if (on) applyAutomaticWidth();
}

void VDummyLineEdit::applyAutomaticWidth() {
    // For example, a hint 200 pixels wide with no text margins gives 200 + 4 + 0 + 0 + 1 = 205
    // before the style adds its frame.
    if (!dummyEnabled_ || !dummyAutomaticResize_ || dummyText_.isEmpty() || textEntered_) return;
    // As QLineEdit measures itself: the text in the hint's (italic) font,
    // the line edit's own margins of 2 on each side, the text margins, the
    // cursor, then the style's frame around it.
    QFont hintFont = font();
    hintFont.setItalic(true);
    const QMargins margins = textMargins();
    const int contents =
        QFontMetrics(hintFont).horizontalAdvance(dummyText_) + 2 * 2 + margins.left() + margins.right() + 1;
    QStyleOptionFrame option;
    initStyleOption(&option);
    const QSize needed =
        style()->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(contents, sizeHint().height()), this);
    setMinimumWidth(needed.width());
}

bool VDummyLineEdit::hintShown() const {
    // Matching the hint's text is not enough: text typed to equal the hint has textEntered_ set,
    // so it is not treated as the hint.
    return dummyEnabled_ && !textEntered_ && text() == dummyText_ && font().italic() && echoMode() == QLineEdit::Normal;
}

void VDummyLineEdit::setEchoMode(QLineEdit::EchoMode mode) {
    // The mode is remembered because putHint forces Normal echo, and clearHint and setDummyEnabled
    // restore this mode.
    echoMode_ = mode;
    QLineEdit::setEchoMode(mode);
}

void VDummyLineEdit::slotTextChanged(const QString&) {
    setItalic(false);
    textEntered_ = true;
    // It always reports true.
    emit signalTextIsValid(true);
}

void VDummyLineEdit::clearHint() {
    // Once text has been entered there is no hint to clear, so the user's text stays.
    if (!dummyEnabled_ || textEntered_) return;
    setItalic(false);
    QLineEdit::setEchoMode(echoMode_);
    setTextQuietly(QString());
}

void VDummyLineEdit::showHint() {
    // This returns the field to its starting state, as if nothing had been typed: the hint when it
    // is enabled, otherwise an empty field.
    clearFocus();
    textEntered_ = false;
    if (dummyEnabled_) {
        putHint();
    } else {
        setTextQuietly(QString());
    }
}

QString VDummyLineEdit::realText() const {
    // Callers never receive the hint's own text as a value.
    if (dummyEnabled_ && !textEntered_) return QString();
    return text();
}

void VDummyLineEdit::focusOverHint() {
    if (dummyEnabled_ && !textEntered_) {
        // The flag makes focusInEvent keep the selected hint instead of clearing it.
        putHint();
        hintUnderFocus_ = true;
    }
    setFocus(Qt::OtherFocusReason);
    selectAll();
}

void VDummyLineEdit::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    if (hintUnderFocus_ && hintShown()) {
        selectAll();  // the focus arrives only once the window is active
        return;
    }
    // Focus coming back from a popup menu leaves the field as it was. Any other focus-in empties
    // the hint for typing.
    if (event->reason() != Qt::PopupFocusReason) clearHint();
}

void VDummyLineEdit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    const Qt::FocusReason reason = event->reason();
    // Another window's turn or a menu gives the focus back as it was.
    if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason) hintUnderFocus_ = false;
    // Focus leaving for a popup menu keeps the field as it is. Otherwise an empty, untyped field
    // shows the hint again.
    if (reason != Qt::PopupFocusReason && dummyEnabled_ && !textEntered_) {
        putHint();
        if (hintUnderFocus_) selectAll();
    }
}

void VDummyLineEdit::hintGivesWayTo(const QKeyEvent* event) {
    if (!hintUnderFocus_ || !hintShown()) return;
    // Only Backspace, Delete, paste, cut or a printable character remove the hint. Arrow keys and
    // Tab leave it selected.
    bool edits = event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete ||
                 event->matches(QKeySequence::Paste) || event->matches(QKeySequence::Cut);
    for (const QChar c : event->text()) edits = edits || c.isPrint();
    if (!edits) return;
    // The hint is cleared before the base class handles the key, so typed or pasted text goes into
    // an empty field.
    hintUnderFocus_ = false;
    clearHint();
    // Deleting the hint leaves the field empty as typed.
    textEntered_ = true;
}

void VDummyLineEdit::keyPressEvent(QKeyEvent* event) {
    hintGivesWayTo(event);
    QLineEdit::keyPressEvent(event);
}

void VDummyLineEdit::mousePressEvent(QMouseEvent* event) {
    // "Click here": the hint goes as when the field gets the focus by a click.
    if (hintUnderFocus_ && hintShown()) {
        hintUnderFocus_ = false;
        clearHint();
    }
    QLineEdit::mousePressEvent(event);
}

void VDummyLineEdit::dropEvent(QDropEvent* event) {
    // Clearing first keeps dropped text from being inserted into the hint.
    clearHint();
    QLineEdit::dropEvent(event);
}

// ---- VPwdLineEdit -----------------------------------------------------------

namespace {
// Shared by every password field: the warning is shown once until the text
// is shorter again.
bool lengthWarningShown = false;
}  // namespace

VPwdLineEdit::VPwdLineEdit(QWidget* parent) : VDummyLineEdit(parent) {
    // This goes through the override, so Password is stored as the mode to restore after the hint.
    setEchoMode(QLineEdit::Password);
    setAcceptDrops(false);
    setValidator(new ut::UtLengthValidator(this, kMaxLength));
    // The hint is still disabled here, so this only replaces the stored hint text.
    setSavedPasswordHint();
}

void VPwdLineEdit::setSavedPasswordHint() {
    setDummyText(QCoreApplication::translate("VPwdLineEdit", "[To change the saved password, click here]"));
}

void VPwdLineEdit::setHashEnabled(bool on) {
    hashEnabled_ = on;
    // With hashing on, no length validator applies.
    setValidator(on ? nullptr : new ut::UtLengthValidator(this, kMaxLength));
}

void VPwdLineEdit::paste() {
    // Shortcuts, the context menu and other callers all reach pasting through this check.
    if (pasteEnabled_) QLineEdit::paste();
}

bool VPwdLineEdit::lengthWarningShownForTest() { return lengthWarningShown; }

void VPwdLineEdit::contextMenuEvent(QContextMenuEvent* event) {
    // The standard menu would paste past the paste rule.
    if (!pasteEnabled_) {
        event->ignore();
        return;
    }
    QLineEdit::contextMenuEvent(event);
}

void VPwdLineEdit::mouseReleaseEvent(QMouseEvent* event) {
    // A middle click pastes the selection on some platforms. Accepting the event without passing
    // it on stops that paste.
    if (event->button() == Qt::MiddleButton && !pasteEnabled_) {
        event->accept();
        return;
    }
    VDummyLineEdit::mouseReleaseEvent(event);
}

void VPwdLineEdit::keyPressEvent(QKeyEvent* event) {
    // Paste is handled here in full. The hint gives way only when pasting is allowed, so a refused
    // paste leaves the hint in place.
    if (event->matches(QKeySequence::Paste)) {
        if (pasteEnabled_) hintGivesWayTo(event);
        paste();
        event->accept();
        return;
    }
    // The flag is shared, so any field whose text is below the maximum lets the warning show
    // again.
    if (lengthWarningShown && text().size() < kMaxLength) lengthWarningShown = false;
    bool printable = false;
    for (QChar c : event->text()) printable = printable || c.isPrint();
    // The warning is armed only when the field is already full and the key would add a character,
    // which the length validator then refuses.
    const bool armed =
        !lengthWarningShown && lengthWarningEnabled_ && !hashEnabled_ && text().size() == kMaxLength && printable;
    const int caret = cursorPosition();
    VDummyLineEdit::keyPressEvent(event);
    // The text still being at the maximum after the key means the character was not added.
    if (armed && text().size() == kMaxLength) {
        messageBox(parentWidget(), QMessageBox::Information, ut::utAppTitle(),
                   QCoreApplication::translate("VPwdLineEdit", "You have reached the maximum password length."),
                   QMessageBox::Ok);
        lengthWarningShown = true;
        // This puts the caret back where it was before the refused key.
        setCursorPosition(caret);
    }
}

// ---- VStripeMenuStyle ------------------------------------------------------

VStripeMenuStyle::VStripeMenuStyle(const QPixmap& main, const QPixmap& rest) : main_(main), rest_(rest) {}

void VStripeMenuStyle::drawStripe(QPainter* painter, const QRect& menu) const {
    const int height = menu.height();
    // The rest pixmap is stretched over the stripe above the main pixmap. For example, with a menu
    // 300 high and a main pixmap 40 high, rest fills 0 to 260 and main is drawn at 260.
    painter->drawPixmap(QRect(0, 0, main_.width(), height - main_.height()), rest_);
    painter->drawPixmap(0, height - main_.height(), main_);
}

void VStripeMenuStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                   const QWidget* widget) const {
    if (element == CE_MenuEmptyArea) {
        // The menu paints the area its items leave free after the frame:
        // the stripe goes there again (the painter is clipped to that area).
        QProxyStyle::drawControl(element, option, painter, widget);
        drawStripe(painter, option->rect);
        return;
    }
    if (element != CE_MenuItem) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    QStyleOptionMenuItem moved = *qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    // Items move right by one less than the stripe width. The clip keeps each item's painting
    // inside its moved rectangle.
    moved.rect.translate(main_.width() - 1, 0);
    painter->save();
    painter->setClipRect(moved.rect);
    QProxyStyle::drawControl(element, &moved, painter, widget);
    painter->restore();
}

void VStripeMenuStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                     const QWidget* widget) const {
    if (element == PE_PanelMenu) {
        // The background first: where a style draws no menu frame (Fusion),
        // the stripe still shows left of the moved items.
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        drawStripe(painter, option->rect);
        return;
    }
    if (element == PE_FrameMenu) {
        painter->save();
        // Clipping is off so the stripe also covers the frame area, and the frame is then drawn
        // over it.
        painter->setClipping(false);
        drawStripe(painter, option->rect);
        painter->restore();
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

// ---- VStripeMenu -------------------------------------------------------------

VStripeMenu::~VStripeMenu() {
    // The widget stops using the style before the menu's style_ member destroys it.
    if (style_) setStyle(nullptr);
}

void VStripeMenu::setPixmaps(const QPixmap& main, const QPixmap& rest) {
    stripeWidth_ = main.width();
    // A pixmap narrower than 1 installs no style and adds no width.
    if (stripeWidth_ < 1) return;
    auto style = std::make_unique<VStripeMenuStyle>(main, rest);
    // The new style is set before it replaces style_, so any previous style is destroyed only once
    // it is no longer in use.
    setStyle(style.get());
    style_ = std::move(style);
}

QSize VStripeMenu::sizeHint() const {
    QSize size = QMenu::sizeHint();
    // The extra width makes room for the items that the style shifts right.
    if (stripeWidth_ > 0) size.rwidth() += stripeWidth_;
    return size;
}

void VStripeMenu::mouseMoveEvent(QMouseEvent* event) {
    QMenu::mouseMoveEvent(event);
    // The whole menu is repainted after each hover or key, so the stripe is drawn again together
    // with the items.
    if (stripeWidth_ > 0) update();
}

void VStripeMenu::keyPressEvent(QKeyEvent* event) {
    QMenu::keyPressEvent(event);
    if (stripeWidth_ > 0) update();
}

}  // namespace vantrel::vpnclient
