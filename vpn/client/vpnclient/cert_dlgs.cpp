/*
 * Builds the certificate windows and the texts for the certificate check. CheckCertDlg shows one
 * picture-and-text row per finding from the entry flags, and CertErrorDlg adds a yes/no question
 * to the details it was given. Both open a CertificateDlg from their View button. CertificateDlg
 * fills a two-column list from the certificate's subject, issuer, serial, dates and fingerprint,
 * then sizes itself to its rows. CertDialogQuestions maps the evaluation's three questions onto
 * these windows and a message box, and evaluateCertificate runs certs::decideCertificate with them
 * and the certificate store.
 */
#include "client/vpnclient/cert_dlgs.h"

#include <openssl/asn1.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFont>
#include <QHeaderView>
#include <QLocale>
#include <QPixmap>
#include <QScreen>
#include <QTreeWidgetItem>

#include "client/vpnclient/certs/cert_info.h"
#include "client/vpnclient/check_cert_relay.h"
#include "client/vpnclient/message_box.h"
#include "client/vpnclient/ut/ut_system.h"

namespace vantrel::vpnclient {

namespace {

constexpr Qt::WindowFlags kDialogFlags = Qt::WindowTitleHint | Qt::WindowSystemMenuHint;

// Loaded once per process and kept.
const QPixmap& picture(const char* name) {
    // The statics are built on the first call, so that call must come after the application object
    // exists, because QPixmap needs one.
    static const QPixmap certificate(QStringLiteral(":/sslcertificate_32x32.png"));
    static const QPixmap permit(QStringLiteral(":/permit.png"));
    static const QPixmap warning(QStringLiteral(":/warning.png"));
    const QString wanted = QString::fromLatin1(name);
    if (wanted == QLatin1String(":/permit.png")) return permit;
    if (wanted == QLatin1String(":/warning.png")) return warning;
    // Any name other than the two checked above gets the certificate picture.
    return certificate;
}

void setRow(QLabel* icon, QLabel* label, bool good, const QString& goodText, const QString& badText) {
    const char* name = good ? ":/permit.png" : ":/warning.png";
    icon->setPixmap(picture(name));
    icon->setProperty("picture", QString::fromLatin1(name));  // for tests: which picture shows
    label->setText(good ? goodText : badText);
}

// A certificate's date (UTC) as the language shown writes dates; empty when
// it cannot be read. The translation names its locale, so that dates follow
// the texts rather than the system's language.
QString certificateDateText(const ASN1_TIME* time) {
    tm parts{};
    // ASN1_TIME_to_tm returns 1 on success; a null time or an unparsable value gives an empty
    // string instead of a wrong date.
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return {};
    // struct tm counts years from 1900 and months from 0, hence the offsets.
    const QDateTime when(QDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday),
                         QTime(parts.tm_hour, parts.tm_min, parts.tm_sec), Qt::UTC);
    // Out-of-range fields make the QDateTime invalid, and that too yields an empty text.
    if (!when.isValid()) return {};
    const QLocale locale(
        QCoreApplication::translate("CertificateDlg", "en_US", "the locale of this translation's dates"));
    return locale.toString(when, QLocale::LongFormat);
}

}  // namespace

QString certificateTitle(const QString& server) {
    return QCoreApplication::translate("CheckCertificate", "Certificate for '%1'").arg(server);
}

bool checkErrorsText(uint32_t checkFlags, QString& text) {
    // The return value compares sizes, so text that already held something before the call does
    // not affect the result.
    const qsizetype before = text.size();
    // QT_TRANSLATE_NOOP names the context for lupdate; the texts belong to
    // CheckCertificate like the others of the check.
    const auto add = [&text](const char* source) { text += QCoreApplication::translate("CheckCertificate", source); };
    // Each flag adds its sentence with nothing between them. For example ROOT_ERROR together with
    // REV_UNKNOWN appends the root text, then the revocation text, and returns false.
    if (checkFlags & certs::CERTCHK_ROOT_ERROR)
        add(QT_TRANSLATE_NOOP("CheckCertificate", "An error occurred while checking the certificate root."));
    if (checkFlags & certs::CERTCHK_NAME_ERROR)
        add(QT_TRANSLATE_NOOP("CheckCertificate", "An error occurred while checking the certificate CN."));
    if (checkFlags & certs::CERTCHK_CHAIN_ERROR)
        add(QT_TRANSLATE_NOOP("CheckCertificate",
                              "An error occurred while checking the certificate chain's validity."));
    // Either revocation flag adds the same single sentence, so both set still add it once.
    if (checkFlags & (certs::CERTCHK_REV_UNKNOWN | certs::CERTCHK_REV_ERROR))
        add(QT_TRANSLATE_NOOP("CheckCertificate",
                              "Unable to check whether the VPN server's security certificate has or has not been "
                              "revoked."));
    return text.size() == before;
}

