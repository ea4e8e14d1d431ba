#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "utils/unique_fd.h"

namespace vantrel::platform {

// Replaces regular file `name` in the open folder `dir` so that a crash or a
// full disk at any point leaves either the old or the new contents whole: a
// new file beside it (O_CREAT | O_EXCL | O_NOFOLLOW, `mode`), written,
// `prepare`d, synced, renamed over the old one, then the folder synced.
// `prepare` (may be empty) gets the new file's descriptor before it is
// synced; false from it abandons the write. A symbolic link or anything but
// a regular file at `name` is refused (ELOOP, EPERM); names taken by others
// in the folder are never opened. False with errno set; the new file is
// removed on every failure.
bool replaceFileAt(int dir, const std::string& name, std::string_view data, mode_t mode,
                   const std::function<bool(int fd)>& prepare = {});

// The same for the file at `path`, its folder opened as given.
bool replaceFile(const std::string& path, std::string_view data, mode_t mode,
                 const std::function<bool(int fd)>& prepare = {});

// Takes the writers' lock of the file at `path`: an exclusive flock on
// `path` + ".lock" (made 0600 when missing, never through a symbolic link),
// held while `lock` stays open. Readers need none, as the file is replaced
// whole; writers that read, change and replace it take it, or one would
// undo what another wrote in between. Waits at most `wait` for another
// holder. False with errno set (EWOULDBLOCK when the wait ran out).
bool lockWriters(const std::string& path, std::chrono::milliseconds wait, utils::UniqueFd& lock);

}  // namespace vantrel::platform
