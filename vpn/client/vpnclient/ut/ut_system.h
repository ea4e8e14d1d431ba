#pragma once

#include <QString>

#include <string>

class QWidget;
class QDialog;

// The GUI's small system questions and text helpers.
namespace vantrel::vpnclient::ut {

// Windows-version questions: true only on a Windows NT system that reports
// that version (platform/os_info.h), so false on Linux.
bool utIsVista();        // major version exactly 6
bool utIsWindows2000();  // version 5.0

// Whether the process acts as administrator: effective uid 0. A process
// whose real uid is 0 but effective uid is not is not elevated.
bool isProcessElevated();

// Whether this process may write `path`, judged by its effective ids
// (faccessat with AT_EACCESS). For a missing file: whether it may create it
// in its folder. Every doubt answers false.
bool utIsFileWritable(const QString& path);

// The program's own version as four numbers, "6.6.0.5729".
QString utModuleVersion();
// The product's version text, "6.6.0 build 5729": the first call keeps the
// text it is given for the life of the process; later calls return it.
QString utVersionString(const QString& version = QStringLiteral("6.6.0 build 5729"), const QString& buildType = {});

// The title of the program's message boxes: "utHoldAppTitle" of UtHoldall,
// empty when never set.
QString utAppTitle();

// Raises and activates `widget`'s window (maximized when it is); nothing
// for null.
void utActivateWindow(QWidget* widget);
// Grows `widget`'s minimum size to its size hint; true when it changed.
bool utFitMinimumSize(QWidget* widget, QDialog* dialog);
// The width a title bar needs for `window`'s title whole: the title in the
// desktop's title font (bold, as window managers draw it) and the room of
// the buttons and menu beside it.
int utTitleBarWidth(const QWidget* window);
// Widens `window` (within its screen) until its title bar shows its title
// whole.
void utFitTitle(QWidget* window);

std::wstring utToStdWString(const QString& text);
// Qt's 8-bit conversion (Latin-1).
std::string utToStdString(const QString& text);

}  // namespace vantrel::vpnclient::ut
