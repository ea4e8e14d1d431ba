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

std::string fingerprintOf(X509* certificate) {
    if (!certificate || X509_up_ref(certificate) != 1) return {};
    crypto::Certificate cert;
    cert.reset(certificate);
    std::string fp;
    cert.fingerprint(fp);
    return fp;
}

}  // namespace

KnownHostsStore::KnownHostsStore(std::string path, std::chrono::milliseconds lockWait)
    : path_(std::move(path)), lockWait_(lockWait) {}

std::string KnownHostsStore::defaultPath() {
    std::string folder;
    if (!vpncmgr::userDir(folder)) return {};
    return folder + "/known_hosts.cfg";
}

int KnownHostsStore::get(const std::string& host, const std::string& port, std::string& value) const {
    value.clear();
    const std::string key = makeKey(host, port);
    if (key.empty() || path_.empty()) return kKnownHostsRefused;
    const auto data = readSmallFile(path_, kMaxFileSize);
    if (!data) return kKnownHostsRefused;
    const Line* found = nullptr;
    const auto lines = splitLines(*data);
    for (const auto& line : lines) {
        if (isEntryOf(line, key)) found = &line;
    }
    if (!found) return kKnownHostsOk;
    value = found->text.substr(key.size() + 2, found->contentLength - key.size() - 2);
    return value.empty() ? kKnownHostsRefused : kKnownHostsOk;
}

int KnownHostsStore::put(const std::string& host, const std::string& port, const std::string& value) {
    const std::string key = makeKey(host, port);
    if (key.empty() || path_.empty() || value.empty() || hasControlOrSeparator(value)) return kKnownHostsRefused;
    const std::size_t slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string folder = path_.substr(0, slash);
        std::string userFolder;
        if (vpncmgr::userDir(userFolder) && userFolder == folder) {
            vpncmgr::makeUserDir();
        } else if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return kKnownHostsRefused;
        }
    }
    // Readers need no lock (the file is replaced whole); writers do, or one
    // would undo the other's entry.
    utils::UniqueFd lock(open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return kKnownHostsRefused;
    const auto until = std::chrono::steady_clock::now() + lockWait_;
    while (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return kKnownHostsRefused;
        if (std::chrono::steady_clock::now() >= until) return kKnownHostsLocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto data = readSmallFile(path_, kMaxFileSize);
    if (!data) return kKnownHostsRefused;
    auto lines = splitLines(*data);
    std::size_t last = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (isEntryOf(lines[i], key)) last = i;
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == last) {
            const Line& line = lines[i];
            out += line.text.substr(0, key.size() + 2) + value + line.text.substr(line.contentLength);
            if (line.contentLength == line.text.size()) out += "\r\n";
        } else if (!isEntryOf(lines[i], key)) {
            out += lines[i].text;
            // A last line without its end must not run into an appended one.
            if (i + 1 == lines.size() && lines[i].contentLength == lines[i].text.size() && last == lines.size()) {
                out += "\r\n";
            }
        }
    }
    if (last == lines.size()) out += key + ": " + value + "\r\n";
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
