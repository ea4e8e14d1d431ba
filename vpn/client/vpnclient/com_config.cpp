/*
 * Links the GUI to the tvxadm helper client. Each helper call goes to AdminHelperClient, and its
 * Outcome passes through report(). report() shows a critical rich-text box when outcomeMessage is
 * not empty and returns outcome.ok(). Messages come from the outcome's template, translated in the
 * context "ComConfig". The detail arrives either as ready text or as a translatable template
 * filled with an argument and a system error text. The client's log lines go to the debug object.
 */
#include "client/vpnclient/com_config.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QStringList>
#include <QWidget>

#include "client/vpnclient/gui_helpers.h"
#include "client/vpnclient/message_box.h"
#include "client/vpnclient/ut/debug_object.h"
#include "client/vpnclient/ut/ut_system.h"

namespace vantrel::vpnclient {
namespace {

// The helper client's texts, for the translation tools (the client is
// plain C++ and holds them untranslated).
[[maybe_unused]] const char* const kTranslatedTexts[] = {
    QT_TRANSLATE_NOOP("ComConfig", "You are not authorised to change the persistent VPN connection of this computer."),
    QT_TRANSLATE_NOOP("ComConfig", "Cannot start tvxadm due to error: %1"),
    QT_TRANSLATE_NOOP("ComConfig",
                      "Incorrect version of the Vantrel VPN Client Admin Config API (%1).<br>Please reinstall Vantrel "
                      "VPN Client to solve this problem."),
    QT_TRANSLATE_NOOP("ComConfig", "Call of tvxadm failed due to error: %1"),
    QT_TRANSLATE_NOOP("ComConfig",
                      "No authentication agent is running, so no administrator's password can be asked for. Log in "
                      "to a desktop session that runs a polkit authentication agent and try again."),
    QT_TRANSLATE_NOOP("ComConfig", "cannot run %1: %2"),
    QT_TRANSLATE_NOOP("ComConfig", "no process can be started: %1"),
    QT_TRANSLATE_NOOP("ComConfig", "exit status %1"),
    QT_TRANSLATE_NOOP("ComConfig", "ended by signal %1"),
    QT_TRANSLATE_NOOP("ComConfig", "the helper closed its output but did not end"),
    QT_TRANSLATE_NOOP("ComConfig", "cannot write to the helper"),
    QT_TRANSLATE_NOOP("ComConfig", "not an answer"),
    QT_TRANSLATE_NOOP("ComConfig", "the helper ended"),
};

// The detail in the user's language when it comes in parts; the system's
// reason is worded by us, not by strerror's English.
QString detailText(const tvxadm::Outcome& outcome) {
    // Without a template, the helper's detail string is used untranslated.
    if (!outcome.detailText) return QString::fromStdString(outcome.detail);
    const QString detail = QCoreApplication::translate("ComConfig", outcome.detailText);
    QStringList parts;
    if (!outcome.detailArgument.empty()) parts << QString::fromStdString(outcome.detailArgument);
    if (outcome.errorNumber != 0) parts << systemErrorText(outcome.errorNumber);
    // Both at once: a "%2" inside a program's path stays as it is.
    if (parts.size() == 2) return detail.arg(parts[0], parts[1]);
    // One part fills %1; with no parts the template stays as it is.
    return parts.isEmpty() ? detail : detail.arg(parts[0]);
}

std::unique_ptr<tvxadm::AdminHelperClient> makeClient(std::unique_ptr<tvxadm::HelperLauncher> launcher) {
    return std::make_unique<tvxadm::AdminHelperClient>(
        std::move(launcher), [](const std::string& line) { ut::CDebugObject::instance().message("%s", line.c_str()); });
}

}  // namespace

ComConfig& ComConfig::instance() {
    static ComConfig config;
    return config;
}

ComConfig::ComConfig() : client_(makeClient(nullptr)) {
    // Built first, so destroyed after this instance, which logs the helper's
    // release at exit.
    ut::CDebugObject::instance();
}

ComConfig::~ComConfig() = default;

void ComConfig::setLauncherForTest(std::unique_ptr<tvxadm::HelperLauncher> launcher) {
    // Replacing client_ destroys the previous client.
    client_ = makeClient(std::move(launcher));
}

QString ComConfig::outcomeMessage(const tvxadm::Outcome& outcome) {
    const char* text = tvxadm::outcomeTemplate(outcome.kind);
    if (!text) return {};
    const QString translated = QCoreApplication::translate("ComConfig", text);
    // Not every text has a place for the detail.
    if (!translated.contains(QLatin1String("%1"))) return translated;
    // The detail is escaped because the box shows rich text; a "<" in a path would otherwise be
    // read as markup.
    return translated.arg(detailText(outcome).toHtmlEscaped());
}

bool ComConfig::report(QWidget* parent, const tvxadm::Outcome& outcome) {
    const QString text = outcomeMessage(outcome);
    if (!text.isEmpty()) {
        messageBox(parent, QMessageBox::Critical, ut::utAppTitle(), text, QMessageBox::Ok, QMessageBox::NoButton,
                   Qt::RichText);
    }
    // A message may have been shown and the result still be the outcome's own ok(); an empty text
    // shows nothing.
    return outcome.ok();
}

bool ComConfig::object(QWidget* parent) { return report(parent, client_->object()); }

// Unlike the other calls, a failure here shows no box.
int32_t ComConfig::apiVersion() { return client_->apiVersion(); }

bool ComConfig::saveActive(QWidget* parent, const tvxadm::SaveActiveArgs& args, bool& saved) {
    return report(parent, client_->saveActive(args, saved));
}

bool ComConfig::saveInactive(QWidget* parent, bool& saved) { return report(parent, client_->saveInactive(saved)); }

bool ComConfig::undoSaveActive(QWidget* parent, bool& undone) {
    return report(parent, client_->undoSaveActive(undone));
}

bool ComConfig::isElevated(QWidget* parent, bool& elevated) { return report(parent, client_->isElevated(elevated)); }

}  // namespace vantrel::vpnclient
