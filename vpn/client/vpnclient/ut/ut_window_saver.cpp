#include "client/vpnclient/ut/ut_window_saver.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>

#include "client/vpnclient/ut/ut_holdall.h"

namespace vantrel::vpnclient::ut {
namespace {

QRect virtualDesktop() {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->virtualGeometry() : QRect(0, 0, 640, 480);
}

}  // namespace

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

void UtWindowSaver::keepOnScreen() {
    if (window_->isMaximized() || window_->isFullScreen()) return;
    // The frame is known once the window was shown; before that its
    // margins count as none.
    const QRect inner = window_->geometry();
    const QRect frame = window_->isVisible() ? window_->frameGeometry() : inner;
    const QMargins margins(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                           frame.bottom() - inner.bottom());
    const QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (!screen) screen = window_->screen();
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
    store.writeInt(group_ + "/width", width_);
    const int passing = passingHeight_ ? passingHeight_() : 0;
    store.writeInt(group_ + "/height", std::max(1, height_ - passing));
    store.writeBool(group_ + "/maximized", window_->isMaximized());
}

bool UtWindowSaver::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_) return QObject::eventFilter(watched, event);
    const bool normal = !window_->isMaximized() && !window_->isMinimized();
    if (event->type() == QEvent::Show && normal) {
        // Its frame is known now, and a layout may have made it taller.
        keepOnScreen();
    } else if (event->type() == QEvent::Move) {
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
