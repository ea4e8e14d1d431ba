#include "support/standins/scriptreg/scriptreg.h"

namespace vantrel::scriptreg {
namespace {

constexpr std::size_t kFolderRoom = 260;
constexpr int kPollMs = 100;

// One run of the tool; false when it could not be started or failed.
bool runOnce(ScriptregSystem& system, std::string& report) {
    std::string folder;
    if (system.systemFolder(folder, kFolderRoom) >= kFolderRoom) {
        report += "the system folder could not be read\n";
        return false;
    }
    const std::string program = folder + "\\regsvr32.exe";
    const std::optional<int> process = system.start(program, folder + "\\vbscript.dll /s");
    // The original waited out one pause and went on: a start that fails is
    // reported here.
    if (!process) {
        report += program + " could not be started\n";
        return false;
    }
    uint32_t code = kStillActive;
    do {
        system.sleepMs(kPollMs);
        code = system.exitCode(*process);
    } while (code == kStillActive);
    report += program + " exited with " + std::to_string(code) + "\n";
    return code == 0;
}

}  // namespace

int scriptregMain(ScriptregSystem& system, std::string& report) {
    if (!runOnce(system, report)) return 1;
    const std::optional<bool> wow64 = system.isWow64();
    if (!wow64 || !*wow64) return 0;
    const std::optional<uintptr_t> value = system.disableRedirection();
    if (!value) {
        report += "file-system redirection could not be switched off\n";
        return 1;
    }
    const bool ran = runOnce(system, report);
    // Back on whatever the run gave, so nothing after it sees the native folder.
    const bool reverted = system.revertRedirection(*value);
    if (!reverted) report += "file-system redirection could not be switched back on\n";
    return ran && reverted ? 0 : 1;
}

}  // namespace vantrel::scriptreg
