#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

#include "client/tvxadm/admin_client.h"

class QWidget;

namespace vantrel::vpnclient {

// The tray program's one link to the elevated helper tvxadm, which writes
// persistent.cfg for a program without root. The helper is started (through
// pkexec, which may ask the user to authenticate) on the first need and kept
// for the rest of the run; its texts are translated in the context
// "ComConfig". GUI thread only.
class ComConfig : public QObject {
    Q_OBJECT
public:
    static ComConfig& instance();

    // A running helper of the right version. False after the user dismissed
    // the authentication (nothing shown) or a failure, which is shown in a
    // critical box over `parent`; the next need starts the helper again.
    bool object(QWidget* parent);
    // The helper's API version; 0 without a helper or when the call failed.
    int32_t apiVersion();

    // The helper's methods. False when there was no helper or the call
    // failed (shown over `parent`, except a dismissed authentication); the
    // helper's answer is in the out argument.
    bool saveActive(QWidget* parent, const tvxadm::SaveActiveArgs& args, bool& saved);
    bool saveInactive(QWidget* parent, bool& saved);
    bool undoSaveActive(QWidget* parent, bool& undone);
    bool isElevated(QWidget* parent, bool& elevated);

    // The translated text of an outcome as rich text (the helper's detail
    // escaped); empty for kOk and kCancelled.
    static QString outcomeMessage(const tvxadm::Outcome& outcome);

    // Starts the helper with `launcher` from now on (the running one is
    // released).
    void setLauncherForTest(std::unique_ptr<tvxadm::HelperLauncher> launcher);
    bool hasObjectForTest() const { return client_->hasObject(); }

private:
    ComConfig();
    ~ComConfig() override;
    // Shows the outcome's message over `parent` when it has one; its ok().
    bool report(QWidget* parent, const tvxadm::Outcome& outcome);

    std::unique_ptr<tvxadm::AdminHelperClient> client_;
};

}  // namespace vantrel::vpnclient
