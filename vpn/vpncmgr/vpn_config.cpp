/*
 * Loads and compares the VPN configuration model. It finds the folder of persistent.cfg, either
 * from a registry value or from the running program's own folder, and reads the file, optionally
 * refusing it unless root alone can change it. It also turns port numbers to and from text, with a
 * default for anything out of range. The registry source and the root-only switch are process-wide
 * atomics that the static folder functions consult on every call. A failed or refused read wipes
 * the buffer and records a kConfigMissing error on the model.
 */
#include "vpncmgr/vpn_config.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "crypto/wipe.h"
#include "platform/registry.h"
#include "platform/root_only_path.h"
#include "utils/unique_fd.h"
#include "vpncmgr/encrypter.h"
#include "vpncmgr/service_log.h"

namespace vantrel::vpncmgr {
namespace {

// The registry value that names persistent.cfg's folder, read with at most kMaxFolderBytes bytes.
constexpr char kRegistryKey[] = "SOFTWARE\\Vantrel\\tvxgui";
constexpr char kRegistryValue[] = "persistentConfigDir";
constexpr std::size_t kMaxFolderBytes = 4096;
constexpr char kPersistentName[] = "persistent.cfg";
// Far more than any persistent.cfg; a bigger file is not ours.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// Null means machineRegistry(); setRegistry swaps the source for every later lookup.
std::atomic<platform::Registry*> gRegistry{nullptr};
// When set, readConfigFile applies the ownership and permission checks before reading.
std::atomic<bool> gRootOwnedOnly{false};

// The folder of the running program; empty when unknown.
std::string programFolder() {
    char path[PATH_MAX];
    // readlink writes no terminator, so n alone gives the length. For example, "/usr/bin/tvx"
    // gives "/usr/bin", and "/tvx" gives "/".
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    const std::string file(path, static_cast<std::size_t>(n));
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : file.substr(0, slash);
}

// Why `st` (of `what`) may not be trusted by a root process; empty when it may.
std::string distrust(const struct stat& st, const std::string& what) {
    if (st.st_uid != 0) return what + " is not owned by root";
    // Both checks must pass: the owner's uid is 0, and neither the group nor others have the write
    // bit.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return what + " is writable by group or others";
    return {};
}

// The same for persistent.cfg's folder `folder` (`st`, as opened), and for
// every folder above it: whoever may change one of them can put another
// folder in its place.
std::string folderDistrust(const std::string& folder, const struct stat& st, const std::string& what) {
    if (std::string why = distrust(st, what); !why.empty()) return why;
    // The folder's own mode bits are checked first; then onlyRootCanChange decides whether anyone
    // but root could change the folders above it.
    if (std::string why; !platform::onlyRootCanChange(folder, why)) return what + " is not root's alone: " + why;
    return {};
}

bool readAll(int fd, std::string& out) {
    out.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried, not treated as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        // A file bigger than kMaxConfigBytes (1048576 bytes) fails the read. `out` may then hold a
        // partial read, which readPersistentText wipes.
        if (out.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) return false;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Reads `path`: without `rootOwned` plainly; with it only when the file and
// its folder are owned by root, not writable by group or others, the
// folders above are root's alone, and the file is no link. `why` is set
// when it was refused (not when missing).
bool readConfigFile(const std::string& path, bool rootOwned, std::string& content, std::string& why) {
    if (!rootOwned) {
        utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        return fd && readAll(fd.get(), content);
    }
    const std::size_t slash = path.rfind('/');
    // For example, "/etc/vt/persistent.cfg" splits into "/etc/vt" and "persistent.cfg", and
    // "/persistent.cfg" gives the folder "/".
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    utils::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    struct stat st;
    if (::fstat(dir.get(), &st) != 0) return false;
    if (why = folderDistrust(folder, st, "its folder"); !why.empty()) return false;
    // Opening by name relative to the folder descriptor that was just checked ties the file to
    // that same folder, even if the path is renamed meanwhile. O_NOFOLLOW makes a final symbolic
    // link fail with ELOOP, and O_NONBLOCK keeps a FIFO from blocking the open until S_ISREG
    // rejects it.
    utils::UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Other open errors, a missing file among them, leave `why` empty.
    if (!fd) {
        if (errno == ELOOP) why = "it is a symbolic link";
        return false;
    }
    if (::fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        return false;
    }
    if (why = distrust(st, "the file"); !why.empty()) return false;
    return readAll(fd.get(), content);
}

}  // namespace

// --- connections ------------------------------------------------------------------

VpnConfig::Connection::~Connection() { crypto::wipe(password); }

bool VpnConfig::Connection::sameFields(const Connection& other) const {
    // Ports are compared by their text, so any two out-of-range values, and an out-of-range value
    // against kDefaultVpnPort, count as equal. The password sizes are compared first, so
    // CRYPTO_memcmp reads the same length from both passwords; it compares the bytes in constant
    // time.
    return description == other.description && server == other.server && portText(port) == portText(other.port) &&
           username == other.username && password.size() == other.password.size() &&
           CRYPTO_memcmp(password.data(), other.password.data(), password.size()) == 0;
}

bool VpnConfig::PersistentConn::sameFields(const Connection& other) const {
    // The cast is valid only because equalConnections has already checked that both objects have
    // the same dynamic type.
    const auto& o = static_cast<const PersistentConn&>(other);
    return Connection::sameFields(other) && fingerprint == o.fingerprint && active == o.active;
}

bool VpnConfig::UserConn::sameFields(const Connection& other) const {
    const auto& o = static_cast<const UserConn&>(other);
    return Connection::sameFields(other) && savePassword == o.savePassword && persistent == o.persistent;
}

bool VpnConfig::equalConnections(const Connection& a, const Connection& b) {
    // Connections of different types are never equal, even when their shared fields match.
    return typeid(a) == typeid(b) && a.sameFields(b);
}

// --- the model ------------------------------------------------------------------------

VpnConfig& VpnConfig::instance() {
    static VpnConfig config;
    return config;
}

VpnConfig::VpnConfig()
    : settings_((Encrypter::instance(), std::make_unique<ApplicationSettings>())),
      persistent_(std::make_unique<PersistentConn>()) {}

VpnConfig::~VpnConfig() {
    // Releases the user connections, then the persistent connection, then the settings, in that
    // order whatever order the members are declared in. Each Connection's destructor wipes its
    // password.
    userFile_.conns.clear();
    userConns_.clear();
    persistent_.reset();
    settings_.reset();
}

void VpnConfig::setPersistentConn(std::unique_ptr<PersistentConn> connection) {
    // A null argument is ignored, so these setters never leave the pointer null.
    if (connection) persistent_ = std::move(connection);
}

void VpnConfig::setApplicationSettings(std::unique_ptr<ApplicationSettings> settings) {
    if (settings) settings_ = std::move(settings);
}

void VpnConfig::setError(ConfigLoadError code, std::string text) {
    errorCode_ = code;
    errorText_ = std::move(text);
}

// --- folders ---------------------------------------------------------------------------

void VpnConfig::setRegistry(platform::Registry* registry) { gRegistry.store(registry); }

void VpnConfig::setRootOwnedOnly(bool on) { gRootOwnedOnly.store(on); }

bool VpnConfig::rootOwnedOnly() { return gRootOwnedOnly.load(); }

platform::Registry& VpnConfig::registry() {
    platform::Registry* registry = gRegistry.load();
    return registry ? *registry : platform::machineRegistry();
}

std::optional<std::string> VpnConfig::namedConfigDir() {
    std::optional<std::string> value = registry().readString(kRegistryKey, kRegistryValue, kMaxFolderBytes);
    // A stored terminator ends the text.
    if (value) *value = value->substr(0, value->find('\0'));
    return value;
}

bool VpnConfig::configDir(std::string& folder) {
    if (std::optional<std::string> named = namedConfigDir()) {
        folder = std::move(*named);
        return true;
    }
    // Used only when the registry has no value; fails when the program's own path cannot be read.
    folder = programFolder();
    return !folder.empty();
}

std::string VpnConfig::persistentPath() {
    std::string folder;
    // The result of configDir is not checked: with no folder known, the path becomes
    // "/persistent.cfg".
    configDir(folder);
    return folder + "/" + kPersistentName;
}

std::string VpnConfig::persistentFolderDistrust() {
    const std::string path = persistentPath();
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    utils::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    // A folder that cannot be opened or examined gives an empty result, the same result as a
    // trusted folder.
    if (!dir || ::fstat(dir.get(), &st) != 0) return {};
    return folderDistrust(folder, st, "its folder " + folder);
}

bool VpnConfig::readPersistentText(std::string& content, std::string* refusal) {
    const std::string path = persistentPath();
    std::string why;
    if (readConfigFile(path, rootOwnedOnly(), content, why)) return true;
    // Content from a partial or refused read is wiped before returning.
    crypto::wipe(content);
    // A non-empty `why` means the file was refused, and that is logged. An empty one, which covers
    // a missing file and any plain read failure, is recorded as "does not exist".
    if (!why.empty()) {
        const std::string text = "Persistent configuration '" + path + "' ignored: " + why + ".";
        logError("VpnConfig", "%s", text.c_str());
        setError(kConfigMissing, text);
    } else {
        setError(kConfigMissing, "File '" + path + "' does not exist.");
    }
    if (refusal) *refusal = why;
    return false;
}

// --- ports -------------------------------------------------------------------------------

std::string VpnConfig::portText(int32_t port) {
    // For example, 443 gives "443", while 0, -5 and 70000 all give the text of kDefaultVpnPort.
    return std::to_string(port >= 1 && port <= 65535 ? port : kDefaultVpnPort);
}

int32_t VpnConfig::readPort(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long value = 0;
    // Parsing stops at the first non-digit, so "  +443x" gives 443.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Anything this large is out of range already; stop before it overflows.
        if (value > 65535) return kDefaultVpnPort;
    }
    // A minus sign gives the default even for "-0", as do no digits at all and 0.
    if (negative || value < 1) return kDefaultVpnPort;
    return static_cast<int32_t>(value);
}

}  // namespace vantrel::vpncmgr
