#pragma once

#include <QDialog>

#include <memory>

#include "client/vpnclient/connect_window_access.h"

namespace vantrel::vpnclient::testing {

// A connect window that counts what the tray window asks of it.
class FakeConnectWindow : public ConnectWindowAccess {
public:
    struct Counts {
        int loads = 0;
        int disconnects = 0;
        int retranslations = 0;
        QWidget* window = nullptr;
    };
    explicit FakeConnectWindow(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {
        counts_->window = &window_;
    }
    QWidget* widget() override { return &window_; }
    void loadData() override { ++counts_->loads; }
    void slotDisconnect() override { ++counts_->disconnects; }
    void retranslate() override { ++counts_->retranslations; }

private:
    QDialog window_;
    std::shared_ptr<Counts> counts_;
};

// Makes every tray window built while it lives use a FakeConnectWindow.
class FakeConnectWindows {
public:
    FakeConnectWindows() {
        previous_ = setConnectWindowFactory([counts = counts] { return std::make_unique<FakeConnectWindow>(counts); });
    }
    ~FakeConnectWindows() { setConnectWindowFactory(previous_); }
    std::shared_ptr<FakeConnectWindow::Counts> counts = std::make_shared<FakeConnectWindow::Counts>();

private:
    ConnectWindowFactory previous_;
};

}  // namespace vantrel::vpnclient::testing
