#pragma once

#include <openssl/x509.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/vpnclient/gui_vpn_client_control.h"
#include "client/vpnclient/testing/fake_control_link.h"

namespace vantrel::vpnclient::testing {

// A fake link that also records the connects, disconnects and certificate
// answers the windows send, and hands out the certificate the test sets.
class RecordingControlLink : public FakeControlLink {
public:
    struct ConnectCall {
        std::string server;
        uint16_t port = 0;  // network byte order, as sent
        std::string user;
        std::string password;
        bool persistent = false;
    };
    struct Record {
        std::vector<ConnectCall> connects;
        std::vector<std::pair<uint32_t, bool>> disconnects;
        std::vector<std::pair<uint32_t, int>> answers;
        int certificateRequests = 0;
        int reloads = 0;
        int connectResult = 0;
        int disconnectResult = 0;
        int acceptResult = 0;            // 1: the service refuses the answer
        std::function<void()> atAnswer;  // runs as the answer arrives
        uint32_t nextVpnId = 1;
        X509* certificate = nullptr;  // not owned
    };

    RecordingControlLink(std::shared_ptr<Shared> shared, std::shared_ptr<Record> record)
        : FakeControlLink(std::move(shared)), record_(std::move(record)) {}

    int Connect(uint32_t& vpnId, const std::string& server, uint16_t port, const std::string& user,
                const std::string& password, bool persistent, vpncmgr::VpnClientCtrl*) override {
        record_->connects.push_back({server, port, user, password, persistent});
        vpnId = record_->nextVpnId;
        return record_->connectResult;
    }
    int Disconnect(uint32_t vpnId, bool persistent) override {
        record_->disconnects.emplace_back(vpnId, persistent);
        return record_->disconnectResult;
    }
    int GetServerCertificate(crypto::X509Ptr& out, uint32_t, vpncmgr::VpnClientCtrl*) override {
        ++record_->certificateRequests;
        if (!record_->certificate) return 1;
        X509_up_ref(record_->certificate);
        out.reset(record_->certificate);
        return 0;
    }
    int ReloadConfig() override {
        ++record_->reloads;
        return 0;
    }
    int AcceptCertificate(uint32_t vpnId, int allow, vpncmgr::VpnClientCtrl*) override {
        record_->answers.emplace_back(vpnId, allow);
        if (record_->atAnswer) record_->atAnswer();
        return record_->acceptResult;
    }

private:
    std::shared_ptr<Record> record_;
};

// Runs the GUI thread's events until `done` or a generous deadline.
template <class Done>
bool processUntil(Done done, int ms = 30000) {
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Saves `widget` as <build>/screenshots/<name>.png (offscreen grab); the
// path written, empty when it could not be saved.
QString saveScreenshot(QWidget* widget, const QString& name);

}  // namespace vantrel::vpnclient::testing
