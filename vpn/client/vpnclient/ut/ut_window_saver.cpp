#include "client/vpnclient/ut/ut_window_saver.h"

#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>
#include <QWindow>
#include <algorithm>

#include "client/vpnclient/ut/ut_holdall.h"

namespace vantrel::vpnclient::ut {
namespace {

QRect virtualDesktop() {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->virtualGeometry() : QRect(0, 0, 640, 480);
}

QMargins marginsOf(const QWidget* window) {
    const QRect inner = window->geometry();
    const QRect frame = window->frameGeometry();
    return QMargins(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                    frame.bottom() - inner.bottom());
}

}  // namespace

QMargins UtWindowSaver::expectedFrame(const QWidget* window) {
    if (!window->isWindow() || (window->windowFlags() & Qt::FramelessWindowHint)) return {};
    // A title bar of twice the title font's height, and thin borders.
    const QFontMetrics title(QFontDatabase::systemFont(QFontDatabase::TitleFont));
    const int border = std::max(1, window->style()->pixelMetric(QStyle::PM_DefaultFrameWidth));
    return QMargins(border, title.height() * 2 + border, border, border);
}

UtWindowSaver::UtWindowSaver(QWidget* window, const QString& group) : QObject(window), window_(window), group_(group) {
    window_->installEventFilter(this);
}

QRect UtWindowSaver::keepInside(const QRect& frame, const QRect& room) {
    QRect kept(frame.topLeft(), frame.size().boundedTo(room.size()));
    if (kept.right() > room.right()) kept.moveRight(room.right());
    if (kept.bottom() > room.bottom()) kept.moveBottom(room.bottom());
    if (kept.left() < room.left()) kept.moveLeft(room.left());
    if (kept.top() < room.top()) kept.moveTop(room.top());
    return kept;
}

QMargins UtWindowSaver::frameMargins() const {
    // The window manager frames a window some time after it was shown (and
    // Qt tells of it by a move): until then its title bar is counted as
    // expected, else a window as tall as the screen loses its lower edge.
    const QMargins known = window_->isVisible() ? marginsOf(window_) : QMargins();
    return known.isNull() ? expectedFrame(window_) : known;
}

const QScreen* UtWindowSaver::screenOf(const QRect& frame) const {
    const QScreen* screen = QGuiApplication::screenAt(frame.center());
    return screen ? screen : window_->screen();
}

bool UtWindowSaver::titleAboveRoom() const {
    const QRect frame = window_->frameGeometry();
    const QScreen* screen = screenOf(frame);
    return screen && frame.top() < screen->availableGeometry().top();
}

void UtWindowSaver::keepOnScreen() {
    if (window_->isMaximized() || window_->isFullScreen()) return;
    const QMargins margins = frameMargins();
    checkedMargins_ = window_->isVisible() ? marginsOf(window_) : QMargins();
    // pos() and move() are the frame's corner, size() is inside the frame.
    const QRect frame(window_->pos(), window_->size().grownBy(margins));
    const QScreen* screen = screenOf(frame);
    if (!screen) return;
    const QRect kept = keepInside(frame, screen->availableGeometry());
    if (kept == frame) return;
    const QRect keptInner = kept.marginsRemoved(margins);
    // The smallest size the window's layout allows wins over the room.
    window_->resize(keptInner.size().expandedTo(window_->minimumSize()));
    window_->move(kept.topLeft());
}

QRect UtWindowSaver::keepOnDesktop(const QRect& window, const QRect& desktop) {
    const int m = std::min(desktop.width() / 25, desktop.height() / 25);
    int x = window.x();
    int y = window.y();
    const int w = window.width();
    const int h = window.height();
    if (x > desktop.right() - w / 2) x = desktop.right() - w - m;
    if (y > desktop.bottom() - h / 2) y = desktop.bottom() - h - m;
    if (x < desktop.left() - w / 2) x = desktop.left() + m;
    if (y < desktop.top() - h / 2) y = desktop.top() + m;
    return QRect(x, y, w, h);
}

void UtWindowSaver::restore(int x, int y, int width, int height) {
    UtHoldall& store = UtHoldall::instance();
    restoredPassing_ = 0;
    if (store.readBool(group_ + "/maximized", false)) {
        window_->setWindowState(window_->windowState() | Qt::WindowMaximized);
        return;
    }
    x_ = store.readInt(group_ + "/x", x);
    y_ = store.readInt(group_ + "/y", y);
    width_ = store.readInt(group_ + "/width", width);
    height_ = store.readInt(group_ + "/height", height);
    const QRect kept = keepOnDesktop(QRect(x_, y_, width_, height_), virtualDesktop());
    x_ = kept.x();
    y_ = kept.y();
    window_->resize(width_, height_);
    window_->move(x_, y_);
    // Stored on a larger screen, or grown for a longer status text: the
    // window comes back whole on the screen it is on now.
    keepOnScreen();
    if (passingHeight_) {
        restoredPassing_ = std::clamp(store.readInt(group_ + "/passingHeight", 0), 0, window_->height());
    }
}

void UtWindowSaver::restoreCentred() {
    window_->adjustSize();
    QScreen* screen = QGuiApplication::primaryScreen();
    QRect area = screen ? screen->virtualGeometry() : QRect(0, 0, 640, 480);
    if (screen && screen->virtualSiblings().size() > 1) area = screen->geometry();
    const int x = std::max(0, (area.width() - window_->width()) / 2);
    const int y = std::max(0, (area.height() - window_->height()) / 2);
    restore(x, y, window_->width(), window_->height());
}

void UtWindowSaver::save() {
    UtHoldall& store = UtHoldall::instance();
    store.writeInt(group_ + "/x", x_);
    store.writeInt(group_ + "/y", y_);
    // Never wider than the screen the window is on, whatever the window
    // grew to: the next start shows it whole.
    int width = width_;
    const QMargins margins = frameMargins();
    if (const QScreen* screen = screenOf(QRect(window_->pos(), window_->size().grownBy(margins)))) {
        width = std::min(width, screen->availableGeometry().width() - margins.left() - margins.right());
    }
    store.writeInt(group_ + "/width", std::max(1, width));
    store.writeInt(group_ + "/height", height_);
    if (passingHeight_) store.writeInt(group_ + "/passingHeight", std::clamp(passingHeight_(), 0, height_));
    store.writeBool(group_ + "/maximized", window_->isMaximized());
}

bool UtWindowSaver::eventFilter(QObject* watched, QEvent* event) {
    const bool normal = !window_->isMaximized() && !window_->isMinimized();
    QWindow* handle = window_->windowHandle();
    if (handle && watched == handle) {
        // On the screen at last, framed by the window manager, which may have
        // put the window's inner corner where its frame's was asked for: the
        // title bar above the screen, or the lower edge below it. Not when
        // the window manager has moved the window since it was shown: it
        // placed it itself, or reports a place for a moment that the next
        // move corrects.
        if (event->type() == QEvent::Expose && handle->isExposed() && normal &&
            window_->geometry().topLeft() == shownAt_ && marginsOf(window_) != checkedMargins_) {
            keepOnScreen();
        }
        return false;
    }
    if (watched != window_) return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::Show) {
        // Its handle, made at the first show, tells when it is exposed.
        if (handle && handle != watchedHandle_) {
            handle->installEventFilter(this);
            watchedHandle_ = handle;
        }
        // A layout may have made it taller.
        if (normal) keepOnScreen();
        shownAt_ = window_->geometry().topLeft();
    } else if (event->type() == QEvent::Move) {
        // Framed by the window manager just now: its title bar may have
        // pushed the lower edge off the screen. Or moved by its inner
        // corner (Qt resizing a window placed by its frame's corner before
        // the frame was known): its title bar above the screen.
        // Not before it is exposed: while the window manager frames it, its
        // corner may be reported at the screen's for a moment, and moving it
        // there would keep it there.
        if (normal && handle && handle->isExposed() && (marginsOf(window_) != checkedMargins_ || titleAboveRoom())) {
            keepOnScreen();
        }
        if (normal) {
            x_ = window_->x();
            y_ = window_->y();
        }
        save();
    } else if (event->type() == QEvent::Resize) {
        // Grown by its layout (a longer status text), the window keeps its
        // lower edge on the screen.
        if (normal && window_->isVisible()) keepOnScreen();
        if (normal) {
            width_ = window_->width();
            height_ = window_->height();
        }
        save();
    }
    return false;
}

}  // namespace vantrel::vpnclient::ut
