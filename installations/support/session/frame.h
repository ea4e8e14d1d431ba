#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/session/installer_property.h"
#include "support/session/installer_record.h"

namespace vantrel::session {

// The status and value records of one action, with its log name in field 1.
struct ActionLog {
    ActionLog(Session& session, const std::string& statusTemplate, const std::string& valueTemplate,
              const std::string& logName);
    void status(const std::vector<std::string>& texts) { statusRecord.line(texts); }
    void value(const std::string& name, const std::string& text) { valueRecord.line({name, text}); }

    InstallerRecord statusRecord;
    InstallerRecord valueRecord;
};

// Each property of kind text or integer counts as set (a value line when
// `logValues`); the others get "Property is not set". 0 or 87 when one
// is missing; every property is checked.
int checkRequiredProperties(const std::vector<InstallerProperty*>& properties, ActionLog& log, bool logValues);

// 0 or the installer's error, with its status line.
uint32_t queryComponentState(Session& session, const std::string& component, int& installed, int& action,
                             ActionLog& log);

// The component's key file with its folder; 0 or 1603.
int getComponentKeyFilePath(Session& session, const std::string& component, std::string& path, ActionLog& log);

// Hands `data` to the deferred or rollback action `action` and puts it
// into the script; 0, 1603 or the installer's answer.
uint32_t scheduleDeferredAction(Session& session, const std::string& action, const std::string& data, ActionLog& log,
                                bool logValue);

// Progress of a deferred action in units of its record's tick size.
void postProgress(InstallerRecord& progress, int64_t a, int64_t b);

// "%8.8X" of a 32-bit value.
std::string hex8(uint32_t value);

// One pair from the front of `rest` ("first;second;" with the last ";"
// optional); false when `rest` is empty or holds no ";".
bool readPair(std::string_view& rest, std::string& first, std::string& second);

// Trims blanks (spaces, tabs, line breaks) at both ends.
std::string trimmed(std::string_view text);
std::string upperCased(std::string_view text);

// The fields of an action's command ("CREATE|name,path"): split at every "|"
// or ",", empty fields dropped, each field as written.
std::vector<std::string> commandFields(std::string_view command);

}  // namespace vantrel::session
