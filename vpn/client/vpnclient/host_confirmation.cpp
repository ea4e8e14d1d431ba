/*
 * Keeps the user's trust decisions for control-server certificates and asks the questions in the
 * GUI thread. confirm(), callable on any thread, looks up the question's key among the refused and
 * trusted sets. Otherwise it stores the question as pending, queues ask() into the GUI thread, and
 * waits on answered_ unless it runs on the GUI thread itself. ask() shows one box per pending
 * question with the mutex released, records the answer, wakes the waiters, and emits signalRefused
 * on a no. An atomic pointer lets existing() reach the instance from any thread without creating
 * it.
 */
#include "client/vpnclient/host_confirmation.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QThread>
#include <atomic>

#include "client/vpnclient/message_box.h"
#include "client/vpnclient/ut/debug_object.h"
#include "client/vpnclient/ut/ut_system.h"

namespace vantrel::vpnclient {

namespace {

// Set by instance() and cleared by the destructor.
std::atomic<HostConfirmation*> made{nullptr};

}  // namespace

HostConfirmation::HostConfirmation() : QObject(nullptr) {}

HostConfirmation::~HostConfirmation() {
    // Wakes any thread still waiting in confirm() before the members go away.
    cancel();
    HostConfirmation* self = this;
    // Clears the pointer only when it names this object, so destroying another instance leaves
    // instance() reachable.
    made.compare_exchange_strong(self, nullptr);
}

HostConfirmation& HostConfirmation::instance() {
    static HostConfirmation confirmation;
    made = &confirmation;
    return confirmation;
}

HostConfirmation* HostConfirmation::existing() { return made.load(); }

std::string refusedControlServer() {
    const HostConfirmation* confirmation = HostConfirmation::existing();
    return confirmation ? confirmation->refusedServer() : std::string();
}

HostConfirmation::Key HostConfirmation::keyOf(const rpc::HostQuestion& question) {
    // shownName, product and changed are left out of the key, so the same certificate at the same
    // host, address and port counts as one question.
    return {question.host, question.address, question.port, question.fingerprint};
}

bool HostConfirmation::confirm(const rpc::HostQuestion& question) {
    const Key key = keyOf(question);
    const bool guiThread = QThread::currentThread() == thread();
    std::unique_lock lock(mu_);
    // cancelled_ is never reset, so after cancel() every call answers no; a refusal likewise holds
    // for the rest of the run.
    if (cancelled_ || refused_.contains(key)) return false;
    if (trusted_.contains(key)) return true;
    // If the same key is already pending, nothing is queued again and the caller waits for that
    // answer.
    if (!pending_ || keyOf(*pending_) != key) {
        // A question for an older certificate that is still unanswered is
        // replaced; an open box keeps its own copy.
        pending_ = question;
        // While asking_ is set, the running ask() loop picks up the new pending_ after the current
        // box, so a second invocation is not needed.
        if (!asking_) QMetaObject::invokeMethod(this, &HostConfirmation::ask, Qt::QueuedConnection);
    }
    // The GUI thread cannot wait, because ask() needs its event loop. The refusal is not recorded,
    // so a later attempt finds the question pending and waits.
    if (guiThread) return false;
    // The predicate is rechecked after spurious wakeups.
    answered_.wait(lock, [&] { return cancelled_ || trusted_.contains(key) || refused_.contains(key); });
    return !cancelled_ && trusted_.contains(key);
}

void HostConfirmation::cancel() {
    {
        std::lock_guard lock(mu_);
        cancelled_ = true;
    }
    // Notified after the lock is released, so woken threads do not immediately block on mu_.
    answered_.notify_all();
}

void HostConfirmation::ask() {
    std::unique_lock lock(mu_);
    // Loops so that a question which replaced pending_ while a box was open is asked next.
    while (pending_ && !cancelled_) {
        // Copied because pending_ may be replaced while the mutex is released.
        const rpc::HostQuestion question = *pending_;
        asking_ = true;
        // The box is shown without the mutex, so other threads can call confirm() meanwhile.
        lock.unlock();
        ut::CDebugObject::instance().info("Asking whether to trust the control server %s:%s (%s).",
                                          question.shownName.c_str(), question.port.c_str(),
                                          question.fingerprint.c_str());
        const QMessageBox::StandardButton answer =
            messageBox(nullptr, question.changed ? QMessageBox::Warning : QMessageBox::Question, ut::utAppTitle(),
                       questionText(question), QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        lock.lock();
        asking_ = false;
        // Any answer but Yes, including closing the box, counts as a refusal.
        const bool refused = answer != QMessageBox::Yes;
        (refused ? refused_ : trusted_).insert(keyOf(question));
        refusedServer_ = refused ? question.shownName : std::string();
        // Reset only if the question was not replaced meanwhile; a replacement stays for the next
        // round.
        if (pending_ && keyOf(*pending_) == keyOf(question)) pending_.reset();
        answered_.notify_all();
        if (refused) {
            // The windows show why the link stays down.
            lock.unlock();
            emit signalRefused();
            lock.lock();
        }
    }
}

std::string HostConfirmation::refusedServer() const {
    std::lock_guard lock(mu_);
    return refusedServer_;
}

void HostConfirmation::linkUp() {
    std::lock_guard lock(mu_);
    // Only the shown refusal is cleared; refused_ keeps the key, so that certificate stays
    // refused.
    refusedServer_.clear();
}

QString HostConfirmation::questionText(const rpc::HostQuestion& question) {
    const QString server = QString::fromStdString(question.shownName);
    const QString port = QString::fromStdString(question.port);
    // When product equals port, the text shows the port instead; for example, product "443" with
    // port "443" gives "Port 443".
    const QString product = question.product == question.port
                                ? QCoreApplication::translate("HostConfirmation", "Port %1").arg(port)
                                : QString::fromStdString(question.product);
    const QString fingerprint = QString::fromStdString(question.fingerprint);
    if (question.changed) {
        return QCoreApplication::translate("HostConfirmation",
                                           "The certificate of this server has changed since it was trusted; another "
                                           "computer may pose as the server:\n\n%1\n%2\n\nFingerprint of the new "
                                           "certificate:\n%3\n\nDo you trust the new certificate?")
            .arg(server, product, fingerprint);
    }
    return QCoreApplication::translate("HostConfirmation",
                                       "This server is not known yet:\n\n%1\n%2\n\nFingerprint of its "
                                       "certificate:\n%3\n\nDo you trust this server?")
        .arg(server, product, fingerprint);
}

}  // namespace vantrel::vpnclient
