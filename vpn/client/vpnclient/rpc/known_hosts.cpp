#include "client/vpnclient/rpc/known_hosts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "crypto/certificate.h"
#include "crypto/openssl_ptr.h"
#include "platform/atomic_file.h"
#include "platform/root_only_path.h"
#include "platform/security.h"
#include "utils/unique_fd.h"
#include "vpncmgr/config_files.h"

namespace vantrel::vpnclient::rpc {

namespace {

// Larger files are not ours to read whole.
constexpr off_t kMaxFileSize = 1 << 20;
// The published certificate is one PEM block.
constexpr off_t kMaxCertificateSize = 64 * 1024;

bool hasControlOrSeparator(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return text.find(": ") != std::string::npos;
}

// The key, or empty when host or port would not make a line of their own.
std::string makeKey(const std::string& host, const std::string& port) {
    if (host.empty() || port.empty() || hasControlOrSeparator(host) || hasControlOrSeparator(port)) return {};
    return host + ":" + port;
}

// The whole file at `path` (no links followed); nullopt on a read error,
// empty when it does not exist.
std::optional<std::string> readSmallFile(const std::string& path, off_t limit, struct stat* st = nullptr) {
    utils::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return std::string();
        return std::nullopt;
    }
    struct stat own {};
    if (fstat(fd.get(), &own) != 0 || !S_ISREG(own.st_mode) || own.st_size > limit) return std::nullopt;
    if (st) *st = own;
    std::string data;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        if (data.size() > static_cast<std::size_t>(limit)) return std::nullopt;
    }
    return data;
}

struct Line {
    std::string text;               // with its line end
    std::size_t contentLength = 0;  // without trailing CR and LF
};

std::vector<Line> splitLines(const std::string& data) {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find('\n', start);
        end = end == std::string::npos ? data.size() : end + 1;
        Line line{data.substr(start, end - start), 0};
        std::size_t n = line.text.size();
        while (n > 0 && (line.text[n - 1] == '\n' || line.text[n - 1] == '\r')) --n;
        line.contentLength = n;
        lines.push_back(std::move(line));
        start = end;
    }
    return lines;
}

// Whether `line` is an entry of `key`: the key (case ignored) and ": ".
bool isEntryOf(const Line& line, const std::string& key) {
    return line.contentLength >= key.size() + 2 && strncasecmp(line.text.data(), key.data(), key.size()) == 0 &&
           line.text.compare(key.size(), 2, ": ") == 0;
}

// The first line that is an entry of `key`, or lines.size().
std::size_t firstEntryOf(const std::vector<Line>& lines, const std::string& key) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (isEntryOf(lines[i], key)) return i;
    }
    return lines.size();
}

// `data` ending in a line end, so that a line appended after it is a line
// of its own: a last line that ends in a lone CR gets its LF (the CR LF a
// reader strips), one without any end gets CR LF.
void endLastLine(std::string& data) {
    if (data.empty() || data.back() == '\n') return;
    data += data.back() == '\r' ? "\n" : "\r\n";
}

