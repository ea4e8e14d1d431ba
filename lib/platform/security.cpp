/*
 * Maps privilege names onto Linux capability lists and raises or drops those capabilities in the
 * calling thread's effective set. For each (thread, privilege) it keeps a stack of earlier bits
 * under one mutex, so restorePrivilege can undo the newest change. PrivilegeGuard enables
 * privileges in order and undoes them in reverse; setFileOwner and protectPersistentFile use it to
 * give a descriptor to root. Every system call goes through SecurityCalls, so a fake can be passed
 * in. The file also creates owner-only folders after checking the parent's file system, and reads
 * the revocation setting from the user's config folder.
 */
#include "platform/security.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "platform/internal/trusted_files.h"
#include "utils/mutex.h"
#include "utils/unique_fd.h"

namespace vantrel::platform {
namespace {

// Shared by the take-ownership and restore privileges, so a guard that raises both stacks two
// entries over the same capabilities.
constexpr int kChownCaps[] = {CAP_CHOWN, CAP_FOWNER};
constexpr int kBackupCaps[] = {CAP_DAC_READ_SEARCH};

// The capabilities a privilege stands for; nullopt for a name we do not know.
std::optional<std::span<const int>> privilegeCaps(std::string_view name) {
    if (name == kTakeOwnershipPrivilege || name == kRestorePrivilege) return kChownCaps;
    if (name == kBackupPrivilege) return kBackupCaps;
    // Every process may watch folders; nothing to raise.
    if (name == kChangeNotifyPrivilege) return std::span<const int>();
    return std::nullopt;
}

struct PrivilegeState {
    cell::VMutex mu;  // guards stacks and every capability change; a leaf lock
    // (thread, privilege) -> previous effective bits, newest last; an entry
    // exists only while its stack is not empty.
    std::map<std::pair<PrivilegeToken, std::string>, std::vector<uint32_t>> stacks;
};

// A function-local static is built once, on first use, and never destroyed before exit.
PrivilegeState& privilegeState() {
    static PrivilegeState state;
    return state;
}

// Bit i: capability i of `caps` is effective. nullopt when any is not
// permitted (or cannot be read).
std::optional<uint32_t> readBits(SecurityCalls& calls, std::span<const int> caps) {
    // Bit i stands for caps[i]. With kChownCaps and only CAP_FOWNER effective, the result is 0b10,
    // which is 2.
    uint32_t bits = 0;
    for (std::size_t i = 0; i < caps.size(); ++i) {
        bool permitted = false;
        bool effective = false;
        // One capability missing from the permitted set makes the whole privilege unavailable,
        // even if the others are held.
        if (calls.capability(caps[i], permitted, effective) != 0 || !permitted) return std::nullopt;
        if (effective) bits |= 1u << i;
    }
    return bits;
}

// Writes `bits` back; on failure puts back what was there (`before`).
bool writeBits(SecurityCalls& calls, std::span<const int> caps, uint32_t bits, uint32_t before) {
    for (std::size_t i = 0; i < caps.size(); ++i) {
        if (calls.setCapabilityEffective(caps[i], (bits >> i) & 1u) != 0) {
            // Only positions 0 to i-1 were written, so only they are rolled back; failures during
            // the rollback are ignored.
            for (std::size_t j = 0; j < i; ++j) calls.setCapabilityEffective(caps[j], (before >> j) & 1u);
            return false;
        }
    }
    return true;
}

constexpr long kNfsMagic = 0x6969;
constexpr long kSmbMagic = 0x517B;
constexpr long kCifsMagic = 0xFF534D42;
constexpr long kSmb2Magic = 0xFE534D42;
constexpr long kFuseMagic = 0x65735546;

bool isNetworkFileSystem(long magic) {
    return magic == kNfsMagic || magic == kSmbMagic || magic == kCifsMagic || magic == kSmb2Magic ||
           magic == kFuseMagic;
}

// For example, "a/b" gives "a", "/a" gives "/", "a" gives ".", and "a/b/" gives "a/b".
std::string parentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool enablePrivilege(PrivilegeToken& slot, std::string_view name, bool enable, SecurityCalls& calls) {
    const auto caps = privilegeCaps(name);
    if (!caps) {
        errno = EINVAL;
        return false;
    }
    const PrivilegeToken self = gettid();
    // Capabilities can be changed only for the calling thread.
    if (slot != 0 && slot != self) {
        errno = EINVAL;
        return false;
    }
    PrivilegeState& state = privilegeState();
    std::lock_guard lock(state.mu);
    // The current bits are read first, both to push them for restore and to roll back to them if
    // the write fails.
    const std::optional<uint32_t> before = readBits(calls, *caps);
    if (!before) {
        errno = EPERM;
        return false;
    }
    // With two capabilities this is (1<<2)-1 = 3. The change-notify privilege has an empty span,
    // so wanted is 0, nothing is written, and an entry is still pushed so restore finds it.
    const uint32_t wanted = enable ? (1u << caps->size()) - 1 : 0;
    if (!writeBits(calls, *caps, wanted, *before)) {
        errno = EPERM;
        return false;
    }
    // Pushed only after a successful write, so a failed enable leaves nothing to restore.
    state.stacks[{self, std::string(name)}].push_back(*before);
    slot = self;
    return true;
}

bool restorePrivilege(PrivilegeToken token, std::string_view name, SecurityCalls& calls) {
    const auto caps = privilegeCaps(name);
    // Capabilities are per thread, so only the thread that enabled a privilege can restore it.
    if (!caps || token != gettid()) return false;
    PrivilegeState& state = privilegeState();
    std::lock_guard lock(state.mu);
    const auto it = state.stacks.find({token, std::string(name)});
    if (it == state.stacks.end()) return false;
    const std::optional<uint32_t> now = readBits(calls, *caps);
    // back() is safe because empty stacks are erased. If the write fails, the entry is kept so a
    // later try can still restore it.
    if (!now || !writeBits(calls, *caps, it->second.back(), *now)) return false;
    it->second.pop_back();
    if (it->second.empty()) state.stacks.erase(it);
    return true;
}

PrivilegeGuard::PrivilegeGuard(std::initializer_list<Change> changes, SecurityCalls& calls) : calls_(calls) {
    for (const Change& change : changes) {
        // Every change shares token_, which the first success fills. A failed change is not added
        // to changed_, so the destructor undoes only the changes that succeeded.
        if (!enablePrivilege(token_, change.name, change.enable, calls_)) {
            allSucceeded_ = false;
            break;
        }
        changed_.push_back(change.name);
    }
}

PrivilegeGuard::~PrivilegeGuard() {
    // Newest first: two privileges may share a capability, and only the
    // reverse order gives each one back the state it found.
    for (auto it = changed_.rbegin(); it != changed_.rend(); ++it) restorePrivilege(token_, *it, calls_);
}

int setFileOwner(int fd, SecurityCalls& calls) {
    // Change-notify maps to no capabilities, so it always succeeds.
    const PrivilegeGuard guard(
        {{kTakeOwnershipPrivilege}, {kRestorePrivilege}, {kBackupPrivilege}, {kChangeNotifyPrivilege}}, calls);
    // Returning here runs the guard's destructor, which restores whatever part of the raise had
    // succeeded.
    if (!guard.allSucceeded()) return 1;
    return calls.setOwner(fd, 0, 0);
}

bool protectPersistentFile(int fd, SecurityCalls& calls) {
    // A failed mode step returns before ownership is tried.
    if (calls.setMode(fd, 0600) != 0) return false;
    return setFileOwner(fd, calls) == 0;
}

int createOwnerOnlyDirectory(const std::string& path, SecurityCalls& calls) {
    long magic = 0;
    // The folder does not exist yet, so its parent's file system is checked; a statfs error, such
    // as a missing parent, is passed on as errno.
    int error = calls.fileSystemType(parentOf(path), magic);
    if (error == 0 && isNetworkFileSystem(magic)) error = kErrorNotSupported;
    if (error == 0) error = calls.makeFolder(path, 0700);
    // errno is set to 0 on success too.
    errno = error;
    return error == 0 ? 0 : -1;
}

std::string userConfigHome() {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME or HOME is ignored and the next source is tried.
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config";
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_dir && pw.pw_dir[0] == '/')
        return std::string(pw.pw_dir) + "/.config";
    // An empty result makes readRevocationSetting return false.
    return {};
}

bool readRevocationSetting(uint32_t& value, const std::string& configHome) {
    if (configHome.empty()) return false;
    // The setting file is then read relative to this open folder.
    const utils::UniqueFd dir(open((configHome + "/Vantrel").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    const std::optional<std::string> text = internal::readTrustedFileAt(dir.get(), "internet-settings.conf", 64 * 1024);
    if (!text) return false;
    constexpr std::string_view kName = "CertificateRevocation=";
    std::string_view rest = *text;
    // The first line that starts with the name decides; later lines are never read.
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Strips the CR of CRLF line endings so the number still parses to the end.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with(kName)) continue;
        line.remove_prefix(kName.size());
        uint32_t parsed = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), parsed);
        // "=12" gives 12. "=12x" stops at x, so 0. An empty value or one too large for uint32
        // gives 0. Each of these returns true.
        value = ec == std::errc() && ptr == line.data() + line.size() ? parsed : 0;
        return true;
    }
    return false;
}

}  // namespace vantrel::platform
