/*
 * Takes back a save of persistent.cfg by keeping the file's bytes from before and after it. The
 * caller runs before(), then the save, then after(); only after() arms undo(). undo() puts the old
 * bytes back, or deletes the file, only while the file still equals what after() read. Every
 * failure and every undo ends in forget(), so each recording serves at most once.
 */
#include "vpncmgr/persistent_undo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "crypto/wipe.h"
#include "platform/atomic_file.h"
#include "platform/security.h"
#include "utils/unique_fd.h"
#include "vpncmgr/vpn_config.h"

namespace vantrel::vpncmgr {

namespace {

// Far above any persistent.cfg the programs write.
constexpr std::size_t kMaxFileBytes = 1 << 20;

enum class Read { kBytes, kMissing, kFailed };

Read readBytes(const std::string& path, crypto::SecretBytes& out) {
    out.clear();
    // With O_NOFOLLOW a symbolic link in the file's place makes open fail; only ENOENT counts as a
    // missing file, every other error as a failure.
    const utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? Read::kMissing : Read::kFailed;
    uint8_t chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // A read error or a file over 1 MiB fails; the stack chunk is wiped on each way out.
        if (n < 0 || out.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
            crypto::wipe(chunk, sizeof chunk);
            return Read::kFailed;
        }
        if (n == 0) break;
        out.insert(out.end(), chunk, chunk + n);
    }
    crypto::wipe(chunk, sizeof chunk);
    return Read::kBytes;
}

}  // namespace

bool PersistentUndo::before() {
    // A new recording drops any earlier one, so a failed read leaves nothing to take back.
    forget();
    crypto::SecretBytes bytes;
    const Read read = readBytes(VpnConfig::persistentPath(), bytes);
    if (read == Read::kFailed) return false;
    // A missing file leaves before_ empty, which makes undo() delete the file.
    if (read == Read::kBytes) before_ = std::move(bytes);
    return true;
}

bool PersistentUndo::after() {
    // A missing file after the save is a failure too, and forget() then drops before_ as well.
    armed_ = readBytes(VpnConfig::persistentPath(), after_) == Read::kBytes;
    if (!armed_) forget();
    return armed_;
}

bool PersistentUndo::undo(std::string* why) {
    const auto refuse = [why](const char* text) {
        if (why) *why = text;
        return false;
    };
    if (!armed_) return refuse("no save of this program to take back");
    const std::string path = VpnConfig::persistentPath();
    crypto::SecretBytes now;
    // Any difference, a missing file included, means someone else saved since.
    const bool same = readBytes(path, now) == Read::kBytes && now == after_;
    if (!same) {
        forget();
        return refuse("the file changed since its save");
    }
    bool ok = false;
    if (before_) {
        const std::string_view text(reinterpret_cast<const char*>(before_->data()), before_->size());
        ok = platform::replaceFile(path, text, 0600, [](int fd) { return platform::protectPersistentFile(fd); });
    } else {
        ok = ::unlink(path.c_str()) == 0;
    }
    // errno is taken right after the write or unlink, before forget() runs.
    const int error = errno;
    forget();
    if (!ok) {
        if (why) *why = std::string("cannot write the file: ") + std::strerror(error);
        return false;
    }
    return true;
}

void PersistentUndo::forget() {
    armed_ = false;
    before_.reset();
    after_.clear();
}

}  // namespace vantrel::vpncmgr
