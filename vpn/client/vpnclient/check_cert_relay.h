#pragma once

#include <QMetaType>
#include <QObject>

#include "client/vpnclient/certs/check_cert.h"
#include "client/vpnclient/certs/check_cert_manager.h"

namespace vantrel::vpnclient {

// The certificate-check thread's face in the GUI: owns the
// certs::CheckCertManager and hands each checked job to the GUI thread
// through a queued signal. Its debug lines go to the debug window's list.
class CheckCertRelay : public QObject {
    Q_OBJECT

public:
    // The checks take their trust and settings from `options` (the system's
    // by default). Registers the "CheckCertificate" meta-type.
    explicit CheckCertRelay(certs::CertCheckOptions options = {});
    // Stops and joins the thread first: no signal comes from a half-gone relay.
    ~CheckCertRelay() override;

    // The process's relay, made on first use, joined and destroyed at exit.
    static CheckCertRelay& instance();

    void start() { manager_.start(); }
    void stop() { manager_.stop(); }
    bool running() const { return manager_.running(); }
    void enqueue(std::unique_ptr<certs::CheckCertificate> job) { manager_.enqueue(std::move(job)); }

signals:
    // Emitted on the check thread with the checked job; receivers in the
    // GUI thread get it through a queued connection, as a copy.
    void signalAcceptCert(const vantrel::vpnclient::certs::CheckCertificate& job);

private:
    certs::CheckCertManager manager_;
};

// Writes a checks' debug line into the debug window's list.
void debugListLine(const std::string& line);

}  // namespace vantrel::vpnclient

Q_DECLARE_METATYPE(vantrel::vpnclient::certs::CheckCertificate)
