#include "client/vpnclient/connect_window_access.h"

#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QVBoxLayout>

#include <utility>

#include "client/vpnclient/gui_helpers.h"

namespace vantrel::vpnclient {

namespace {

// Until the program's connect window is joined to the tray: a plain window
// with the title, so that everything that opens it has something to show.
class StandInConnectWindow : public ConnectWindowAccess {
public:
    StandInConnectWindow() {
        window_.setWindowTitle(appTitleText());
        auto* layout = new QVBoxLayout(&window_);
        label_ = new QLabel(&window_);
        layout->addWidget(label_);
        retranslate();
    }
    QWidget* widget() override { return &window_; }
    void loadData() override {}
    void slotDisconnect() override {}
    void retranslate() override { label_->setText(appTitleText()); }

private:
    QDialog window_;
    QLabel* label_ = nullptr;
};

ConnectWindowFactory& factory() {
    static ConnectWindowFactory current;
    return current;
}

}  // namespace

ConnectWindowFactory setConnectWindowFactory(ConnectWindowFactory replacement) {
    return std::exchange(factory(), std::move(replacement));
}

std::unique_ptr<ConnectWindowAccess> makeConnectWindow() {
    if (factory()) return factory()();
    return std::make_unique<StandInConnectWindow>();
}

}  // namespace vantrel::vpnclient
