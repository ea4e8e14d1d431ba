/*
 * Answers small questions about the running system and adjusts GUI windows. The Windows questions
 * read platform::osInfo, and the elevation and writability checks ask the kernel about the
 * effective user. The version functions return fixed or first-given text, and the title comes from
 * UtHoldall. The window helpers work on a widget's top-level window: utFitTitle sizes it from
 * utTitleBarWidth, capped at its screen's usable width.
 */
#include "client/vpnclient/ut/ut_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLayout>
#include <QScreen>
#include <QWidget>
#include <algorithm>

#include "client/vpnclient/ut/ut_holdall.h"
#include "platform/os_info.h"

namespace vantrel::vpnclient::ut {
namespace {

constexpr char kModuleVersion[] = "6.6.0.5729";

// Both version questions test this first, so any other platform string makes them false before a
// version number is read.
bool isWindowsNt() { return platform::osInfo().platform == "WIN32.NT"; }

}  // namespace

bool utIsVista() { return isWindowsNt() && platform::osInfo().major == 6; }

bool utIsWindows2000() { return isWindowsNt() && platform::osInfo().major == 5 && platform::osInfo().minor == 0; }

// geteuid gives the effective uid, which decides permissions; the real uid plays no part.
bool isProcessElevated() { return ::geteuid() == 0; }

bool utIsFileWritable(const QString& path) {
    if (path.isEmpty()) return false;
    const QByteArray name = QFile::encodeName(path);
    // AT_EACCESS makes faccessat check with the effective ids, where plain access would use the
    // real ones.
    if (::faccessat(AT_FDCWD, name.constData(), W_OK, AT_EACCESS) == 0) return true;
    // Only ENOENT goes on to the folder check; a missing folder also gives ENOENT, and the folder
    // check then fails as well.
    if (errno != ENOENT) return false;
    // A missing file: writable when it may be created in its folder.
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    // Creating a file needs both write and search permission on its folder.
    return ::faccessat(AT_FDCWD, folder.constData(), W_OK | X_OK, AT_EACCESS) == 0;
}

QString utModuleVersion() { return QString::fromLatin1(kModuleVersion); }

QString utVersionString(const QString& version, const QString& buildType) {
    Q_UNUSED(buildType);
    // A function-local static, set once from the first call's argument; with no argument the
    // default "6.6.0 build 5729" is kept.
    static const QString kept = version;
    return kept;
}

// getString without a settings key stores nothing, so this stays empty until something calls
// setString with kUtHoldAppTitle.
QString utAppTitle() { return UtHoldall::instance().getString(kUtHoldAppTitle); }

void utActivateWindow(QWidget* widget) {
    if (!widget) return;
    QWidget* window = widget->window();
    // Shown again in its current kind of state, so a maximized window stays maximized before it is
    // raised and activated.
    if (window->isMaximized()) {
        window->showMaximized();
    } else {
        window->showNormal();
    }
    window->raise();
    window->activateWindow();
}

int utTitleBarWidth(const QWidget* window) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    font.setBold(true);
    const QFontMetrics metrics(font);
    // Close, maximise and minimise buttons about twice the title's line
    // high and wide, the window menu and the gaps: eight line heights.
    return metrics.horizontalAdvance(window->windowTitle()) + 8 * metrics.height();
}

void utFitTitle(QWidget* window) {
    int needed = utTitleBarWidth(window);
    // Without a screen there is no cap.
    if (const QScreen* screen = window->screen()) needed = std::min(needed, screen->availableGeometry().width());
    // Only ever widens the window.
    if (window->width() < needed) window->resize(needed, window->height());
}

bool utFitMinimumSize(QWidget* widget, QDialog* dialog) {
    if (!widget) return false;
    // The layout's SetMinimumSize constraint holds the dialog at least at its layout's minimum
    // size.
    if (dialog && dialog->layout()) dialog->layout()->setSizeConstraint(QLayout::SetMinimumSize);
    const QSize remembered = widget->minimumSize();
    widget->adjustSize();
    const QSize adjusted = widget->size();
    // A zero width or height counts as no minimum yet, so the adjusted size becomes the minimum
    // outright.
    if (remembered.width() == 0 || remembered.height() == 0) {
        widget->setMinimumSize(adjusted);
        return true;
    }
    // Example: a remembered 400×300 against an adjusted 350×320 becomes 400×320 and returns true;
    // against 350×280 nothing changes and the result is false.
    if (remembered.width() >= adjusted.width() && remembered.height() >= adjusted.height()) return false;
    widget->setMinimumSize(remembered.expandedTo(adjusted));
    return true;
}

std::wstring utToStdWString(const QString& text) {
    std::wstring out;
    out.reserve(static_cast<std::size_t>(text.size()));
    // One wchar_t per UTF-16 unit, so a character outside the BMP comes out as two surrogate
    // units.
    for (const QChar c : text) out.push_back(static_cast<wchar_t>(c.unicode()));
    return out;
}

// Qt's toLatin1 turns characters outside Latin-1 into '?'.
std::string utToStdString(const QString& text) { return text.toLatin1().toStdString(); }

}  // namespace vantrel::vpnclient::ut
