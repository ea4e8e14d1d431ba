/*
 * Shared helpers for custom actions. ActionLog pairs a status record and a value record, both
 * tagged with the action's log name. The session helpers report each step through an ActionLog and
 * return 0 or an installer code. The rest are string utilities that pick action data apart:
 * semicolon pairs, trimming, upper-casing and command fields.
 */
#include "support/session/frame.h"

#include <cctype>
#include <cstdio>

namespace vantrel::session {

// Both records get the default field count. The log name goes into field 1, which is why status()
// and value() lines start at field 2 and always carry that name.
ActionLog::ActionLog(Session& session, const std::string& statusTemplate, const std::string& valueTemplate,
                     const std::string& logName) {
    statusRecord.createLog(statusTemplate, session);
    statusRecord.position(1).append(logName);
    valueRecord.createLog(valueTemplate, session);
    valueRecord.position(1).append(logName);
}

// For example, 1603 gives "00000643".
std::string hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%8.8X", value);
    return text;
}

// Missing properties are reported one by one instead of stopping at the first, so a single run
// logs every gap.
int checkRequiredProperties(const std::vector<InstallerProperty*>& properties, ActionLog& log, bool logValues) {
    int result = 0;
    for (InstallerProperty* property : properties) {
        if (property->isSet()) {
            if (logValues) log.value(property->name(), property->logText());
        } else {
            log.status({"Property is not set", property->name()});
            result = kInvalidParameter;
        }
    }
    return result;
}

uint32_t queryComponentState(Session& session, const std::string& component, int& installed, int& action,
                             ActionLog& log) {
    // On failure the session's own code is returned unchanged. On success the installed and action
    // states are logged as integers.
    const uint32_t code = session.componentState(component, installed, action);
    if (code != 0) {
        log.status(
            {"Failed to query component state", "component = " + component + ", result = " + std::to_string(code)});
        return code;
    }
    log.status({component, "status = " + std::to_string(installed) + ", action = " + std::to_string(action)});
    return 0;
}

// `path` is written only when the session finds a key file. The log splits it after the last '/'
// or '\': "/opt/app/bin/tool" logs Directory "/opt/app/bin/" and KeyPath "tool". With no separator
// the folder is empty and the whole path is the key.
int getComponentKeyFilePath(Session& session, const std::string& component, std::string& path, ActionLog& log) {
    const std::optional<std::string> file = session.componentKeyFile(component);
    if (!file) {
        log.status({"Failed to query component path", "SQL record fetch failed, result = 259"});
        return kInstallFailure;
    }
    path = *file;
    const std::size_t split = path.find_last_of("/\\");
    const std::string folder = split == std::string::npos ? std::string() : path.substr(0, split + 1);
    log.status({component, "Directory = " + folder + ", KeyPath = " + path.substr(folder.size())});
    log.value(component, path);
    return 0;
}

uint32_t scheduleDeferredAction(Session& session, const std::string& action, const std::string& data, ActionLog& log,
                                bool logValue) {
    // The data travels in a property named after the action itself. The property is built without
    // a session, so nothing is read, and it is written to `session` directly.
    InstallerProperty property(action);
    property.setValue(data);
    const int32_t written = property.write(&session);
    if (written != 0) {
        // A failed write is logged with its HRESULT in hex and reported as kInstallFailure.
        log.status({"Failed to set custom action data", action, "error = 0x" + hex8(static_cast<uint32_t>(written))});
        return kInstallFailure;
    }
    if (logValue) log.value(action, data);
    // The action is queued only after its data property was written. A nonzero answer from
    // doAction is passed back unchanged.
    const uint32_t answer = session.doAction(action);
    if (answer != 0) {
        log.status({"Failed to schedule custom action", action, "result=" + std::to_string(answer) + "."});
        return answer;
    }
    return 0;
}

// Fields 3 and 4 are set to zero. The record must come from createProgress, because setProgress
// leaves smaller records untouched.
void postProgress(InstallerRecord& progress, int64_t a, int64_t b) {
    progress.setProgress(a, b, 0, 0);
    progress.post();
}

// "a;b;c;d" yields "a" and "b" and leaves "c;d". "a;b" yields "a" and "b" and empties `rest`. "a"
// returns false with everything untouched. Empty parts are kept, so ";x" gives "" and "x".
bool readPair(std::string_view& rest, std::string& first, std::string& second) {
    const std::size_t end = rest.find(';');
    if (rest.empty() || end == std::string_view::npos) return false;
    first = std::string(rest.substr(0, end));
    const std::size_t next = rest.find(';', end + 1);
    if (next == std::string_view::npos) {
        second = std::string(rest.substr(end + 1));
        rest = {};
    } else {
        second = std::string(rest.substr(end + 1, next - end - 1));
        rest = rest.substr(next + 1);
    }
    return true;
}

std::string trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string upperCased(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::vector<std::string> commandFields(std::string_view command) {
    std::vector<std::string> fields;
    std::string field;
    for (const char c : command) {
        // Runs of separators yield no empty fields: "a||b," gives only "a" and "b".
        if (c == '|' || c == ',') {
            if (!field.empty()) fields.push_back(std::move(field));
            field.clear();
        } else {
            field += c;
        }
    }
    if (!field.empty()) fields.push_back(std::move(field));
    return fields;
}

}  // namespace vantrel::session
