/*
 * Finds the tray program's log folder from XDG_STATE_HOME or HOME and makes it and its missing
 * parents 0700. It then creates or narrows the four log files to 0600, and only after that lets
 * vpncmgr::openLogs open both logs there, since the log writer would create the files 0640.
 */
#include "client/vpnclient/gui_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "utils/unique_fd.h"
#include "vpncmgr/service_log.h"

namespace vantrel::vpnclient {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// The files the two logs write (each log and its line index).
constexpr const char* kLogFiles[] = {"debug.log", "debug.log.idx", "error.log", "error.log.idx"};

// mkdir errors are ignored. lstat then accepts only a real folder, not a link, owned by the
// effective user, and chmod narrows one with any other mode, such as 0755. Parents that already
// exist are not narrowed.
bool makePrivateFolder(const std::string& folder) {
    for (std::size_t i = folder.find('/', 1); i != std::string::npos; i = folder.find('/', i + 1)) {
        ::mkdir(folder.substr(0, i).c_str(), kFolderMode);  // existing parents are fine
    }
    ::mkdir(folder.c_str(), kFolderMode);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    return (st.st_mode & 07777) == kFolderMode || ::chmod(folder.c_str(), kFolderMode) == 0;
}

// The log writer creates its files 0640; made first (or narrowed) here,
// they keep 0600. Links are not followed.
void makePrivateFile(const std::string& path) {
    // O_NOFOLLOW fails on a link, and O_NONBLOCK keeps a FIFO from blocking. Only a regular file
    // is narrowed, and a failed open or fchmod does not stop openGuiLogs.
    utils::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode));
    if (!fd) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != kFileMode) {
        ::fchmod(fd.get(), kFileMode);
    }
}

}  // namespace

std::string guiLogFolder() {
    std::string state;
    const char* xdg = std::getenv("XDG_STATE_HOME");
    // Only an absolute XDG_STATE_HOME counts, otherwise HOME must be absolute; "/s//" gives
    // "/s/Vantrel/logs/".
    if (xdg && xdg[0] == '/') {
        state = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') return std::string();
        state = std::string(home) + "/.local/state";
    }
    while (state.size() > 1 && state.back() == '/') state.pop_back();
    return state + "/Vantrel/logs/";
}

bool openGuiLogs(log::LogMan& manager) {
    const std::string folder = guiLogFolder();
    if (folder.empty()) return false;
    // The folder is passed without its trailing "/", so lstat sees the folder entry itself and not
    // the target of a link.
    if (!makePrivateFolder(folder.substr(0, folder.size() - 1))) return false;
    for (const char* name : kLogFiles) makePrivateFile(folder + name);
    return vpncmgr::openLogs(folder, manager);
}

}  // namespace vantrel::vpnclient
