#pragma once

#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <functional>
#include <utility>

class QScreen;
class QWidget;
class QWindow;

// Remembers a window's last normal position and size, and whether it was
// maximized, under a settings group ("/TrayWnd", "/ConnectDlg").
namespace vantrel::vpnclient::ut {

class UtWindowSaver : public QObject {
public:
    // A child of `window`, so it goes with it; watches its move and resize
    // events and its exposure, and keeps the window on its screen when it
    // grows or its frame comes.
    UtWindowSaver(QWidget* window, const QString& group);

    // Maximized when the group says so (nothing else read); else the stored
    // geometry with the defaults given, kept on the desktop.
    void restore(int x, int y, int width, int height);
    // restore with the window centred at its size hint by default.
    void restoreCentred();
    void save();
    // The part of the window's height that it has for the moment only (room
    // grown for a longer status text), asked at each save and stored beside
    // the height: the height stored stays the height shown, and the next
    // start can give that room back when it does not need it.
    void setPassingHeight(std::function<int()> passingHeight) { passingHeight_ = std::move(passingHeight); }
    // That part of the height restore read (0 when none or maximized),
    // at most the window's height now.
    int restoredPassingHeight() const { return restoredPassing_; }

    // Where a window of the given geometry ends on `desktop` (inclusive
    // edges): pulled back when more than half of it lies outside.
    static QRect keepOnDesktop(const QRect& window, const QRect& desktop);
    // Where a window whose frame is `frame` ends inside `room` (a screen's
    // room for windows): smaller where it is larger than the room, then
    // moved in. `frame` and the result are the frame's rectangles.
    static QRect keepInside(const QRect& frame, const QRect& room);
    // Moves (and if need be shrinks) the window, unless maximized, so that
    // its frame lies inside the available room of the screen it is on.
    void keepOnScreen();

    int xForTest() const { return x_; }
    int yForTest() const { return y_; }
    int widthForTest() const { return width_; }
    int heightForTest() const { return height_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The frame expected around `window` while its own is not known yet:
    // a title bar for the title font, thin borders.
    static QMargins expectedFrame(const QWidget* window);
    // The window's frame, or the expected one while it is not known.
    QMargins frameMargins() const;
    const QScreen* screenOf(const QRect& frame) const;
    // Whether the window's frame, as known now, begins above its screen's
    // room: its title bar out of reach.
    bool titleAboveRoom() const;

    QWidget* window_;
    QString group_;
    int width_ = 640;
    int height_ = 480;
    int x_ = 0;
    int y_ = 0;
    std::function<int()> passingHeight_;
    int restoredPassing_ = 0;
    QMargins checkedMargins_;          // the window's frame when it was last kept on its screen
    QPointer<QWindow> watchedHandle_;  // the window's handle, whose exposure it watches
    QPoint shownAt_;                   // where the window's inner corner was put when it was shown
};

}  // namespace vantrel::vpnclient::ut
