#pragma once

#include <QCoreApplication>
#include <QFontMetrics>
#include <QLineEdit>

namespace vantrel::vpnclient::testing {

// Whether `field` shows its whole text: the cursor's place at the text's end
// and at its start lie the text's whole width apart. A text that does not
// fit is scrolled to keep the cursor in sight, which brings them closer.
inline bool showsWholeText(QLineEdit* field) {
    QCoreApplication::processEvents();
    const int position = field->cursorPosition();
    const auto cursorX = [field](int at) {
        field->setCursorPosition(at);
        field->repaint();  // the line edit scrolls while it paints
        return field->inputMethodQuery(Qt::ImCursorRectangle).toRect().left();
    };
    const int end = cursorX(static_cast<int>(field->text().size()));
    const int start = cursorX(0);
    field->setCursorPosition(position);
    return end - start >= QFontMetrics(field->font()).horizontalAdvance(field->text()) - 1;
}

}  // namespace vantrel::vpnclient::testing
