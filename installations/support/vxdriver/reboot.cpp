/*
 * Places a system restart request in the Debian form under the machine's run folder, and reports
 * whether one is pending. requestScheduleReboot creates the reboot-required flag file when it is
 * missing and appends kRebootPackage as a line of reboot-required.pkgs. It then logs the outcome
 * with a result line. VXDriverScheduleReboot only looks for the request and logs what it found.
 * Both rely on requestPlaced, which needs the flag file and the package's own line.
 */
#include "support/vxdriver/reboot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "support/session/frame.h"
#include "support/vxdriver/frame.h"
#include "utils/unique_fd.h"

namespace vantrel::vxdriver {
namespace {

// True only when the flag file exists and one whole line of the .pkgs file equals kRebootPackage.
// A missing .pkgs file reads as no lines, so a request placed only by other packages counts as not
// placed.
bool requestPlaced(const std::string& runFolder) {
    struct stat st {};
    if (stat((runFolder + "/reboot-required").c_str(), &st) != 0) return false;
    std::ifstream pkgs(runFolder + "/reboot-required.pkgs");
    std::string line;
    while (std::getline(pkgs, line)) {
        // An exact match: a line such as "vantrel " with a trailing space does not count.
        if (line == kRebootPackage) return true;
    }
    return false;
}

// Appends to a file that update-notifier and needrestart read; never
// through a link a user left there (/run is root's, but be sure).
bool appendLine(const std::string& path, const std::string& text) {
    // The 0644 mode applies only when the file is created. O_APPEND keeps the lines other packages
    // already wrote ahead of the new one.
    utils::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return false;
    // A short write counts as failure, and nothing is retried.
    return write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string resultLine(int32_t result) {
    // The id field is always zero. The result is printed as eight hex digits, so 1 shows as
    // 0x00000001 and a negative HRESULT shows as its unsigned bit pattern.
    return "id=0x" + session::hex8(0) + ", result=0x" + session::hex8(static_cast<uint32_t>(result));
}

}  // namespace

int32_t requestScheduleReboot(session::Session& s) {
    session::ActionLog log = actionLog(s, "ScheduleReboot");
    const std::string run = s.machine().runFolder();
    int32_t result = 0;
    std::string outcome;
    // An existing request gives result 1 and writes nothing, so repeated calls never duplicate the
    // package line.
    if (requestPlaced(run)) {
        outcome = "request already placed";
        result = 1;
    } else {
        struct stat st {};
        // Short-circuit order: the flag file is written only when stat fails, and the package line
        // is appended only once the flag exists. If creating the flag fails, the .pkgs file is not
        // touched.
        const bool ok = (stat((run + "/reboot-required").c_str(), &st) == 0 ||
                         appendLine(run + "/reboot-required", "*** System restart required ***\n")) &&
                        appendLine(run + "/reboot-required.pkgs", std::string(kRebootPackage) + "\n");
        // On failure the errno left by the failed step becomes an HRESULT. With no run folder, the
        // test sees 0x80070002.
        result = ok ? 0 : session::hresultFromWin32(static_cast<uint32_t>(errno));
        outcome = ok ? "request created" : "request failed";
    }
    log.status({"System restart is needed", outcome, resultLine(result)});
    return result;
}

int RequestScheduleReboot(session::Session& s) { return requestScheduleReboot(s); }

int VXDriverScheduleReboot(session::Session& s) {
    session::ActionLog log = actionLog(s, "ScheduleReboot");
    // The request is the system's own already: the desktop shows it and
    // the administrator restarts; nothing is left to hand over.
    const bool found = requestPlaced(s.machine().runFolder());
    // The action always returns 0; only the logged text tells whether a request was found.
    log.status({"Processing requests for system restart", found ? "request executed successfully" : "no request found",
                resultLine(0)});
    return 0;
}

}  // namespace vantrel::vxdriver