QString checkFailedText(certs::CheckFailure failure) {
    switch (failure) {
        case certs::CheckFailure::None: return {};
        case certs::CheckFailure::Unchecked:
            return QCoreApplication::translate("CheckCertificate", "Unable to check the server certificate.");
        case certs::CheckFailure::Revoked:
            return QCoreApplication::translate(
                "CheckCertificate",
                "<nobr>Validity of the security certificate has been revoked!<br>VPN servers with revoked "
                "security certificates are not trusted.</nobr>");
        case certs::CheckFailure::NoFingerprint:
            return QCoreApplication::translate("CheckCertificate",
                                               "Unable to get fingerprint of the server certificate.");
    }
    // Reached only for a value outside the listed enumerators, which also gives an empty text.
    return {};
}

// ---- CheckCertDlg ------------------------------------------------------------------

CheckCertDlg::CheckCertDlg(QWidget* parent, X509* certificate, const QString& server, int entFlags, bool changed)
    : VDialog(parent, kDialogFlags), certificate_(certificate), entFlags_(entFlags), changed_(changed) {
    // The certificate pointer is stored without being copied, so the job's certificate must
    // outlive this dialog and any view opened from it.
    setWindowTitle(QCoreApplication::translate("CheckCertDlg", "Certificate for '%1'").arg(server));
    connect(m_btnView, &QPushButton::clicked, this, &CheckCertDlg::slotView);
}

// The constructor fills nothing, so callers run loadData before show or exec.
void CheckCertDlg::loadData() {
    m_pxInfo->setPixmap(picture(":/sslcertificate_32x32.png"));
    // The change notice and its picture are hidden unless the certificate differs from one stored
    // before.
    m_pxChange->setVisible(changed_);
    m_lblChange->setVisible(changed_);
    // Each row tests one bit of entFlags_: a set bit shows the permit picture and the good text, a
    // clear bit shows the warning and the bad text.
    setRow(m_pxTrust, m_lblTrust, (entFlags_ & certs::kEntIssuerTrusted) != 0,
           QCoreApplication::translate("CheckCertDlg",
                                       "The security certificate was issued by a trusted certificate authority."),
           QCoreApplication::translate("CheckCertDlg",
                                       "The security certificate was issued by an untrusted certificate authority."));
    setRow(m_pxExpire, m_lblExpire, (entFlags_ & certs::kEntDatesValid) != 0,
           QCoreApplication::translate("CheckCertDlg", "Date of the certificate is valid."),
           QCoreApplication::translate(
               "CheckCertDlg", "The security certificate is not valid yet or its validity has already expired."));
    setRow(
        m_pxMatch, m_lblMatch, (entFlags_ & certs::kEntNameMatches) != 0,
        QCoreApplication::translate("CheckCertDlg", "The name referred in the certificate matches the server's name."),
        QCoreApplication::translate("CheckCertDlg",
                                    "The name referred in the certificate does not match with the server's name."));
    ut::utFitMinimumSize(m_frmBack, this);
    // Focus goes to Cancel, so pressing Return answers no.
    m_btnCancel->setFocus();
}

void CheckCertDlg::slotView() {
    // A fresh modal window for each click, destroyed when exec returns, so repeated clicks never
    // stack windows.
    CertificateDlg view(this, certificate_);
    view.loadData();
    view.exec();
}

// ---- CertErrorDlg ------------------------------------------------------------------

