#include "client/vpnclient/message_box.h"

#include <utility>

#include "client/vpnclient/gui_helpers.h"
#include "client/vpnclient/ut/ut_system.h"

namespace vantrel::vpnclient {
namespace {

MessageBoxHandler& handler() {
    static MessageBoxHandler current;
    return current;
}

}  // namespace

QMessageBox::StandardButton messageBox(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                       const QString& text, QMessageBox::StandardButtons buttons,
                                       QMessageBox::StandardButton defaultButton, Qt::TextFormat format) {
    if (handler()) return handler()(parent, icon, title, text, buttons, defaultButton, format);
    // A plain <pre> asks for "Courier New", which the fonts of a common
    // desktop answer with one that is not laid out in one width.
    QMessageBox box(icon, title, format == Qt::RichText ? withFixedPitchPre(text) : text, buttons, parent);
    // Never guessed from the text: outside text (server names, error texts)
    // in a plain box is shown as it is, never as markup.
    box.setTextFormat(format == Qt::RichText ? Qt::RichText : Qt::PlainText);
    if (defaultButton != QMessageBox::NoButton) box.setDefaultButton(defaultButton);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void criticalBox(QWidget* parent, const QString& text) {
    messageBox(parent, QMessageBox::Critical, ut::utAppTitle(), text, QMessageBox::Ok);
}

MessageBoxHandler setMessageBoxHandler(MessageBoxHandler next) { return std::exchange(handler(), std::move(next)); }

}  // namespace vantrel::vpnclient