std::string fingerprintOf(X509* certificate) {
    if (!certificate || X509_up_ref(certificate) != 1) return {};
    crypto::Certificate cert;
    cert.reset(certificate);
    std::string fp;
    cert.fingerprint(fp);
    return fp;
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// Makes each missing level of `folder`, from the top, the user's alone;
// levels that exist are left as they are.
bool makeFolders(const std::string& folder) {
    if (folder.empty()) return true;
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string level = folder.substr(0, slash);
        if (mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    struct stat st {};
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Readers need no lock (the file is replaced whole); writers take
// `path`.lock, or one would undo the other's entry. 0, 604 or 703.
int lockWriters(const std::string& path, std::chrono::milliseconds wait, utils::UniqueFd& lock) {
    lock.reset(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return kKnownHostsRefused;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return kKnownHostsRefused;
        if (std::chrono::steady_clock::now() >= until) return kKnownHostsLocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return kKnownHostsOk;
}

// The key of an entry line: the text before its first ": "; empty for a
// line that is none.
std::string entryKey(const Line& line) {
    const std::size_t separator = line.text.find(": ");
    if (separator == std::string::npos || separator == 0 || separator + 2 > line.contentLength) return {};
    return line.text.substr(0, separator);
}

}  // namespace

KnownHostsStore::KnownHostsStore(std::string path, std::chrono::milliseconds lockWait, std::string formerPath)
    : path_(std::move(path)), lockWait_(lockWait), formerPath_(std::move(formerPath)) {}

std::string KnownHostsStore::defaultPath() {
    const std::string home = platform::userConfigHome();
    return home.empty() ? std::string() : home + "/Vantrel/Admin/known_hosts.cfg";
}

std::string KnownHostsStore::formerDefaultPath() {
    std::string folder;
    if (!vpncmgr::userDir(folder)) return {};
    return folder + "/known_hosts.cfg";
}

void KnownHostsStore::takeOverFormerFile() const {
    struct stat st {};
    if (formerPath_.empty() || formerPath_ == path_ || lstat(formerPath_.c_str(), &st) != 0) return;
    if (!makeFolders(folderOf(path_))) return;
    utils::UniqueFd lock;
    if (lockWriters(path_, lockWait_, lock) != kKnownHostsOk) return;
    const auto former = readSmallFile(formerPath_, kMaxFileSize);
    auto data = readSmallFile(path_, kMaxFileSize);
    // Another program took it over meanwhile, or a file is unreadable: it
    // is tried again at the next access.
    if (!former || !data) return;
    const auto own = splitLines(*data);
    std::string added;
    for (const Line& line : splitLines(*former)) {
        const std::string key = entryKey(line);
        if (!key.empty() && firstEntryOf(own, key) != own.size()) continue;
        added += line.text;
    }
    if (!added.empty()) {
        endLastLine(*data);
        endLastLine(added);
        if (!platform::replaceFile(path_, *data + added, 0600)) return;
    }
    unlink(formerPath_.c_str());
    unlink((formerPath_ + ".lock").c_str());
}

int KnownHostsStore::get(const std::string& host, const std::string& port, std::string& value) const {
    value.clear();
    const std::string key = makeKey(host, port);
    if (key.empty() || path_.empty()) return kKnownHostsRefused;
    takeOverFormerFile();
    const auto data = readSmallFile(path_, kMaxFileSize);
    if (!data) return kKnownHostsRefused;
    const auto lines = splitLines(*data);
    const std::size_t found = firstEntryOf(lines, key);
    if (found == lines.size()) return kKnownHostsOk;
    const Line& line = lines[found];
    value = line.text.substr(key.size() + 2, line.contentLength - key.size() - 2);
    return value.empty() ? kKnownHostsRefused : kKnownHostsOk;
}

int KnownHostsStore::put(const std::string& host, const std::string& port, const std::string& value) {
    const std::string key = makeKey(host, port);
    if (key.empty() || path_.empty() || value.empty() || hasControlOrSeparator(value)) return kKnownHostsRefused;
    takeOverFormerFile();
    if (!makeFolders(folderOf(path_))) return kKnownHostsRefused;
    utils::UniqueFd lock;
    if (const int code = lockWriters(path_, lockWait_, lock); code != kKnownHostsOk) return code;
    auto data = readSmallFile(path_, kMaxFileSize);
    if (!data) return kKnownHostsRefused;
    const auto lines = splitLines(*data);
    const std::size_t found = firstEntryOf(lines, key);
    std::string out;
    if (found == lines.size()) {
        out = *data;
        endLastLine(out);
        out += key + ": " + value + "\r\n";
    } else {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const Line& line = lines[i];
            if (i != found) {
                out += line.text;
                continue;
            }
            // The key as the line spells it, the new value, the line's own end.
            out += line.text.substr(0, key.size() + 2) + value + line.text.substr(line.contentLength);
        }
    }
    // The same value again: the file stays as it is.
    if (out == *data) return kKnownHostsOk;
    return platform::replaceFile(path_, out, 0600) ? kKnownHostsOk : kKnownHostsRefused;
}

int checkKnownHost(KnownHostsStore& store, X509* certificate, const std::string& host, const std::string& port,
                   const std::string& address, const HostConfirmation& confirm, std::string& fingerprint) {
    const std::string fp = fingerprintOf(certificate);
    if (fp.empty()) return kKnownHostsRefused;
    std::string stored;
    if (const int code = store.get(host, port, stored); code != kKnownHostsOk) return code;
    if (stored == fp) {
        fingerprint = fp;
        return kKnownHostsOk;
    }
    HostQuestion question;
    question.host = host;
    question.address = address;
    question.port = port;
    question.fingerprint = fp;
    question.changed = !stored.empty();
    question.shownName = host == address || address.empty() ? host : host + " (" + address + ")";
    question.product = port == "44333" ? "Vantrel Gatemark Firewall" : port == "44337" ? "Vantrel Postwarden" : port;
    if (!confirm || !confirm(question)) return kKnownHostsRefused;
    fingerprint = fp;
    store.put(host, port, fp);
    if (!address.empty()) store.put(address, port, fp);
    return kKnownHostsOk;
}

bool isLocalService(const std::string& host, const std::string& address) {
    if (strcasecmp(host.c_str(), "localhost") == 0) return true;
    in_addr a{};
    return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::string defaultServiceCertPath() {
    std::string root;
    if (const char* r = std::getenv("VANTREL_ROOT"); r && *r) root = r;
    return root + "/var/lib/vantrel/service-cert.pem";
}

bool matchesPublishedCertificate(X509* certificate, const std::string& path, std::string& why) {
    struct stat st {};
    const auto data = readSmallFile(path, kMaxCertificateSize, &st);
    if (!data || data->empty()) {
        why = "the service's published certificate " + path + " cannot be read";
        return false;
    }
    if (st.st_uid != 0 || (st.st_mode & 022) != 0 || (st.st_mode & 0004) == 0) {
        why = "the service's published certificate " + path + " is not root's and world-readable only";
        return false;
    }
    // A folder on the way that a user could change would let him plant it.
    if (std::string way; !platform::onlyRootCanChange(path, way)) {
        why = "the service's published certificate " + path + " is not root's alone: " + way;
        return false;
    }
    crypto::BioPtr bio(BIO_new_mem_buf(data->data(), static_cast<int>(data->size())));
    crypto::X509Ptr published(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!published) {
        why = "the service's published certificate " + path + " holds no certificate";
        return false;
    }
    if (!certificate || X509_cmp(published.get(), certificate) != 0) {
        why = "the service's certificate differs from its published copy " + path;
        return false;
    }
    return true;
}

}  // namespace vantrel::vpnclient::rpc
