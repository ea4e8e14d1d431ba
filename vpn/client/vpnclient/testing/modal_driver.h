#pragma once

#include <QApplication>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

namespace vantrel::vpnclient::testing {

// Answers modal windows as they open, one step per window: each step gets
// the window and acts on it (clicks a button, grabs it). Polls the active
// modal window every 10 ms from the nested event loop of exec().
class ModalDriver {
public:
    using Step = std::function<void(QWidget* window)>;
    explicit ModalDriver(std::vector<Step> steps) : steps_(std::move(steps)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start(10);
    }
    // How many windows were met (and handed to their steps).
    std::size_t done() const { return next_; }
    std::vector<QString> titles;

private:
    void poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == last_ || next_ >= steps_.size()) return;
        last_ = modal;
        titles.push_back(modal->windowTitle());
        steps_[next_++](modal);
    }
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    QWidget* last_ = nullptr;
    QTimer timer_;
};

// Clicks the named button once the window's own event loop runs.
inline ModalDriver::Step clickButton(const char* button) {
    return [button](QWidget* window) {
        auto* target = window->findChild<QPushButton*>(button);
        if (target) QTimer::singleShot(0, target, [target] { target->click(); });
    };
}

}  // namespace vantrel::vpnclient::testing
