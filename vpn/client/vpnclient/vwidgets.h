#pragma once

#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QProxyStyle>
#include <QString>
#include <memory>

// The GUI's own widgets: a line edit that shows a hint in italics until the
// user types (VDummyLineEdit), the password field on it (VPwdLineEdit), and
// a popup menu with a picture stripe down its left side (VStripeMenu with
// its style VStripeMenuStyle).
namespace vantrel::vpnclient {

class VDummyLineEdit : public QLineEdit {
    Q_OBJECT
    Q_PROPERTY(bool dummyEnabled READ dummyEnabled WRITE setDummyEnabled)
    Q_PROPERTY(QString dummyText READ dummyText WRITE setDummyText)
    Q_PROPERTY(bool dummyAutomaticResize READ dummyAutomaticResize WRITE setDummyAutomaticResize)

public:
    explicit VDummyLineEdit(QWidget* parent = nullptr);

    bool dummyEnabled() const { return dummyEnabled_; }
    // On: the hint shows (italic, plain echo) unless the user has typed.
    // Off: the field empties and takes the owner's echo mode back.
    void setDummyEnabled(bool on);
    const QString& dummyText() const { return dummyText_; }
    void setDummyText(const QString& text);
    bool dummyAutomaticResize() const { return dummyAutomaticResize_; }
    void setDummyAutomaticResize(bool on);

    // The hint shows: enabled, nothing typed, the hint text in the field.
    bool hintShown() const;
    // The user changed the text since the hint was last put back.
    bool textEntered() const { return textEntered_; }
    // Takes the focus away and forgets what was typed: the hint when
    // enabled, else an empty field.
    void showHint();
    // Removes a shown hint (the field empties, the owner's echo mode back).
    void clearHint();
    // The focus with the hint kept and selected (put back if it was cleared
    // and nothing was typed), also when the window comes back: the first
    // key that edits, or a click, replaces it; Enter leaves it standing for
    // the saved value. Without a hint, the focus and the text selected.
    void focusOverHint();
    // The text, never the hint.
    QString realText() const;
    // The echo mode the owner asked for (the hint itself is always plain).
    QLineEdit::EchoMode ownerEchoMode() const { return echoMode_; }

public slots:
    // Remembers the mode and applies it at once, also while the hint shows.
    virtual void setEchoMode(QLineEdit::EchoMode mode);
    void slotTextChanged(const QString& text);

signals:
    void signalTextIsValid(bool valid);

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    // A hint kept under the focus gives way to a key that edits: the field
    // empties (the owner's echo mode back) before the key goes in.
    void hintGivesWayTo(const QKeyEvent* event);

private:
    void putHint();
    void setTextQuietly(const QString& text);
    void setItalic(bool on);
    void applyAutomaticWidth();

    bool dummyEnabled_ = false;
    QString dummyText_;
    bool dummyAutomaticResize_ = false;
    bool textEntered_ = false;
    bool hintUnderFocus_ = false;  // focusOverHint until the user moves the focus or edits
    QLineEdit::EchoMode echoMode_ = QLineEdit::Normal;
};

class VPwdLineEdit : public VDummyLineEdit {
    Q_OBJECT
    Q_PROPERTY(bool pasteEnabled READ pasteEnabled WRITE setPasteEnabled)
    Q_PROPERTY(bool hashEnabled READ hashEnabled WRITE setHashEnabled)
    Q_PROPERTY(bool lengthWarningEnabled READ lengthWarningEnabled WRITE setLengthWarningEnabled)

public:
    // The length limit of a password field of its own; the connect window
    // installs its own limit (255 UTF-8 bytes).
    static constexpr int kMaxLength = 24;

    explicit VPwdLineEdit(QWidget* parent = nullptr);

    // The hint "[To change the saved password, click here]", shown at once
    // when enabled and untouched; called again after a change of language.
    void setSavedPasswordHint();

    bool pasteEnabled() const { return pasteEnabled_; }
    void setPasteEnabled(bool on) { pasteEnabled_ = on; }
    bool hashEnabled() const { return hashEnabled_; }
    // True removes the length limit; false installs a new one of kMaxLength.
    void setHashEnabled(bool on);
    bool lengthWarningEnabled() const { return lengthWarningEnabled_; }
    void setLengthWarningEnabled(bool on) { lengthWarningEnabled_ = on; }

    // Pastes only when pasteEnabled.
    virtual void paste();

    static bool lengthWarningShownForTest();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    // The middle button pastes the selection on X11: the paste rule again.
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool pasteEnabled_ = false;
    bool hashEnabled_ = false;
    bool lengthWarningEnabled_ = false;
};

// Draws a menu's items right of the stripe and the stripe itself under the
// menu's frame: the rest image stretched from the top, the main image at the
// bottom in its own size.
class VStripeMenuStyle : public QProxyStyle {
    Q_OBJECT
public:
    VStripeMenuStyle(const QPixmap& main, const QPixmap& rest);

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;

private:
    void drawStripe(QPainter* painter, const QRect& menu) const;

    QPixmap main_;
    QPixmap rest_;
};

class VStripeMenu : public QMenu {
    Q_OBJECT
public:
    explicit VStripeMenu(QWidget* parent = nullptr) : QMenu(parent) {}
    VStripeMenu(const QString& title, QWidget* parent = nullptr) : QMenu(title, parent) {}
    ~VStripeMenu() override;

    // The stripe's width becomes the main image's; with an empty main image
    // the menu stays a plain menu.
    void setPixmaps(const QPixmap& main, const QPixmap& rest);
    int stripeWidth() const { return stripeWidth_; }

    QSize sizeHint() const override;

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    int stripeWidth_ = 0;
    std::unique_ptr<VStripeMenuStyle> style_;  // set once images are; unset from the menu before it goes
};

}  // namespace vantrel::vpnclient
