#include "client/vpnclient/ut/ut_window_saver.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>

#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/testing/test_home.h"
#include "client/vpnclient/ut/ut_holdall.h"

// The title-bar font brings in fontconfig, which keeps its caches until the
// process ends (Qt never calls FcFini): not a leak of ours. Read by
// LeakSanitizer in the sanitizer build.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace vantrel::vpnclient::ut {
namespace {

TEST(UtWindowSaverTest, KeepsARestoredWindowOnTheDesktop) {
    const QRect desktop(0, 0, 1000, 750);  // inclusive right 999, bottom 749; margin 30
    struct Case {
        const char* name;
        QRect in;
        QPoint out;
    };
    const Case kCases[] = {
        {"inside", QRect(100, 100, 200, 100), QPoint(100, 100)},
        {"right of the desktop", QRect(5000, 100, 200, 100), QPoint(999 - 200 - 30, 100)},
        {"below", QRect(100, 5000, 200, 100), QPoint(100, 749 - 100 - 30)},
        {"left", QRect(-150, 100, 200, 100), QPoint(30, 100)},
        {"above", QRect(100, -60, 200, 100), QPoint(100, 30)},
        {"half out stays", QRect(-99, -49, 200, 100), QPoint(-99, -49)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const QRect out = UtWindowSaver::keepOnDesktop(c.in, desktop);
        EXPECT_EQ(out.topLeft(), c.out);
        EXPECT_EQ(out.size(), c.in.size());
    }
}

TEST(UtWindowSaverTest, KeepsAFrameInsideTheScreensRoom) {
    const QRect room(0, 24, 1024, 744);  // a 1024x768 screen under a panel
    struct Case {
        const char* name;
        QRect in;
        QRect out;
    };
    const Case kCases[] = {
        {"inside", QRect(100, 100, 400, 300), QRect(100, 100, 400, 300)},
        {"lower edge below", QRect(300, 600, 400, 300), QRect(300, 468, 400, 300)},
        {"under the panel", QRect(300, 0, 400, 300), QRect(300, 24, 400, 300)},
        {"right edge out", QRect(900, 100, 400, 300), QRect(624, 100, 400, 300)},
        {"taller than the room", QRect(100, 200, 400, 900), QRect(100, 24, 400, 744)},
        {"wider and out left", QRect(-50, 100, 1100, 300), QRect(0, 100, 1024, 300)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UtWindowSaver::keepInside(c.in, room), c.out);
    }
}

// A geometry stored on a larger screen, or one more than half on this one,
// comes back whole inside the screen's room.
TEST(UtWindowSaverTest, ARestoredWindowLiesInsideTheScreen) {
    vpnclient::testing::TestHome home;
    vpnclient::testing::testApp();
    UtHoldall& store = UtHoldall::instance();
    store.setSettings(kSettingsOrganisation, kSettingsApplication);
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect kStored[] = {
        QRect(room.left() + 100, room.bottom() - 150, 300, 250),             // more than half inside
        QRect(room.left() + 10, room.top() + 10, 300, room.height() + 200),  // taller than the screen
        QRect(room.right() - 100, room.top() + 50, 300, 200),                // right edge out
    };
    for (const QRect& stored : kStored) {
        SCOPED_TRACE(stored.y());
        store.writeInt("/ConnectDlg/x", stored.x());
        store.writeInt("/ConnectDlg/y", stored.y());
        store.writeInt("/ConnectDlg/width", stored.width());
        store.writeInt("/ConnectDlg/height", stored.height());
        QWidget window;
        auto* saver = new UtWindowSaver(&window, "/ConnectDlg");
        saver->restore(0, 0, 100, 100);
        window.show();
        EXPECT_TRUE(room.contains(window.frameGeometry()))
            << window.frameGeometry().y() << "+" << window.frameGeometry().height();
        EXPECT_EQ(window.width(), stored.width());
    }
}

// A window stored as large as the screen comes back with room for the title
// bar the window manager puts above it later: its lower edge, with the
// buttons there, stays on the screen.
TEST(UtWindowSaverTest, ARestoredWindowLeavesRoomForItsTitleBar) {
    vpnclient::testing::TestHome home;
    vpnclient::testing::testApp();
    UtHoldall& store = UtHoldall::instance();
    store.setSettings(kSettingsOrganisation, kSettingsApplication);
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    store.writeInt("/ConnectDlg/x", room.left());
    store.writeInt("/ConnectDlg/y", room.top());
    store.writeInt("/ConnectDlg/width", room.width());
    store.writeInt("/ConnectDlg/height", room.height());
    QWidget window;
    auto* saver = new UtWindowSaver(&window, "/ConnectDlg");
    saver->restore(0, 0, 100, 100);
    const int titleFont = QFontMetrics(QFontDatabase::systemFont(QFontDatabase::TitleFont)).height();
    EXPECT_GE(room.height() - window.height(), titleFont) << window.height();
    EXPECT_LT(window.width(), room.width()) << "the borders count too";
    window.show();
    EXPECT_TRUE(room.contains(window.frameGeometry()));
}

// However wide the window grew (its layout's minimum wins over the room),
// the width kept for the next start fits the screen.
TEST(UtWindowSaverTest, TheStoredWidthFitsTheScreen) {
    vpnclient::testing::TestHome home;
    vpnclient::testing::testApp();
    UtHoldall& store = UtHoldall::instance();
    store.setSettings(kSettingsOrganisation, kSettingsApplication);
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget window;
    auto* saver = new UtWindowSaver(&window, "/ConnectDlg");
    saver->restore(0, 0, 300, 200);
    window.show();
    window.setMinimumWidth(room.width() + 400);
    EXPECT_GT(window.width(), room.width());
    saver->save();
    const int stored = store.readInt("/ConnectDlg/width", 0);
    EXPECT_GT(stored, 0);
    EXPECT_LE(stored, room.width());
}

TEST(UtWindowSaverTest, StoresTheLastGeometryUnderItsGroup) {
    // A group of its own: Qt keeps the first test's settings file for the
    // process, with what earlier tests stored under /ConnectDlg.
    vpnclient::testing::TestHome home;
    vpnclient::testing::testApp();
    UtHoldall& store = UtHoldall::instance();
    store.setSettings(kSettingsOrganisation, kSettingsApplication);
    {
        QWidget window;
        auto* saver = new UtWindowSaver(&window, "/GroupTest");
        saver->restore(10, 20, 300, 200);
        EXPECT_EQ(window.size(), QSize(300, 200));
        saver->save();
    }
    EXPECT_EQ(store.readInt("/GroupTest/width", 0), 300);
    EXPECT_EQ(store.readInt("/GroupTest/height", 0), 200);
    EXPECT_FALSE(store.readBool("/GroupTest/maximized", true));
    EXPECT_EQ(store.readInt("/GroupTest/passingHeight", -7), -7) << "only for a window that has such a part";

    // The part of the height the window has for the moment only goes beside
    // the height, which stays the height shown, and comes back at most as
    // tall as the window.
    for (const int passing : {23, 500, -5}) {
        SCOPED_TRACE(passing);
        {
            QWidget window;
            auto* saver = new UtWindowSaver(&window, "/GroupTest");
            saver->setPassingHeight([passing] { return passing; });
            saver->restore(10, 20, 300, 200);
            saver->save();
        }
        EXPECT_EQ(store.readInt("/GroupTest/height", 0), 200);
        EXPECT_EQ(store.readInt("/GroupTest/passingHeight", -1), std::clamp(passing, 0, 200));
        store.writeInt("/GroupTest/passingHeight", passing);
        QWidget window;
        auto* saver = new UtWindowSaver(&window, "/GroupTest");
        saver->setPassingHeight([] { return 0; });
        saver->restore(10, 20, 300, 200);
        EXPECT_EQ(saver->restoredPassingHeight(), std::clamp(passing, 0, 200));
    }

    store.writeBool("/GroupTest/maximized", true);
    QWidget window;
    auto* saver = new UtWindowSaver(&window, "/GroupTest");
    saver->restore(0, 0, 100, 100);
    EXPECT_TRUE(window.windowState() & Qt::WindowMaximized);
    // Nothing else was read.
    EXPECT_EQ(saver->widthForTest(), 640);
    EXPECT_EQ(saver->heightForTest(), 480);
}

}  // namespace
}  // namespace vantrel::vpnclient::ut
