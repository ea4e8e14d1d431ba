#pragma once

#include <QObject>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "client/vpnclient/rpc/known_hosts.h"

// The user's word on a control server other than the local service whose
// certificate is new or has changed. The RPC client asks on the thread that
// connects, holding its exchange mutex; the question is a message box in the
// GUI thread. Asked on the GUI thread itself (the first connect, while the
// control object is being built), the answer cannot wait: that attempt is
// refused and the question shown as soon as the event loop runs; the
// reconnect a second later waits for it. Each question is asked once per
// run: a "No" holds for the rest of the run, so that the reconnects do not
// ask again every second.
namespace vantrel::vpnclient {

class HostConfirmation : public QObject {
    Q_OBJECT
public:
    // Lives in the thread that builds it, the GUI thread.
    HostConfirmation();
    ~HostConfirmation() override;

    // The process's one, made on first use in the GUI thread.
    static HostConfirmation& instance();
    // instance() when it was made, else null (for the teardown).
    static HostConfirmation* existing();

    // Any thread: true when the user trusts the server with this
    // certificate. Blocks the calling thread (never the GUI thread) until
    // the user answered or cancel() was called.
    bool confirm(const rpc::HostQuestion& question);
    // Every waiting and later question answers no; called before the link
    // to the service is stopped.
    void cancel();

    // The question's text: the server as shown, the product or port, the
    // fingerprint; another wording for a changed certificate.
    static QString questionText(const rpc::HostQuestion& question);

    // The server (as shown in the question) whose certificate the user
    // refused last, while that refusal keeps the link down; empty when none.
    std::string refusedServer() const;
    // Any thread: the link to the service is up, so no refusal stands in
    // its way.
    void linkUp();

signals:
    // The GUI thread: the user has just said no.
    void signalRefused();

private:
    // The GUI thread: asks the pending question.
    void ask();

    struct Key {
        std::string host, address, port, fingerprint;
        auto operator<=>(const Key&) const = default;
    };
    static Key keyOf(const rpc::HostQuestion& question);

    mutable std::mutex mu_;  // guards the members below; a leaf lock, never held while asking
    std::condition_variable answered_;
    std::optional<rpc::HostQuestion> pending_;  // to be asked, or being asked
    bool asking_ = false;
    std::set<Key> trusted_;
    std::set<Key> refused_;
    std::string refusedServer_;
    bool cancelled_ = false;
};

// The existing() one's refusedServer(); empty before the first question.
std::string refusedControlServer();

}  // namespace vantrel::vpnclient
