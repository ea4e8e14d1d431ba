/*
 * Checks that UtLengthValidator measures input in UTF-8 bytes rather than characters, and that
 * UtJoinValidator gives the worst answer of the validators it holds. The join test also checks
 * that a null validator is skipped and that the caller's text comes back unchanged.
 */
#include "client/vpnclient/ut/ut_validators.h"

#include <gtest/gtest.h>

#include <QRegularExpressionValidator>

namespace vantrel::vpnclient::ut {
namespace {

// The maximum of 24 sits on a boundary that both one-byte and two-byte characters reach exactly.
TEST(UtLengthValidatorTest, CountsUtf8Bytes) {
    UtLengthValidator validator(nullptr, 24);
    struct Case {
        const char* name;
        QString text;
        QValidator::State state;
    };
    // U+00E4 takes two bytes in UTF-8, so 12 of them make 24 bytes and are accepted, while adding
    // one 'a' makes 25 bytes and is refused, though it is only 13 characters.
    const Case kCases[] = {
        {"24 ASCII", QString(24, QChar('a')), QValidator::Acceptable},
        {"25 ASCII", QString(25, QChar('a')), QValidator::Invalid},
        {"12 two-byte and one ASCII: 25 bytes", QString(12, QChar(0xE4)) + "a", QValidator::Invalid},
        {"12 two-byte: 24 bytes", QString(12, QChar(0xE4)), QValidator::Acceptable},
        {"empty", QString(), QValidator::Acceptable},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        QString text = c.text;
        int pos = 0;
        EXPECT_EQ(validator.validate(text, pos), c.state);
    }
}

TEST(UtJoinValidatorTest, WorstAnswerWinsAndCopiesAreDropped) {
    UtJoinValidator join(nullptr);
    int pos = 0;
    QString empty;
    // With nothing to ask, no validator says invalid or intermediate, so the answer is acceptable.
    EXPECT_EQ(join.validate(empty, pos), QValidator::Acceptable);  // no validators
    // The null entry must be skipped without crashing or changing the answer.
    join.addValidator("", nullptr);
    QRegularExpressionValidator letters(QRegularExpression("[a-z]{2,4}"), nullptr);
    UtLengthValidator three(nullptr, 3);
    join.addValidator("", &letters);
    join.addValidator("", &three);
    struct Case {
        const char* text;
        QValidator::State state;
    };
    // "a" is a partial match for the pattern and within 3 bytes, so the answer is intermediate.
    // "abcd" matches the pattern but is 4 bytes, and "1" fails the pattern.
    constexpr Case kCases[] = {
        {"ab", QValidator::Acceptable},
        {"a", QValidator::Intermediate},
        {"abcd", QValidator::Invalid},  // too long for the second
        {"1", QValidator::Invalid},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        QString text = c.text;
        EXPECT_EQ(join.validate(text, pos), c.state);
        // Each validator works on its own copy, so the caller's text must come back unchanged.
        EXPECT_EQ(text, c.text);
    }
}

}  // namespace
}  // namespace vantrel::vpnclient::ut
