/*
 * Replaces the process-wide message box handler while the recorder lives. Each box's parent, icon,
 * title, text, buttons and format are stored in boxes, and the fixed answer is returned. The
 * destructor puts back the handler that was there before, so a recorder made inside another's
 * lifetime restores the outer one when it ends.
 */
#pragma once

#include <QMessageBox>
#include <QString>

#include <vector>

#include "client/vpnclient/message_box.h"

namespace vantrel::vpnclient::testing {

// Records every message box while it lives and answers each with `answer`
// (OK by default), so that no box waits for a user.
class MessageBoxRecorder {
public:
    struct Box {
        QWidget* parent;
        QMessageBox::Icon icon;
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
        Qt::TextFormat format;
    };

    explicit MessageBoxRecorder(QMessageBox::StandardButton answer = QMessageBox::Ok) {
        // The handler keeps this, which is why copying is deleted: a copy would leave the handler
        // writing into the original.
        previous_ = setMessageBoxHandler([this, answer](QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                                        const QString& text, QMessageBox::StandardButtons buttons,
                                                        QMessageBox::StandardButton, Qt::TextFormat format) {
            boxes.push_back({parent, icon, title, text, buttons, format});
            return answer;
        });
    }
    ~MessageBoxRecorder() { setMessageBoxHandler(previous_); }
    MessageBoxRecorder(const MessageBoxRecorder&) = delete;
    MessageBoxRecorder& operator=(const MessageBoxRecorder&) = delete;

    // Only the texts, in the order the boxes appeared.
    std::vector<QString> texts() const {
        std::vector<QString> out;
        for (const Box& box : boxes) out.push_back(box.text);
        return out;
    }

    std::vector<Box> boxes;

private:
    MessageBoxHandler previous_;
};

}  // namespace vantrel::vpnclient::testing
