#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The server certificates the user accepted: per server and port the
// fingerprint accepted last and the problems accepted with it, kept in the
// user's tvxstore.txt. Lines of the file:
//   <fingerprint> TAB <E><N><T> TAB <key> LF
// the fingerprint 16 hex pairs joined by ":", E N T each "0" or "1" (the
// accepted problems: 4 dates not valid, 2 name does not match, 1 issuer not
// trusted), the key "<server>:<port>". Text is UTF-8.
namespace vantrel::vpnclient::certs {

struct CertStoreEntry {
    // As the check wrote it (upper case), or the file's text unchanged.
    std::string fingerprint;
    // Only the low three bits: 4 E, 2 N, 1 T; 0 accepted as clean.
    int flags = 0;

    bool operator==(const CertStoreEntry&) const = default;
};

// Keys ordered as UTF-16 code units compare, the order the file keeps.
struct Utf16Less {
    bool operator()(const std::string& a, const std::string& b) const;
};

class CertStore {
public:
    // lastError values.
    static constexpr int kNoError = 0;
    static constexpr int kLoadFailed = 1;  // the last load found no file
    static constexpr int kSaveFailed = 2;  // the last save could not write the file
    // The last load found a file it could not read whole (no regular file,
    // a read error, larger than the read limit): its entries are unknown,
    // so it must not be overwritten.
    static constexpr int kReadFailed = 3;

    // A store kept in `path`; instance() uses storePath(). Saves take
    // `path` + ".lock" (flock), waiting at most `lockWait` for another
    // session of the user that holds it.
    explicit CertStore(std::string path, std::chrono::milliseconds lockWait = std::chrono::seconds(10));
    virtual ~CertStore();
    CertStore(const CertStore&) = delete;
    CertStore& operator=(const CertStore&) = delete;

    // The process's store, made on first use, destroyed at exit.
    static CertStore& instance();
    // userDir() + "/tvxstore.txt"; empty when the user has no home.
    static std::string storePath();

    const std::string& path() const { return path_; }

    // Reads the file, replacing every entry; what this object changed since
    // its last save stays on top. False with the entries as they were when
    // there is no file (kLoadFailed: an empty store to the caller) or it
    // cannot be read whole (kReadFailed). Lines that are not entries are
    // skipped; of two lines with the same key the later one wins. UTF-8
    // byte-order marks at the start of a line are no part of it.
    bool load();
    // Lays what this object changed since its last save over the file as it
    // is now (another session of the user may have saved in between) and,
    // when that changes the file's entries or there is no file, writes the
    // result in key order, atomically: under the lock file, the
    // folder made 0700 if missing, the file 0600 replacing the old one whole
    // or not at all. The entries become the result. False (kSaveFailed),
    // the old file kept, when it cannot be locked, read whole or written.
    bool save();

    // Sets the key's entry, replacing any earlier one; `flags` keeps its low
    // three bits. False, changing nothing, for a key with a TAB, CR or LF
    // (the file could not tell it apart from the next field or line) or a
    // fingerprint with one, or a fingerprint that starts with a byte-order
    // mark (which a read drops).
    bool put(const std::string& key, const std::string& fingerprint, int flags);
    // The key has an entry whose fingerprint equals `fingerprint`, ASCII
    // letter case aside.
    bool matches(const std::string& key, std::string_view fingerprint) const;
    // The stored flags; 0 without an entry.
    int flags(const std::string& key) const;
    bool contains(const std::string& key) const;
    void remove(const std::string& key);

    int lastError() const;
    // Why the last load or save failed, as an errno (EWOULDBLOCK: another
    // session kept the store locked; EFBIG: the file is too large to read;
    // EISDIR, EINVAL: no regular file); 0 after a success.
    int lastErrno() const;
    std::map<std::string, CertStoreEntry, Utf16Less> entries() const;

    // The file's text for the entries, as save() writes it.
    std::string serialize() const;
    // Entries from a file's text, replacing every entry; this object's
    // unsaved changes stay on top.
    void parse(std::string_view text);

private:
    using Entries = std::map<std::string, CertStoreEntry, Utf16Less>;
    // Per key the entry put since the last save, or nullopt when removed.
    using Changes = std::map<std::string, std::optional<CertStoreEntry>, Utf16Less>;

    static void apply(const Changes& changes, Entries& entries);
    static std::string serializeEntries(const Entries& entries);
    static Entries parseEntries(std::string_view text);

    const std::string path_;
    const std::chrono::milliseconds lockWait_;
    mutable std::mutex mu_;  // guards entries_, changes_ and lastError_; a leaf lock
    Entries entries_;
    Changes changes_;
    int lastError_ = kNoError;
    int lastErrno_ = 0;
};

}  // namespace vantrel::vpnclient::certs
