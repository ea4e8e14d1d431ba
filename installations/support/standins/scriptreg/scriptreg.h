#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::scriptreg {

// What the registration program uses of the system. Linux has no script
// engine to register: the only implementation is the tests' stand-in.
class ScriptregSystem {
public:
    virtual ~ScriptregSystem() = default;
    // The system folder, asked with room for `room` characters; its length
    // (`room` or more when it did not fit).
    virtual std::size_t systemFolder(std::string& out, std::size_t room) = 0;
    // Starts `program` with `parameters` (no verb, no owner window, shown
    // normally); a handle, or nullopt when nothing was started.
    virtual std::optional<int> start(const std::string& program, const std::string& parameters) = 0;
    // The exit code, kStillActive while it runs.
    virtual uint32_t exitCode(int process) = 0;
    virtual void sleepMs(int ms) = 0;
    // Whether the program runs under WOW64; nullopt when the function is missing.
    virtual std::optional<bool> isWow64() = 0;
    // Switches file-system redirection off; the value to hand back, or
    // nullopt when the function is missing or fails.
    virtual std::optional<uintptr_t> disableRedirection() = 0;
    // Hands the value back; false when the function is missing or fails.
    virtual bool revertRedirection(uintptr_t value) = 0;
};

inline constexpr uint32_t kStillActive = 259;

// The program: registers the script engine with the system folder's tool,
// on a 64-bit system once more with redirection off. Exit code 0; 1 when
// the system folder could not be read, the tool could not be started, the
// redirection could not be switched off or back on, or the tool failed.
// Every such failure and every exit code of the tool is written to `report`
// as a line; the redirection is always switched back on once it was off.
int scriptregMain(ScriptregSystem& system, std::string& report);

}  // namespace vantrel::scriptreg
