/*
 * An in-memory session for the tests. Properties live in a map, and setProperty and doAction can
 * be made to fail per name. Each posted record becomes a log line, a progress entry or an error
 * text, chosen by its message kind. doAction takes the property named after the action as its
 * data, so a test sees scheduled data only when that property was set first.
 */
#include "support/session/testing/memory_session.h"

namespace vantrel::session::testing {

std::optional<std::string> MemorySession::getProperty(const std::string& name) {
    const auto it = properties.find(name);
    // An absent property reads as the empty text, so reads here are never refused.
    return it == properties.end() ? std::string() : it->second;
}

uint32_t MemorySession::setProperty(const std::string& name, const std::string& value) {
    const auto error = setPropertyErrors.find(name);
    // A listed nonzero error is returned before anything changes, and a listed 0 counts as
    // success.
    if (error != setPropertyErrors.end() && error->second != 0) return error->second;
    if (value.empty()) {
        properties.erase(name);
    } else {
        properties[name] = value;
    }
    return 0;
}

int MemorySession::processMessage(const PostedRecord& record) {
    // Only the top byte picks the kind, and the style bits below it are ignored.
    const uint32_t kind = record.messageType & 0xFF000000u;
    const auto field = [&](std::size_t n) {
        return n < record.fields.size() && record.fields[n] ? *record.fields[n] : std::string();
    };
    if (kind == kMessageInfo) {
        logLines.push_back(formatRecord(field(0), record.fields));
    } else if (kind == kMessageProgress) {
        progress.push_back(field(1) + " " + field(2));
        // Field 2 must be a number, since std::stoll throws on anything else. Type "3" adds to the
        // expected total and "2" to the ticks done, so "3 100" then "2 40" gives 100 expected and
        // 40 done.
        const long long ticks = std::stoll(field(2));
        if (field(1) == "3") expectedTicks += ticks;
        if (field(1) == "2") doneTicks += ticks;
    } else {
        std::string text = field(1) + ":";
        std::size_t last = record.fields.size();
        while (last > 2 && !record.fields[last - 1]) --last;  // unset fields at the end are not shown
        // The first field shown follows a blank and the rest follow " | ", so 28201 with a and b
        // gives "28201: a | b". An unset field in the middle shows as empty.
        for (std::size_t n = 2; n < last; ++n) text += (n == 2 ? " " : " | ") + field(n);
        errors.push_back(text);
    }
    // Every message is answered with 1.
    return 1;
}

uint32_t MemorySession::componentState(const std::string& component, int& installed, int& action) {
    const auto it = components.find(component);
    if (it == components.end()) return 1607;  // ERROR_UNKNOWN_COMPONENT
    if (it->second.stateError != 0) return it->second.stateError;
    installed = it->second.installed;
    action = it->second.action;
    return 0;
}

std::optional<std::string> MemorySession::componentKeyFile(const std::string& component) {
    const auto it = components.find(component);
    if (it == components.end()) return std::nullopt;
    // A known component's key file is returned as stored, even when it is empty.
    return it->second.keyFile;
}

uint32_t MemorySession::doAction(const std::string& action) {
    const auto error = doActionErrors.find(action);
    if (error != doActionErrors.end() && error->second != 0) return error->second;
    const auto data = properties.find(action);
    // The data is the property named after the action, or empty when that property is unset.
    scheduled.push_back({action, data == properties.end() ? std::string() : data->second});
    return 0;
}

}  // namespace vantrel::session::testing
