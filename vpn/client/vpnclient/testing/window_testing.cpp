#include <QDir>
#include <QPixmap>

#include "client/vpnclient/testing/recording_control_link.h"

namespace vantrel::vpnclient::testing {

QString saveScreenshot(QWidget* widget, const QString& name) {
    const QString folder = QStringLiteral(VANTREL_SCREENSHOT_DIR);
    if (!QDir().mkpath(folder)) return {};
    QCoreApplication::processEvents();
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    return widget->grab().save(path) ? path : QString();
}

}  // namespace vantrel::vpnclient::testing

// Fontconfig keeps its caches until the process ends, and Qt never calls
// FcFini: not a leak of ours. Read by LeakSanitizer in the sanitizer build.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
