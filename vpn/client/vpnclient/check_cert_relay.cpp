/*
 * Wraps CheckCertManager in a QObject: the manager's callback emits signalAcceptCert on the check
 * thread, and debugListLine hands each check's debug line to the debug object.
 */
#include "client/vpnclient/check_cert_relay.h"

#include <utility>

#include "client/vpnclient/ut/debug_object.h"

namespace vantrel::vpnclient {

CheckCertRelay::CheckCertRelay(certs::CertCheckOptions options)
    : manager_([this](const certs::CheckCertificate& job) { emit signalAcceptCert(job); }, std::move(options),
               debugListLine) {
    qRegisterMetaType<certs::CheckCertificate>("CheckCertificate");
}

CheckCertRelay::~CheckCertRelay() { manager_.stop(); }

CheckCertRelay& CheckCertRelay::instance() {
    static CheckCertRelay relay;
    return relay;
}

void debugListLine(const std::string& line) { ut::CDebugObject::instance().info("%s", line.c_str()); }

}  // namespace vantrel::vpnclient