CertErrorDlg::CertErrorDlg(QWidget* parent, X509* certificate, const QString& server, const QString& details)
    : VDialog(parent, kDialogFlags), certificate_(certificate), details_(details) {
    setWindowTitle(QCoreApplication::translate("CertErrorDlg", "Certificate for '%1'").arg(server));
    connect(m_btnView, &QPushButton::clicked, this, &CertErrorDlg::slotView);
}

void CertErrorDlg::loadData() {
    // The details come first, then a blank line, then the question.
    m_lblChange->setText(details_ + QStringLiteral("\n\n") +
                         QCoreApplication::translate("CertErrorDlg", "Do you want to continue?"));
    m_pxChange->setPixmap(QPixmap(QStringLiteral(":/warning_32x32.png")));
    ut::utFitMinimumSize(m_frmBack, this);
    m_btnCancel->setFocus();
}

void CertErrorDlg::slotView() {
    CertificateDlg view(this, certificate_);
    view.loadData();
    view.exec();
}

// ---- CertificateDlg ----------------------------------------------------------------

CertificateDlg::CertificateDlg(QWidget* parent, X509* certificate)
    : VDialog(parent, kDialogFlags), certificate_(certificate) {
    // Sorting is off, so rows keep the order they are added in: sections, then each name's fields
    // as the certificate lists them.
    m_lvCert->setSortingEnabled(false);
    m_lvCert->setRootIsDecorated(false);
    m_lvCert->setTextElideMode(Qt::ElideNone);  // a name is never shown cut
}

void CertificateDlg::addSection(const QString& text) {
    // An empty heading adds no row, and lastRow_ then keeps the previous row.
    if (text.isEmpty()) return;
    auto* row = new QTreeWidgetItem(m_lvCert);
    row->setText(0, text);
    QFont bold = row->font(0);
    bold.setBold(true);
    row->setFont(0, bold);
    // A heading spans both columns, so its text is never squeezed into the label column.
    row->setFirstColumnSpanned(true);
    lastRow_ = row;
}

void CertificateDlg::addField(const QString& label, const QString& value) {
    auto* row = new QTreeWidgetItem(m_lvCert);
    row->setText(0, label);
    row->setText(1, value);
    // The tooltip repeats the value, so it can still be read in full if the column is narrowed by
    // hand.
    row->setToolTip(1, value);
    lastRow_ = row;
}

void CertificateDlg::addName(const X509_NAME* name) {
    for (const certs::CertNameField& field : certs::certNameFields(name)) {
        const QString shortName = QString::fromStdString(field.shortName);
        QString label;
        // Only these name kinds get a row. Any other kind hits continue, which skips to the next
        // field because it applies to the loop, not to the switch.
        switch (field.nid) {
            case NID_commonName: label = QCoreApplication::translate("CertificateDlg", "Common name (%1)"); break;
            case NID_countryName: label = QCoreApplication::translate("CertificateDlg", "Country name (%1)"); break;
            case NID_localityName: label = QCoreApplication::translate("CertificateDlg", "Locality name (%1)"); break;
            case NID_stateOrProvinceName:
                label = QCoreApplication::translate("CertificateDlg", "State or province name (%1)");
                break;
            case NID_organizationName:
                label = QCoreApplication::translate("CertificateDlg", "Organization name (%1)");
                break;
            case NID_organizationalUnitName:
                label = QCoreApplication::translate("CertificateDlg", "Organizational unit (%1)");
                break;
            case NID_pkcs9_emailAddress:
                label = QCoreApplication::translate("CertificateDlg", "E-mail address (%1)");
                break;
            default: continue;
        }
        // The short name fills %1, giving for example "Common name (CN)".
        addField(label.arg(shortName), QString::fromStdString(field.value));
    }
}

