#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/session/session.h"

namespace vantrel::session {

// An installer entry: 0 or 1603.
using ActionFunction = int (*)(Session&);
// A command-line entry (the rundll32 form): the command string in, the
// message-box text out; true for success.
using EntryFunction = bool (*)(const std::string& commandLine, const Machine& machine, std::string& text);

struct ActionEntry {
    std::string name;
    ActionFunction run = nullptr;
};
struct CommandEntry {
    std::string name;
    EntryFunction run = nullptr;
    std::string help;  // its argument and what it does, for the usage
};

// A session whose properties and components come from the command line.
// Log lines go to `log`, errors to `errors` and to `log`; each scheduled
// action is printed to `script` as one line: its name, a blank, its data.
class CommandLineSession final : public Session {
public:
    CommandLineSession(Machine machine, std::FILE* log, std::FILE* errors, std::FILE* script)
        : machine_(std::move(machine)), log_(log), errors_(errors), script_(script) {}

    struct Component {
        int installed = kStateUnknown;
        int action = kStateUnknown;
        std::string keyFile;
    };

    std::optional<std::string> getProperty(const std::string& name) override;
    uint32_t setProperty(const std::string& name, const std::string& value) override;
    int processMessage(const PostedRecord& record) override;
    uint32_t componentState(const std::string& component, int& installed, int& action) override;
    std::optional<std::string> componentKeyFile(const std::string& component) override;
    uint32_t doAction(const std::string& action) override;
    const Machine& machine() const override { return machine_; }

    std::map<std::string, std::string> properties;
    std::map<std::string, Component> components;

private:
    Machine machine_;
    std::FILE* log_;
    std::FILE* errors_;
    std::FILE* script_;
};

// The texts of the installer errors, as the package words them (field 2 on
// as [2]...).
std::string errorText(int messageNumber, const std::vector<std::optional<std::string>>& fields);

// vxsetup ACTION [--root DIR] [--state FILE] [--log FILE] [--property NAME=VALUE]...
//                [--component NAME=INSTALLED,ACTION[,KEYFILE]]...
// vxsetup ENTRY COMMAND-STRING [--root DIR]
// vxsetup --help (the usage and the names of the actions and entries, on
// `out`)
// ACTION may carry "Deferred" or "Rollback" after an action's name. The
// state file (NAME=VALUE lines) carries properties from one action to the
// next: read first (--property overrides it), written back after the
// action. The action's log lines go to `err`, or with --log to the end of
// that file (the installation's log); its errors go to `err` either way,
// and to the log file too. Exit status: 0 done, 1 the action failed
// (1603), 2 a command line it does not take.
int commandLineMain(const std::vector<std::string>& args, const std::vector<ActionEntry>& actions,
                    const std::vector<CommandEntry>& entries, CommandRunner* runner, std::FILE* out, std::FILE* err);

}  // namespace vantrel::session
