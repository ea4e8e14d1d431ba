#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

class QWidget;

// Every message box of the program goes through messageBox, so that tests
// can record what would be shown and answer it without a user.
namespace vantrel::vpnclient {

using MessageBoxHandler = std::function<QMessageBox::StandardButton(
    QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
    QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton, Qt::TextFormat format)>;

// Shows a modal box (or asks the handler set below) and returns the button
// chosen. `text` is shown as it is (Qt::PlainText), or as markup
// (Qt::RichText): then every piece of it that comes from outside the
// program's own texts must have been escaped (QString::toHtmlEscaped).
QMessageBox::StandardButton messageBox(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                       const QString& text, QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                       QMessageBox::StandardButton defaultButton = QMessageBox::NoButton,
                                       Qt::TextFormat format = Qt::PlainText);

// A critical box with one OK button titled with the program's title.
void criticalBox(QWidget* parent, const QString& text);

// Replaces the handler (an empty one restores the real box); returns the
// previous one. GUI thread only.
MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler);

}  // namespace vantrel::vpnclient
