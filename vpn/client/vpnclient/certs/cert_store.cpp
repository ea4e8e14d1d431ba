#include "client/vpnclient/certs/cert_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/atomic_file.h"
#include "utils/unique_fd.h"
#include "vpncmgr/config_files.h"

namespace vantrel::vpnclient::certs {

namespace {

constexpr const char* kStoreFileName = "tvxstore.txt";
// A store of thousands of servers stays far below this; a larger file is
// not read into memory.
constexpr std::size_t kMaxStoreBytes = 16 * 1024 * 1024;
constexpr std::size_t kFingerprintPairs = 16;
// 16 pairs and 15 colons, TAB, three digits, TAB.
constexpr std::size_t kEntryPatternLength = kFingerprintPairs * 3 - 1 + 1 + 3 + 1;
// An editor puts one in front of a file; joined files carry it at the start
// of a later line. It is no part of any line: kept in a fingerprint, it
// would match nothing, and a save writing that line first would lose it.
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// UTF-16 code units of UTF-8 text. A byte that starts no valid sequence
// becomes 0xDC00 + byte (an unpaired low surrogate), so distinct keys never
// compare equal.
std::vector<char16_t> utf16Units(const std::string& text) {
    std::vector<char16_t> units;
    units.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        std::size_t length = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (lead < 0x80) {
            length = 1, cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, cp = lead & 0x1F, min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, cp = lead & 0x0F, min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, cp = lead & 0x07, min = 0x10000;
        }
        bool valid = length > 0 && i + length <= size;
        for (std::size_t k = 1; valid && k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (bytes[i + k] & 0x3F);
        }
        if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
        if (!valid) {
            units.push_back(static_cast<char16_t>(0xDC00 + lead));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(cp));
        }
        i += length;
    }
    return units;
}

// "[0-9,A-F,a-f]": the comma stands for itself.
bool isPatternHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || c == ',';
}
bool isPatternDigit(char c) { return c == '0' || c == '1' || c == ','; }

bool patternAt(std::string_view line, std::size_t at) {
    if (line.size() - at < kEntryPatternLength) return false;
    std::size_t i = at;
    for (std::size_t pair = 0; pair < kFingerprintPairs; ++pair) {
        if (!isPatternHex(line[i]) || !isPatternHex(line[i + 1])) return false;
        i += 2;
        if (pair + 1 < kFingerprintPairs && line[i++] != ':') return false;
    }
    if (line[i++] != '\t') return false;
    for (int digit = 0; digit < 3; ++digit) {
        if (!isPatternDigit(line[i++])) return false;
    }
    return line[i] == '\t';
}

// An entry's fingerprint, digits and TAB found anywhere in the line.
bool hasEntryPattern(std::string_view line) {
    for (std::size_t at = 0; at + kEntryPatternLength <= line.size(); ++at) {
        if (patternAt(line, at)) return true;
    }
    return false;
}

bool hasFieldBreak(std::string_view text) { return text.find_first_of("\t\r\n") != std::string_view::npos; }

// Byte-order marks at the start of a line (also several) removed.
std::string_view withoutByteOrderMarks(std::string_view line) {
    while (line.starts_with(kUtf8ByteOrderMark)) line.remove_prefix(kUtf8ByteOrderMark.size());
    return line;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

enum class ReadResult { kRead, kMissing, kFailed };

// The whole file into `text`; on failure `why` is the errno (EISDIR or
// EINVAL for what is no regular file, EFBIG above the read limit).
ReadResult readStoreFile(const std::string& path, std::string& text, int& why) {
    // Non-blocking: a FIFO put in the file's place must not hang the program.
    const utils::UniqueFd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        why = path.empty() ? ENOENT : errno;
        return why == ENOENT ? ReadResult::kMissing : ReadResult::kFailed;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        why = errno;
        return ReadResult::kFailed;
    }
    if (!S_ISREG(info.st_mode)) {
        why = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        return ReadResult::kFailed;
    }
    text.clear();
    for (;;) {
        char buffer[8192];
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            why = errno;
            return ReadResult::kFailed;
        }
        if (got == 0) return ReadResult::kRead;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > kMaxStoreBytes) {
            why = EFBIG;
            return ReadResult::kFailed;
        }
    }
}

}  // namespace

bool Utf16Less::operator()(const std::string& a, const std::string& b) const {
    const std::vector<char16_t> ua = utf16Units(a);
    const std::vector<char16_t> ub = utf16Units(b);
    return ua < ub;
}

CertStore::CertStore(std::string path, std::chrono::milliseconds lockWait)
    : path_(std::move(path)), lockWait_(lockWait) {}

CertStore::~CertStore() = default;

CertStore& CertStore::instance() {
    static CertStore store(storePath());
    return store;
}

std::string CertStore::storePath() {
    std::string folder;
    if (!vpncmgr::userDir(folder)) return {};
    return folder + "/" + kStoreFileName;
}

bool CertStore::load() {
    std::string text;
    int why = 0;
    const ReadResult read = readStoreFile(path_, text, why);
    if (read != ReadResult::kRead) {
        std::lock_guard lock(mu_);
        lastError_ = read == ReadResult::kMissing ? kLoadFailed : kReadFailed;
        lastErrno_ = why;
        return false;
    }
    parse(text);
    std::lock_guard lock(mu_);
    lastError_ = kNoError;
    lastErrno_ = 0;
    return true;
}

