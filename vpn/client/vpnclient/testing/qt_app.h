#pragma once

#include <QApplication>
#include <QtGlobal>

namespace vantrel::vpnclient::testing {

// The test program's one QApplication (Qt allows one per process), made on
// first use on the offscreen platform, so that tests need no display.
inline QApplication& testApp() {
    static int argc = 1;
    static char name[] = "vpnclient_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

}  // namespace vantrel::vpnclient::testing
