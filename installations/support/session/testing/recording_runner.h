#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/session/session.h"

namespace vantrel::session::testing {

// Records every command line; answers from a table keyed by the command
// line joined with blanks (exit status 0 and no output when not listed).
class RecordingRunner final : public CommandRunner {
public:
    struct Answer {
        int status = 0;
        std::string output;
    };

    int run(const std::vector<std::string>& argv, std::string* output) override {
        std::string line;
        for (const std::string& arg : argv) line += (line.empty() ? "" : " ") + arg;
        calls.push_back(line);
        const auto it = answers.find(line);
        if (it == answers.end()) return 0;
        if (output != nullptr) *output = it->second.output;
        return it->second.status;
    }

    std::vector<std::string> calls;
    std::map<std::string, Answer> answers;
};

}  // namespace vantrel::session::testing
