#include "client/vpnclient/ut/ut_window_saver.h"

#include <gtest/gtest.h>

#include <QWidget>

#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/testing/test_home.h"
#include "client/vpnclient/ut/ut_holdall.h"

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

TEST(UtWindowSaverTest, StoresTheLastGeometryUnderItsGroup) {
    vpnclient::testing::TestHome home;
    vpnclient::testing::testApp();
    UtHoldall& store = UtHoldall::instance();
    store.setSettings(kSettingsOrganisation, kSettingsApplication);
    {
        QWidget window;
        auto* saver = new UtWindowSaver(&window, "/ConnectDlg");
        saver->restore(10, 20, 300, 200);
        EXPECT_EQ(window.size(), QSize(300, 200));
        // Height the window has for the moment only is not kept.
        saver->setPassingHeight([] { return 23; });
        saver->save();
    }
    EXPECT_EQ(store.readInt("/ConnectDlg/width", 0), 300);
    EXPECT_EQ(store.readInt("/ConnectDlg/height", 0), 177);
    EXPECT_FALSE(store.readBool("/ConnectDlg/maximized", true));

    store.writeBool("/ConnectDlg/maximized", true);
    QWidget window;
    auto* saver = new UtWindowSaver(&window, "/ConnectDlg");
    saver->restore(0, 0, 100, 100);
    EXPECT_TRUE(window.windowState() & Qt::WindowMaximized);
    // Nothing else was read.
    EXPECT_EQ(saver->widthForTest(), 640);
    EXPECT_EQ(saver->heightForTest(), 480);
}

}  // namespace
}  // namespace vantrel::vpnclient::ut
