/*
 * Builds the about box's text: a version label, and a details box of rich text that holds the GUI,
 * driver and service versions. Each line is built by its own method, then HTML-escaped by loadData
 * before it goes into a paragraph. Empty driver or service versions become an "unavailable" line.
 */
#include "client/vpnclient/about_dlg.h"

#include <QApplication>
#include <QCoreApplication>

#include <utility>

#include "client/vpnclient/ut/ut_system.h"

namespace vantrel::vpnclient {

// No parent window; only a title bar and system menu are requested. Both versions are moved in and
// kept as given, empty or not.
AboutDlg::AboutDlg(std::string driverVersion, std::string serviceVersion)
    : VDialog(nullptr, Qt::WindowTitleHint | Qt::WindowSystemMenuHint),
      driverVersion_(std::move(driverVersion)),
      serviceVersion_(std::move(serviceVersion)) {}

// The four numbers are joined with dots, so the line reads "GUI: 6.6.0.5729".
QString AboutDlg::guiLine() const {
    return QCoreApplication::translate("AboutDlg", "GUI: %1")
        .arg(QStringLiteral("%1.%2.%3.%4").arg(6).arg(6).arg(0).arg(5729));
}

// fromLatin1 maps each byte to one character, so bytes that are not valid UTF-8 still show, one
// character each.
QString AboutDlg::driverLine() const {
    // The service's texts are 8-bit; never taken as a format.
    if (driverVersion_.empty()) return QCoreApplication::translate("AboutDlg", "Driver: unavailable");
    return QCoreApplication::translate("AboutDlg", "Driver: %1")
        .arg(QString::fromLatin1(driverVersion_.data(), static_cast<qsizetype>(driverVersion_.size())));
}

QString AboutDlg::serviceLine() const {
    // An empty version means the service could not give it, and the line says "unavailable" rather
    // than showing a bare "Service: ".
    if (serviceVersion_.empty()) return QCoreApplication::translate("AboutDlg", "Service: unavailable");
    return QCoreApplication::translate("AboutDlg", "Service: %1")
        .arg(QString::fromLatin1(serviceVersion_.data(), static_cast<qsizetype>(serviceVersion_.size())));
}

// Must run after the form's widgets exist, since it writes to m_lblVersion and m_edtDetails.
void AboutDlg::loadData() {
    m_lblVersion->setText(QCoreApplication::translate("AboutDlg", "Version: %1").arg(ut::utVersionString()));
    // The details in the application's font (the one the desktop gives),
    // each line escaped: the service's texts are not markup.
    const QFont font = QApplication::font();
    // One zero-margin paragraph per line, so the lines sit directly under each other.
    const QString paragraph = QStringLiteral(
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; "
        "text-indent:0px;\">%1</p>\n");
    // The body takes the application font's family (escaped) and point size. Then come the GUI,
    // driver and service paragraphs, and a last empty one.
    const QString html =
        QStringLiteral(
            "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\" \"http://www.w3.org/TR/REC-html40/strict.dtd\">\n"
            "<html><head><meta name=\"qrichtext\" content=\"1\" /><style type=\"text/css\">\n"
            "p, li { white-space: pre-wrap; }\n"
            "</style></head><body style=\" font-family:'%1'; font-size:%2pt; font-weight:400; "
            "font-style:normal;\">\n")
            .arg(font.family().toHtmlEscaped())
            .arg(font.pointSizeF()) +
        paragraph.arg(guiLine().toHtmlEscaped()) + paragraph.arg(driverLine().toHtmlEscaped()) +
        paragraph.arg(serviceLine().toHtmlEscaped()) + paragraph.arg(QString()) + QStringLiteral("</body></html>");
    m_edtDetails->setHtml(html);
}

}  // namespace vantrel::vpnclient
