#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/session/session.h"

namespace vantrel::session {

// An installer record with a field cursor, in three forms: log, error and
// progress.
class InstallerRecord {
public:
    // `fieldCount` text fields after the template (4 for the status and
    // value records; an action's own record may take more).
    void createLog(const std::string& templateText, Session& session, int fieldCount = 4);
    void createError(int messageNumber, int textFieldCount, uint32_t style, Session& session);
    void createProgress(int tickSize, Session& session);

    // Fills the field at the cursor and advances it; beyond the last field
    // the text is dropped.
    InstallerRecord& append(const std::string& text);
    // Sets the cursor (lines start at 2).
    InstallerRecord& position(int field);
    // Field 0 (the template), for a line in another template.
    void setTemplate(const std::string& templateText);
    // Sets fields 1 to 4 as integers.
    void setProgress(int64_t a, int64_t b, int64_t c, int64_t d);
    // Sends the record to the installer.
    void post();
    // position(2), the texts, post().
    void line(const std::vector<std::string>& texts);

    int tickSize() const { return extra_; }
    uint32_t messageType() const { return messageType_; }
    const std::vector<std::optional<std::string>>& fields() const { return fields_; }

private:
    void create(int fieldCount, uint32_t type, Session& session);

    Session* session_ = nullptr;
    std::vector<std::optional<std::string>> fields_;  // [0] .. [count]
    int cursor_ = 1;
    uint32_t messageType_ = 0;
    int extra_ = 0;
};

// The message type an error record takes from a style word.
uint32_t errorMessageType(uint32_t style);

}  // namespace vantrel::session
