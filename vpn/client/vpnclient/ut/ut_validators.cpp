/*
 * Two validators: UtJoinValidator asks each added validator in order, each on its own copy of the
 * text and position, so none can change what the caller sees; one Invalid decides, otherwise any
 * Intermediate makes the result Intermediate.
 */
#include "client/vpnclient/ut/ut_validators.h"

namespace vantrel::vpnclient::ut {

UtJoinValidator::UtJoinValidator(QObject* parent) : QValidator(parent) {}

void UtJoinValidator::addValidator(const QString& text, QValidator* validator) {
    // A null validator is never added.
    if (validator) validators_.append({text, validator});
}

QValidator::State UtJoinValidator::validate(QString& input, int& pos) const {
    bool intermediate = false;
    for (const auto& entry : validators_) {
        if (!entry.second) continue;  // deleted by its parent
        QString copy = input;
        int copyPos = pos;
        const State state = entry.second->validate(copy, copyPos);
        if (state == Invalid) return Invalid;
        if (state == Intermediate) intermediate = true;
    }
    return intermediate ? Intermediate : Acceptable;
}

UtLengthValidator::UtLengthValidator(QObject* parent, int maximum) : QValidator(parent), maximum_(maximum) {}

QValidator::State UtLengthValidator::validate(QString& input, int& pos) const {
    Q_UNUSED(pos);
    // Counts UTF-8 bytes: with maximum 3, "aä" (1 + 2 bytes) passes.
    return input.toUtf8().size() > maximum_ ? Invalid : Acceptable;
}

}  // namespace vantrel::vpnclient::ut
