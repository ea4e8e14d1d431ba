/*
 * Builds installer records field by field and posts them to a session. A create call sizes the
 * fields and sets the message type. A cursor set by position() is filled by append(), and post()
 * hands the type and fields to Session::processMessage.
 */
#include "support/session/installer_record.h"

namespace vantrel::session {

// A style whose bits 24 to 30 already name the error, warning or user kind is kept as it is.
// Otherwise those bits are cleared and the icon bits choose the kind: hand gives error,
// exclamation gives warning, and anything else gives user.
uint32_t errorMessageType(uint32_t style) {
    const uint32_t kind = style & 0x7F000000u;
    if (kind == kMessageError || kind == kMessageWarning || kind == kMessageUser) return style;
    const uint32_t icon = style & 0xF0u;
    const uint32_t base = style & 0x80FFFFFFu;
    if (icon == kIconHand) return base + kMessageError;
    if (icon == kIconExclamation) return base + kMessageWarning;
    return base + kMessageUser;
}

void InstallerRecord::create(int fieldCount, uint32_t type, Session& session) {
    session_ = &session;
    // Slot 0 holds the template, so fieldCount text fields need fieldCount + 1 slots. Creating the
    // record again discards all earlier fields.
    fields_.assign(static_cast<std::size_t>(fieldCount) + 1, std::nullopt);
    messageType_ = type;
    cursor_ = 1;
    extra_ = 0;
}

void InstallerRecord::createLog(const std::string& templateText, Session& session, int fieldCount) {
    create(fieldCount, kMessageInfo, session);
    fields_[0] = templateText;
}

// Field 1 carries the message number, so text starts at field 2 and the record needs one extra
// slot. For these records tickSize() returns the message number.
void InstallerRecord::createError(int messageNumber, int textFieldCount, uint32_t style, Session& session) {
    create(textFieldCount + 1, errorMessageType(style), session);
    fields_[1] = std::to_string(messageNumber);
    cursor_ = 2;
    extra_ = messageNumber;
}

void InstallerRecord::createProgress(int tickSize, Session& session) {
    create(4, kMessageProgress, session);
    // A tick size of 0 falls back to 100000.
    extra_ = tickSize == 0 ? 100000 : tickSize;
}

InstallerRecord& InstallerRecord::append(const std::string& text) {
    if (cursor_ >= 1 && static_cast<std::size_t>(cursor_) < fields_.size()) {
        // The empty text clears the field.
        fields_[cursor_] = text.empty() ? std::nullopt : std::optional<std::string>(text);
        ++cursor_;
    }
    return *this;
}

InstallerRecord& InstallerRecord::position(int field) {
    cursor_ = field;
    return *this;
}

void InstallerRecord::setTemplate(const std::string& templateText) {
    if (!fields_.empty()) fields_[0] = templateText;
}

void InstallerRecord::setProgress(int64_t a, int64_t b, int64_t c, int64_t d) {
    // Records with fewer than four text fields are left unchanged.
    if (fields_.size() < 5) return;
    const int64_t values[] = {a, b, c, d};
    for (int i = 0; i < 4; ++i) fields_[i + 1] = std::to_string(values[i]);
}

void InstallerRecord::post() {
    if (session_ == nullptr) return;
    session_->processMessage(PostedRecord{messageType_, fields_});
}

void InstallerRecord::line(const std::vector<std::string>& texts) {
    position(2);
    for (const std::string& text : texts) append(text);
    post();
}

}  // namespace vantrel::session
