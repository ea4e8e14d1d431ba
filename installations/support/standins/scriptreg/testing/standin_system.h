#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/standins/scriptreg/scriptreg.h"

namespace vantrel::scriptreg::testing {

// A Windows of the tests' making: its system folder as the program sees it
// (the 32-bit one while redirected), tools that run a number of polls and
// end with a code, and the WOW64 functions, each of which may be missing
// or fail. Every call is recorded.
class StandInSystem final : public ScriptregSystem {
public:
    std::size_t systemFolder(std::string& out, std::size_t room) override {
        const std::string& folder = redirected_ ? wowFolder : nativeFolder;
        if (folder.size() + 1 > room) return folder.size() + 1;
        out = folder;
        return folder.size();
    }
    std::optional<int> start(const std::string& program, const std::string& parameters) override {
        calls.push_back("start " + program + " " + parameters);
        if (failStart) return std::nullopt;
        runs.push_back({pollsPerRun, exitCodeOfTool});
        return static_cast<int>(runs.size()) - 1;
    }
    uint32_t exitCode(int process) override {
        Run& run = runs.at(static_cast<std::size_t>(process));
        if (run.pollsLeft > 0) {
            --run.pollsLeft;
            return kStillActive;
        }
        return run.code;
    }
    void sleepMs(int ms) override { sleptMs += ms; }
    std::optional<bool> isWow64() override { return wow64; }
    std::optional<uintptr_t> disableRedirection() override {
        calls.push_back("disable");
        if (failDisable) return std::nullopt;
        redirected_ = false;
        return 0x1234;
    }
    bool revertRedirection(uintptr_t value) override {
        calls.push_back("revert " + std::to_string(value));
        if (failRevert) return false;
        redirected_ = true;
        return true;
    }
    bool redirectionOff() const { return !redirected_; }

    std::string nativeFolder = "C:\\Windows\\system32";
    std::string wowFolder = "C:\\Windows\\SysWOW64";
    std::optional<bool> wow64;  // nullopt: IsWow64Process missing
    bool failStart = false;
    bool failDisable = false;
    bool failRevert = false;
    int pollsPerRun = 0;
    uint32_t exitCodeOfTool = 0;
    std::vector<std::string> calls;
    int sleptMs = 0;

private:
    struct Run {
        int pollsLeft;
        uint32_t code;
    };
    std::vector<Run> runs;
    bool redirected_ = true;  // the 32-bit program sees SysWOW64 until it switches off
};

}  // namespace vantrel::scriptreg::testing
