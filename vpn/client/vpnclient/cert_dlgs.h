#pragma once

#include <openssl/x509.h>

#include <QDialog>
#include <QString>
#include <cstdint>

#include "client/vpnclient/certs/check_cert.h"
#include "client/vpnclient/v_window.h"
#include "ui_cert_error_dlg.h"
#include "ui_certificate_dlg.h"
#include "ui_check_cert_dlg.h"

class QTreeWidgetItem;

// The certificate windows: the question whether to trust a certificate that
// is not clean (CheckCertDlg), the question whether to go on when checks
// could not run (CertErrorDlg), and the certificate's fields (CertificateDlg).
// Each borrows the certificate of the job it shows; names are shown whole,
// in UTF-8, an embedded NUL as a visible symbol.
namespace vantrel::vpnclient {

class CheckCertDlg : public VDialog<Ui::TCheckCertDlg> {
    Q_OBJECT
public:
    CheckCertDlg(QWidget* parent, X509* certificate, const QString& server, int entFlags, bool changed);
    void loadData() override;

public slots:
    void slotView();

private:
    X509* certificate_;
    int entFlags_;
    bool changed_;
};

class CertErrorDlg : public VDialog<Ui::TCertErrorDlg> {
    Q_OBJECT
public:
    CertErrorDlg(QWidget* parent, X509* certificate, const QString& server, const QString& details);
    void loadData() override;

public slots:
    void slotView();

private:
    X509* certificate_;
    QString details_;
};

class CertificateDlg : public VDialog<Ui::TCertificateDlg> {
    Q_OBJECT
public:
    CertificateDlg(QWidget* parent, X509* certificate);
    void loadData() override;

private:
    void addSection(const QString& text);
    void addField(const QString& label, const QString& value);
    void addName(const X509_NAME* name);
    void fitToRows();

    X509* certificate_;
    QTreeWidgetItem* lastRow_ = nullptr;
};

// The certificate windows as the answers of the evaluation, over `parent`.
class CertDialogQuestions : public certs::CertQuestions {
public:
    explicit CertDialogQuestions(QWidget* parent) : parent_(parent) {}
    void showCheckFailed(const certs::CheckCertificate& job) override;
    bool askCheckErrors(const certs::CheckCertificate& job) override;
    bool askTrust(const certs::CheckCertificate& job, int ent, bool changed) override;

private:
    QWidget* parent_;
};

// The GUI's decision on a checked job (true: accept), asking through the
// certificate windows over `parent`.
bool evaluateCertificate(const certs::CheckCertificate& job, QWidget* parent);

// "Certificate for '%1'".
QString certificateTitle(const QString& server);

// Appends the texts of the checks that could not run (root, name, chain,
// revocation status, in this order, nothing between them). False when it
// appended anything.
bool checkErrorsText(uint32_t checkFlags, QString& text);

// Why a check reached no verdict, as rich text: only the program's own
// texts, some with line breaks. Empty for CheckFailure::None.
QString checkFailedText(certs::CheckFailure failure);

}  // namespace vantrel::vpnclient
