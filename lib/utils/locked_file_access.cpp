/*
 * Opens a file shared with other processes, retrying while another holder blocks it, then reads or
 * writes it through VInterLockedFile. The constructor does all the opening; readAll and writeAt
 * work only on what it left open. Each flushes and resets the file's buffers before positioning,
 * so a failure there returns false before any transfer.
 */
#include "utils/locked_file_access.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "utils/tick.h"

namespace vantrel::utils {

LockedFileAccess::LockedFileAccess(bool write, const std::string& path, const Clock& clock, Sleeper sleep,
                                   int64_t timeoutSeconds) {
    if (!sleep) sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    IntervalTimer timer(timeoutSeconds, clock);
    timer.restart();
    // One try stores both the outcome and errno, which the loop below inspects.
    const auto attempt = [&] {
        opened_ = write ? file_.open(VFile::kReadWrite, VFile::kOpenAlways, path)
                        : file_.open(VFile::kRead, VFile::kOpenExisting, path);
        lastError_ = opened_ ? 0 : errno;
    };
    attempt();
    // Only a file that someone else holds is worth waiting for.
    while (!opened_ && lastError_ == kSharingViolation) {
        // Sleeping before the expiry check means no attempt is made once the timeout has passed.
        sleep(kRetryInterval);
        if (timer.isExpired()) break;
        attempt();
    }
    timedOut_ = timer.isExpired();
}

bool LockedFileAccess::readAll(std::ostream& out) {
    out.clear();
    if (file_.isClosed()) return true;
    if (file_.flush() != 0) return false;
    file_.resetBuffers();
    file_.clearEnd();
    if (file_.seek64(0, SEEK_SET) != 0) return false;
    std::array<uint8_t, 1023> chunk;
    for (;;) {
        const std::size_t n = file_.read(chunk);
        // A zero-byte read ends the loop; atEnd() tells the end of the file apart from a read
        // error.
        if (n == 0) return file_.atEnd();
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    }
}

bool LockedFileAccess::writeAt(bool append, int64_t offset, std::string_view text) {
    if (file_.isClosed() || file_.flush() != 0) return false;
    file_.resetBuffers();
    if (file_.seek64(append ? 0 : offset, append ? SEEK_END : SEEK_SET) != 0) return false;
    return file_.write(text) == text.size();
}

}  // namespace vantrel::utils