bool CertStore::save() {
    // The user's own folder is made 0700 when missing; a path given by a
    // caller must have its folder already.
    int why = ENOENT;
    bool ok = !path_.empty();
    if (ok && path_ == storePath()) {
        ok = vpncmgr::makeUserDir();
        if (!ok) why = errno;
    }
    utils::UniqueFd saveLock;
    // Another session of the user may save at the same time.
    if (ok && !platform::lockWriters(path_, lockWait_, saveLock)) {
        ok = false;
        why = errno;
    }
    // The file as it is now: another session may have saved since our load.
    std::string text;
    const ReadResult read = ok ? readStoreFile(path_, text, why) : ReadResult::kFailed;
    ok = read != ReadResult::kFailed;
    const Entries onFile = parseEntries(text);
    Entries merged = onFile;
    Changes saved;
    if (ok) {
        std::lock_guard lock(mu_);
        saved = changes_;
        apply(saved, merged);
    }
    // Only a change is written: an unchanged file keeps its bytes (lines
    // that are no entries, CRLF line ends) and its time stamp.
    if (ok && (read == ReadResult::kMissing || merged != onFile)) {
        ok = platform::replaceFile(path_, serializeEntries(merged), 0600);
        if (!ok) why = errno;
    }
    std::lock_guard lock(mu_);
    lastError_ = ok ? kNoError : kSaveFailed;
    lastErrno_ = ok ? 0 : why;
    if (ok) {
        // Changes made while the file was written stay pending.
        for (const auto& [key, change] : saved) {
            const auto it = changes_.find(key);
            if (it != changes_.end() && it->second == change) changes_.erase(it);
        }
        entries_ = std::move(merged);
        apply(changes_, entries_);
    }
    return ok;
}

void CertStore::apply(const Changes& changes, Entries& entries) {
    for (const auto& [key, change] : changes) {
        if (change) {
            entries[key] = *change;
        } else {
            entries.erase(key);
        }
    }
}

bool CertStore::put(const std::string& key, const std::string& fingerprint, int flags) {
    // A leading mark would be gone when the line is read back.
    if (hasFieldBreak(key) || hasFieldBreak(fingerprint) || withoutByteOrderMarks(fingerprint) != fingerprint) {
        return false;
    }
    std::lock_guard lock(mu_);
    entries_[key] = CertStoreEntry{fingerprint, flags & 7};
    changes_[key] = entries_[key];
    return true;
}

bool CertStore::matches(const std::string& key, std::string_view fingerprint) const {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    const std::string& stored = it->second.fingerprint;
    if (stored.size() != fingerprint.size()) return false;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (asciiLower(stored[i]) != asciiLower(fingerprint[i])) return false;
    }
    return true;
}

int CertStore::flags(const std::string& key) const {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second.flags;
}

bool CertStore::contains(const std::string& key) const {
    std::lock_guard lock(mu_);
    return entries_.contains(key);
}

void CertStore::remove(const std::string& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
    changes_[key] = std::nullopt;
}

int CertStore::lastError() const {
    std::lock_guard lock(mu_);
    return lastError_;
}

int CertStore::lastErrno() const {
    std::lock_guard lock(mu_);
    return lastErrno_;
}

std::map<std::string, CertStoreEntry, Utf16Less> CertStore::entries() const {
    std::lock_guard lock(mu_);
    return entries_;
}

std::string CertStore::serialize() const {
    std::lock_guard lock(mu_);
    return serializeEntries(entries_);
}

void CertStore::parse(std::string_view text) {
    Entries parsed = parseEntries(text);
    std::lock_guard lock(mu_);
    entries_ = std::move(parsed);
    apply(changes_, entries_);
}

std::string CertStore::serializeEntries(const Entries& entries) {
    std::string text;
    for (const auto& [key, entry] : entries) {
        text += entry.fingerprint;
        text += '\t';
        text += (entry.flags & 4) ? '1' : '0';
        text += (entry.flags & 2) ? '1' : '0';
        text += (entry.flags & 1) ? '1' : '0';
        text += '\t';
        text += key;
        text += '\n';
    }
    return text;
}

CertStore::Entries CertStore::parseEntries(std::string_view text) {
    Entries entries;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = withoutByteOrderMarks(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!hasEntryPattern(line)) continue;
        const std::size_t tab1 = line.find('\t');
        const std::size_t tab2 = line.find('\t', tab1 + 1);
        const std::string_view fingerprint = line.substr(0, tab1);
        const std::string_view digits = line.substr(tab1 + 1, tab2 - tab1 - 1);
        const std::string_view key = line.substr(tab2 + 1, line.find('\t', tab2 + 1) - tab2 - 1);
        // Text in front of the fingerprint can leave the digits' field short.
        if (digits.size() < 3) continue;
        // A CR inside the line: put() would refuse it as well.
        if (hasFieldBreak(key) || hasFieldBreak(fingerprint)) continue;
        const int flags = (digits[0] == '1' ? 4 : 0) | (digits[1] == '1' ? 2 : 0) | (digits[2] == '1' ? 1 : 0);
        entries[std::string(key)] = CertStoreEntry{std::string(fingerprint), flags};
    }
    return entries;
}

}  // namespace vantrel::vpnclient::certs
