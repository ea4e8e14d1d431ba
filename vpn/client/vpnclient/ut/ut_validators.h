#pragma once

#include <QList>
#include <QPair>
#include <QPointer>
#include <QValidator>

// The validators the GUI's input fields share.
namespace vantrel::vpnclient::ut {

// Asks each of its validators in turn (each with its own copy of the input):
// invalid when any says invalid, else intermediate when any says so, else
// acceptable. Does not own them.
class UtJoinValidator : public QValidator {
    Q_OBJECT
public:
    explicit UtJoinValidator(QObject* parent);
    // A null validator is ignored; `text` has no effect on validation.
    void addValidator(const QString& text, QValidator* validator);
    State validate(QString& input, int& pos) const override;

private:
    QList<QPair<QString, QPointer<QValidator>>> validators_;
};

// Refuses input whose UTF-8 form is longer than `maximum` bytes.
class UtLengthValidator : public QValidator {
    Q_OBJECT
public:
    UtLengthValidator(QObject* parent, int maximum);
    State validate(QString& input, int& pos) const override;
    int maximum() const { return maximum_; }

private:
    int maximum_;
};

}  // namespace vantrel::vpnclient::ut
