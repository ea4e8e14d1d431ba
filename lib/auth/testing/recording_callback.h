#pragma once

// Shared by the tests of this folder only.

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "auth/sasl.h"

namespace vantrel::auth::testing {

// Keeps every line as "<level> <text>".
class RecordingCallback : public CallbackClient {
public:
    void log(int level, const char* format, ...) override {
        char line[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        lines.push_back(std::to_string(level) + " " + line);
    }
    std::vector<std::string> lines;
};

}  // namespace vantrel::auth::testing
