/*
 * Runs the installer's actions and entries from a command line. commandLineMain reads the options
 * into a Machine, properties and components. An entry runs on one command string and prints its
 * text; otherwise the name, stripped of Deferred or Rollback, is looked up among the actions and
 * run against a CommandLineSession. An action reads and writes properties (first from an optional
 * state file, then overlaid with --property values, and written back afterwards), reads component
 * states, schedules actions as "NAME DATA" lines and posts messages that go to a log stream and to
 * stderr. Exit status is 0 when done, 1 on a failure and 2 on an unacceptable command line.
 */
#include "support/session/command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/atomic_file.h"
#include "support/session/frame.h"
#include "support/session/installer_property.h"
#include "utils/standard_output.h"

namespace vantrel::session {
namespace {

// Property names: letters, digits, '_' and '.', as installer identifiers.
bool validPropertyName(const std::string& name) {
    // 1 to 72 characters: "INSTALLDIR" passes, while "A-B" and "" fail.
    if (name.empty() || name.size() > 72) return false;
    for (const char c : name) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) {
            return false;
        }
    }
    return true;
}

// A value travels in one line of the state file and of the script.
bool validValue(const std::string& value) {
    for (const char c : value) {
        // Rejects control bytes and DEL, so a value cannot break a line; bytes from 0x80 up pass,
        // because the comparison is unsigned.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return value.size() <= 8192;
}

bool readStateFile(const std::string& path, std::map<std::string, std::string>& properties, std::string& why) {
    std::ifstream in(path);
    if (!in) {
        // A missing state file is not an error: the first action of an installation starts with no
        // properties.
        if (errno == ENOENT) return true;
        why = path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        // One malformed line fails the whole file. When a name repeats, the later line wins.
        if (eq == std::string::npos || !validPropertyName(line.substr(0, eq)) || !validValue(line.substr(eq + 1))) {
            why = path + ": not a NAME=VALUE line";
            return false;
        }
        properties[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
}

bool writeStateFile(const std::string& path, const std::map<std::string, std::string>& properties) {
    std::string text;
    for (const auto& [name, value] : properties) {
        // CustomActionData and scheduled data are for one action only.
        if (name == "CustomActionData" || name.ends_with("Deferred") || name.ends_with("Rollback")) continue;
        text += name + "=" + value + "\n";
    }
    // Written through replaceFile with mode 0600.
    return platform::replaceFile(path, text, 0600);
}

// "INSTALLED,ACTION[,KEYFILE]" with states -1 to 4.
bool parseComponent(const std::string& text, CommandLineSession::Component& out) {
    // "2,3,/opt/x" gives installed 2, action 3 and key file "/opt/x". "2,3" gives an empty key
    // file, and "2" fails. The key file is everything after the second comma, commas included.
    const std::size_t first = text.find(',');
    if (first == std::string::npos) return false;
    const std::size_t second = text.find(',', first + 1);
    int64_t installed = 0;
    int64_t action = 0;
    const std::string actionText =
        second == std::string::npos ? text.substr(first + 1) : text.substr(first + 1, second - first - 1);
    if (!parseBoundedInteger(text.substr(0, first), -1, 4, installed) ||
        !parseBoundedInteger(actionText, -1, 4, action)) {
        return false;
    }
    out.installed = static_cast<int>(installed);
    out.action = static_cast<int>(action);
    out.keyFile = second == std::string::npos ? std::string() : text.substr(second + 1);
    return true;
}

std::string field(const std::vector<std::optional<std::string>>& fields, std::size_t n) {
    // A missing index and an empty optional both give an empty string.
    return n < fields.size() && fields[n] ? *fields[n] : std::string();
}

std::string usage() {
    return "usage: vxsetup ACTION [--root DIR] [--state FILE] [--log FILE] [--property NAME=VALUE]...\n"
           "               [--component NAME=INSTALLED,ACTION[,KEYFILE]]...\n"
           "       vxsetup ENTRY COMMAND-STRING [--root DIR]\n"
           "       vxsetup --help   (lists the actions and entries)\n";
}

// The names come from the tables the program runs, so that the list
// cannot miss one.
std::string help(const std::vector<ActionEntry>& actions, const std::vector<CommandEntry>& entries) {
    std::string text = usage() +
                       "\n"
                       "The installer's actions, run by the package's maintainer scripts. An ACTION\n"
                       "runs as immediate action; one that schedules work prints lines \"NAME DATA\",\n"
                       "NAME an action's name followed by Deferred or Rollback: run each as\n"
                       "\"vxsetup NAME --property CustomActionData=DATA\". --root DIR works in a test\n"
                       "root; --state FILE carries properties from one action to the next. An action's\n"
                       "log lines go to stderr, or with --log FILE to the end of FILE; its errors go\n"
                       "to stderr either way.\n"
                       "\n"
                       "actions:\n";
    for (const ActionEntry& action : actions) text += "  " + action.name + "\n";
    text += "\nentries (a command string in, a text out):\n";
    for (const CommandEntry& entry : entries) {
        std::string line = "  " + entry.name;
        // Pads the name, two leading spaces included, to column 30: "  Foo" gets 25 spaces. A
        // longer name gets one space.
        if (!entry.help.empty()) line += std::string(line.size() < 30 ? 30 - line.size() : 1, ' ') + entry.help;
        text += line + "\n";
    }
    text +=
        "\nExit status: 0 done, 1 the action or entry failed, 2 a command line it does not\n"
        "take.\n";
    return text;
}

}  // namespace

std::optional<std::string> CommandLineSession::getProperty(const std::string& name) {
    const auto it = properties.find(name);
    // An unknown name gives an empty string, not nullopt. Because setProperty erases on an empty
    // value, unset and empty look the same to callers.
    return it == properties.end() ? std::string() : it->second;
}

uint32_t CommandLineSession::setProperty(const std::string& name, const std::string& value) {
    // An invalid name or value changes nothing. An empty value removes the property, so it is not
    // written to the state file.
    if (!validPropertyName(name) || !validValue(value)) return 87;
    if (value.empty()) {
        properties.erase(name);
    } else {
        properties[name] = value;
    }
    return 0;
}

// Fields 2 to 5 are filled into the known messages' texts, and absent fields come out empty. Any
// other number gets a generic line with the four fields.
std::string errorText(int messageNumber, const std::vector<std::optional<std::string>>& fields) {
    const std::string f2 = field(fields, 2);
    const std::string f3 = field(fields, 3);
    const std::string f4 = field(fields, 4);
    const std::string f5 = field(fields, 5);
    switch (messageNumber) {
        case 28002: return "Error 28002: the driver-signing policy could not be published (" + f2 + ").";
        case 28201:
            return "Error 28201: the VPN adapter could not be set up (" + f2 + ", step " + f3 + ": " + f4 + ", " + f5 +
                   ").";
        case 28202:
            return "Error 28202: the network filter could not be set up (" + f2 + ", step " + f3 + ": " + f4 + ", " +
                   f5 + ").";
        case 28023: return "Error 28023: the service could not be configured (" + f2 + ", " + f3 + ", " + f4 + ").";
        default: return "Error " + std::to_string(messageNumber) + ": " + f2 + " " + f3 + " " + f4 + " " + f5;
    }
}

int CommandLineSession::processMessage(const PostedRecord& record) {
    // The message kind is the top byte of the type. Progress is dropped and info goes to the log
    // only.
    const uint32_t kind = record.messageType & 0xFF000000u;
    if (kind == kMessageProgress) return 1;
    if (kind == kMessageInfo) {
        std::fprintf(log_, "%s\n", formatRecord(field(record.fields, 0), record.fields).c_str());
        return 1;
    }
    int64_t number = 0;
    // Every other kind is reported as an error. Its number is read from field 1 within 0..65535;
    // if that parse fails, number stays 0 and the line reads "Error 0: ...".
    parseBoundedInteger(field(record.fields, 1), 0, 65535, number);
    const std::string text = errorText(static_cast<int>(number), record.fields);
    std::fprintf(errors_, "%s\n", text.c_str());
    // With --log, the error also lands in the log file, so the file holds the whole story; without
    // it, log and errors are both stderr and the line is printed once.
    if (log_ != errors_) std::fprintf(log_, "%s\n", text.c_str());
    return 1;
}

uint32_t CommandLineSession::componentState(const std::string& component, int& installed, int& action) {
    const auto it = components.find(component);
    // installed and action are left untouched when the component is unknown.
    if (it == components.end()) return 1607;  // ERROR_UNKNOWN_COMPONENT
    installed = it->second.installed;
    action = it->second.action;
    return 0;
}

std::optional<std::string> CommandLineSession::componentKeyFile(const std::string& component) {
    const auto it = components.find(component);
    // nullopt for an unknown component; a known one without a key file gives an empty string.
    if (it == components.end()) return std::nullopt;
    return it->second.keyFile;
}

uint32_t CommandLineSession::doAction(const std::string& action) {
    // The scheduled data is the property named after the action, empty when unset.
    const std::string data = getProperty(action).value_or("");
    if (!validPropertyName(action) || !validValue(data)) return 1603;
    std::fprintf(script_, "%s %s\n", action.c_str(), data.c_str());
    // Flushed line by line, so a maintainer script reading the output gets each scheduled action
    // as it is made.
    std::fflush(script_);
    return 0;
}

int commandLineMain(const std::vector<std::string>& args, const std::vector<ActionEntry>& actions,
                    const std::vector<CommandEntry>& entries, CommandRunner* runner, std::FILE* out, std::FILE* err) {
    if (args.empty()) {
        std::fputs(usage().c_str(), err);
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h") {
        std::fputs(help(actions, entries).c_str(), out);
        return utils::standardOutputWritten("vxsetup", out) ? 0 : 1;
    }
    const std::string name = args[0];
    Machine machine;
    machine.runner = runner;
    std::string statePath;
    std::string logPath;
    std::vector<std::string> positional;
    std::map<std::string, std::string> properties;
    std::map<std::string, CommandLineSession::Component> components;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        // Every option that takes a value is checked for one before args[++i] reads it.
        if ((arg == "--root" || arg == "--state" || arg == "--log" || arg == "--property" || arg == "--component") &&
            !hasValue) {
            std::fprintf(err, "vxsetup: %s needs a value\n%s", arg.c_str(), usage().c_str());
            return 2;
        }
        if (arg == "--root") {
            machine.root = args[++i];
            // An empty root (no --root) means the live manager, set further on.
            if (machine.root.empty() || machine.root.front() != '/') {
                std::fputs("vxsetup: --root takes an absolute path\n", err);
                return 2;
            }
        } else if (arg == "--state") {
            statePath = args[++i];
        } else if (arg == "--log") {
            logPath = args[++i];
            if (logPath.empty()) {
                std::fputs("vxsetup: --log takes a file\n", err);
                return 2;
            }
        } else if (arg == "--property" || arg == "--component") {
            const std::string& pair = args[++i];
            const std::size_t eq = pair.find('=');
            // Without '=', the key is empty and fails the name check, so the command exits with 2.
            const std::string key = eq == std::string::npos ? std::string() : pair.substr(0, eq);
            const std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
            if (!validPropertyName(key) || !validValue(value)) {
                std::fprintf(err, "vxsetup: %s: not NAME=VALUE with a valid name and a one-line value\n", arg.c_str());
                return 2;
            }
            if (arg == "--property") {
                // A repeated --property keeps its last value.
                properties[key] = value;
            } else if (!parseComponent(value, components[key])) {
                std::fprintf(err, "vxsetup: --component %s: not INSTALLED,ACTION[,KEYFILE] (states -1 to 4)\n",
                             key.c_str());
                return 2;
            }
        } else if (!arg.empty() && arg.front() == '-') {
            std::fprintf(err, "vxsetup: unknown option %s\n%s", arg.c_str(), usage().c_str());
            return 2;
        } else {
            positional.push_back(arg);
        }
    }
    // Entries are matched first, by exact name, so an entry hides an action with the same name. An
    // entry needs exactly one positional argument.
    for (const CommandEntry& entry : entries) {
        if (entry.name != name) continue;
        if (positional.size() != 1) {
            std::fprintf(err, "vxsetup: %s takes one command string\n", name.c_str());
            return 2;
        }
        std::string text;
        const bool ok = entry.run(positional[0], machine, text);
        // Nothing to say is no line at all.
        if (!text.empty()) std::fprintf(ok ? out : err, "%s\n", text.c_str());
        return ok && utils::standardOutputWritten("vxsetup", out) ? 0 : 1;
    }
    // "InstallDriverDeferred" and "InstallDriverRollback" both run the action "InstallDriver".
    std::string base = name;
    for (const char* suffix : {"Deferred", "Rollback"}) {
        if (base.ends_with(suffix)) base.resize(base.size() - std::strlen(suffix));
    }
    const ActionFunction* run = nullptr;
    for (const ActionEntry& entry : actions) {
        // If two entries share a name, the last one is run.
        if (entry.name == base) run = &entry.run;
    }
    // Actions take no positional arguments; a stray one is a usage error.
    if (run == nullptr || !positional.empty()) {
        std::fprintf(err, "vxsetup: unknown action or entry: %s\n%s", name.c_str(), usage().c_str());
        return 2;
    }
    machine.liveManager = machine.root.empty();
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> logFile(nullptr, std::fclose);
    if (!logPath.empty()) {
        // Appended to: the installation's actions one after the other.
        const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) logFile.reset(::fdopen(fd, "a"));
        if (!logFile) {
            std::fprintf(err, "vxsetup: %s: %s\n", logPath.c_str(), std::strerror(errno));
            // fdopen failed, so the descriptor still has no owner and is closed here.
            if (fd >= 0) ::close(fd);
            return 1;
        }
        // Line by line: a crash leaves what came before it.
        std::setvbuf(logFile.get(), nullptr, _IOLBF, 0);
    }
    // Messages go to the log file when there is one, otherwise to stderr.
    CommandLineSession session(machine, logFile ? logFile.get() : err, err, out);
    std::string why;
    if (!statePath.empty() && !readStateFile(statePath, session.properties, why)) {
        std::fprintf(err, "vxsetup: %s\n", why.c_str());
        return 1;
    }
    // The state file is read first, so --property values override carried ones. Components come
    // only from the command line.
    for (const auto& [key, value] : properties) session.properties[key] = value;
    session.components = components;
    const int result = (*run)(session);
    // The state is written back even when the action failed, so what it set carries over. A failed
    // write exits 1 before the action's result is reported.
    if (!statePath.empty() && !writeStateFile(statePath, session.properties)) {
        std::fprintf(err, "vxsetup: %s: %s\n", statePath.c_str(), std::strerror(errno));
        return 1;
    }
    if (result != 0) {
        std::fprintf(err, "vxsetup: %s returned %d\n", name.c_str(), result);
        // The failure is also appended to the log file, beside the action's own lines.
        if (logFile) std::fprintf(logFile.get(), "vxsetup: %s returned %d\n", name.c_str(), result);
        return 1;
    }
    // Success still needs stdout to have been written, as utils::standardOutputWritten reports.
    return utils::standardOutputWritten("vxsetup", out) ? 0 : 1;
}

}  // namespace vantrel::session
