/*
 * Maps the five well-known account kinds to their SID text and to the single uid, if any, that
 * each names, and tells local file systems from network or FUSE ones. allocateWellKnownSid reads
 * one fixed table by kind. isOnFixedDrive walks up a path until statfs succeeds, then compares the
 * file system's magic number against a list.
 */
#include "platform/well_known_sid.h"

#include <sys/vfs.h>

#include <cerrno>
#include <cstdint>

namespace vantrel::platform {
namespace {

struct Row {
    const char* text;
    std::optional<uid_t> uid;
};

// Indexed by WellKnownSidKind, so the rows must stay in enum order; kRows[2] is kSidUsers, for
// example.
const Row kRows[] = {
    {"S-1-5-32-544", 0}, {"S-1-5-18", 0}, {"S-1-5-32-545", std::nullopt}, {"S-1-3-0", std::nullopt}, {"S-1-5-6", 0},
};

// File systems whose data lives elsewhere (statfs magic numbers).
constexpr uint64_t kRemoteMagics[] = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x73757245,  // Coda
    0x5346414F,  // AFS
    0x01021997,  // 9P
    0x65735546,  // FUSE (sshfs and the like)
    0x00C36400,  // Ceph
};

}  // namespace

int allocateWellKnownSid(int kind, WellKnownSid& out) {
    // The check against the enum's two ends keeps the index inside kRows, and `out` is written
    // only after it passes.
    if (kind < kSidAdministrators || kind > kSidService) return EINVAL;
    out.kind = static_cast<WellKnownSidKind>(kind);
    out.text = kRows[kind].text;
    out.uid = kRows[kind].uid;
    return 0;
}

bool isOnFixedDrive(std::string_view path) {
    if (path.starts_with("\\\\")) return false;
    std::string probe = path.empty() ? std::string(".") : std::string(path);
    struct statfs fs;
    // Only ENOENT walks up. "relative/path" fails, becomes "relative", then "." once no slash is
    // left, and "/a" becomes "/". Any other error counts as not fixed.
    while (::statfs(probe.c_str(), &fs) != 0) {
        if (errno != ENOENT) return false;
        const std::size_t slash = probe.find_last_of('/');
        if (slash == std::string::npos) {
            probe = ".";
        } else if (slash == 0) {
            probe = "/";
        } else {
            probe.resize(slash);
        }
    }
    for (uint64_t magic : kRemoteMagics) {
        if (static_cast<uint64_t>(fs.f_type) == magic) return false;
    }
    return true;
}

}  // namespace vantrel::platform