void CertificateDlg::loadData() {
    // The list is cleared first, so calling loadData again rebuilds the rows instead of
    // duplicating them; without a certificate the list stays empty.
    m_lvCert->clear();
    lastRow_ = nullptr;
    if (!certificate_) return;
    addSection(QCoreApplication::translate("CertificateDlg", "Issued to:"));
    addName(X509_get_subject_name(certificate_));
    addField(QCoreApplication::translate("CertificateDlg", "Serial number"),
             QString::fromStdString(certs::serialNumberText(certificate_)));
    addSection(QCoreApplication::translate("CertificateDlg", "Issued by:"));
    addName(X509_get_issuer_name(certificate_));
    addSection(QCoreApplication::translate("CertificateDlg", "Validity"));
    addField(QCoreApplication::translate("CertificateDlg", "Issued on"),
             certificateDateText(X509_get0_notBefore(certificate_)));
    addField(QCoreApplication::translate("CertificateDlg", "Expires on"),
             certificateDateText(X509_get0_notAfter(certificate_)));
    std::string fingerprint;
    // The fingerprint section appears only when a fingerprint could be taken.
    if (certs::certificateFingerprint(certificate_, fingerprint)) {
        addSection(QCoreApplication::translate("CertificateDlg", "Fingerprints"));
        addField(QCoreApplication::translate("CertificateDlg", "MD5 fingerprint"), QString::fromStdString(fingerprint));
    }
    // Columns are sized to their contents before fitToRows, because fitToRows reads these widths.
    m_lvCert->resizeColumnToContents(0);
    m_lvCert->resizeColumnToContents(1);
    fitToRows();
}

void CertificateDlg::fitToRows() {
    // The view as wide and tall as its rows, so that the fingerprint a user
    // compares shows whole, within the screen's room; never smaller than the
    // form made it.
    QHeaderView* header = m_lvCert->header();
    // The header counts only when visible, and each top-level row adds its own hinted height.
    int rowsHeight = header->isHidden() ? 0 : header->sizeHint().height();
    for (int row = 0; row < m_lvCert->topLevelItemCount(); ++row) rowsHeight += m_lvCert->sizeHintForRow(row);
    const int frame = 2 * m_lvCert->frameWidth();
    const int spare = 2 * m_lvCert->fontMetrics().averageCharWidth();
    // Worked example: columns of 150 and 300 pixels, an average character of 7 (spare 14) and a
    // frame of 1 (2 in all) give a view 466 pixels wide.
    const QSize view(m_lvCert->columnWidth(0) + m_lvCert->columnWidth(1) + spare + frame, rowsHeight + frame);
    // What the window adds around the view: margins, the button row.
    const QSize around = sizeHint() - m_lvCert->sizeHint();
    // Expanding to the current size first and bounding to the screen second means the screen's
    // room wins when the two disagree.
    QSize size = (view + around).expandedTo(this->size());
    if (const QScreen* screen = this->screen()) size = size.boundedTo(screen->availableGeometry().size());
    resize(size);
}

// ---- the evaluation --------------------------------------------------------------------

void CertDialogQuestions::showCheckFailed(const certs::CheckCertificate& job) {
    // Rich text, because some failure texts carry markup; the single Ok button gives the user no
    // choice.
    messageBox(parent_, QMessageBox::Critical, certificateTitle(QString::fromStdString(job.server)),
               checkFailedText(job.failure), QMessageBox::Ok, QMessageBox::NoButton, Qt::RichText);
}

bool CertDialogQuestions::askCheckErrors(const certs::CheckCertificate& job) {
    QString details;
    // The flag check's return value is not used, so the dialog shows whatever text was gathered.
    checkErrorsText(job.flags, details);
    CertErrorDlg dialog(parent_, job.certificate(), QString::fromStdString(job.server), details);
    dialog.loadData();
    // Only OK (Accepted) counts as going on; Cancel, Return or closing the window all give false.
    return dialog.exec() == QDialog::Accepted;
}

bool CertDialogQuestions::askTrust(const certs::CheckCertificate& job, int ent, bool changed) {
    CheckCertDlg dialog(parent_, job.certificate(), QString::fromStdString(job.server), ent, changed);
    dialog.loadData();
    return dialog.exec() == QDialog::Accepted;
}

bool evaluateCertificate(const certs::CheckCertificate& job, QWidget* parent) {
    // The questions object lives on the stack for the one decision; debugListLine is passed as the
    // evaluation's logger.
    CertDialogQuestions questions(parent);
    return certs::decideCertificate(job, questions, certs::CertStore::instance(), debugListLine);
}

}  // namespace vantrel::vpnclient
