#include "log/ls_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "log/log.h"
#include "log/log_man.h"
#include "utils/charset.h"

namespace vantrel::log {
namespace {

constexpr uint64_t kLowSpace = 10'000'000;       // bytes
constexpr uint64_t kDiskCheckPeriodMs = 120'000;
constexpr std::size_t kRebuildChunk = 262'144;
constexpr const char* kNoSpaceText = "There is no free space on the disk.";
constexpr mode_t kFileMode = 0640;
constexpr mode_t kFolderMode = 0750;

// Opens `name` for reading and writing, created with kFileMode; emptied
// unless `append`.
std::FILE* openForWriting(const std::string& name, bool append) {
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int fd = ::open(name.c_str(), flags, kFileMode);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, append ? "ab+" : "wb+");
    if (!f) ::close(fd);
    return f;
}

std::FILE* openForReading(const std::string& name) { return std::fopen(name.c_str(), "rbe"); }

uint64_t fileLength(std::FILE* f) {
    struct stat st{};
    if (!f || ::fstat(::fileno(f), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// pread until `size` bytes or the end of the file; the bytes read.
std::size_t readAt(std::FILE* f, char* buf, std::size_t size, uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(::fileno(f), buf + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void appendEntry(std::string& out, uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    out.append(bytes, 8);
}

uint64_t entryValue(const char* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
    return value;
}

}  // namespace

LSFile::LSFile(const LogTarget& target, Log& owner) : LogStream(target, owner) {
    MutexRWGuard guard(this, MutexRWGuard::kBoth);
    if (url_.isValid() && url_.isLocalFile() && !url_.getFileName().empty()) {
        computeNames();
        if ((flags_ & kCreateFolders) && !createFolders()) {
            enabled_ = false;
            return;
        }
    }
    lineEnding_ = flags_ & kLineEnding;
    datePrefix_ = flags_ & kDatePrefix;
    idPrefix_ = flags_ & kIdPrefix;
    noDateOnBracket_ = flags_ & kNoDateOnBracket;
    append_ = flags_ & kAppend;
    reopen();
}

LSFile::~LSFile() = default;

void LSFile::computeNames() {
    std::string path = url_.getPath();
    if (!path.empty()) path.erase(0, 1);  // the "/" after "file://"
    if (path.empty() || path[0] != '/') path = owner_.manager().getLogDirectory() + path;
    path_ = path;
    fileName_ = path;
    if (url_.getFileName().find('.') == std::string::npos) fileName_ += ".log";
    indexName_ = fileName_ + ".idx";
    // The folder holding the file; the working directory for a bare name.
    const std::string dir = utils::pathDirectory(path_);
    folder_ = dir == path_ ? (path_.size() > 1 && path_[0] == '/' ? "/" : ".") : dir;
}

bool LSFile::createFolders() const {
    if (path_.empty() || path_.back() == '/') return false;
    for (std::size_t i = path_.find('/', 1); i != std::string::npos; i = path_.find('/', i + 1)) {
        ::mkdir(path_.substr(0, i).c_str(), kFolderMode);  // existing folders are fine
    }
    const std::size_t last = path_.rfind('/');
    if (last == std::string::npos) return true;
    struct stat st{};
    const std::string parent = last == 0 ? "/" : path_.substr(0, last);
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool LSFile::allOpen() const { return logRead_ && indexRead_ && logWrite_ && indexWrite_; }

void LSFile::closeAll() {
    logRead_.reset();
    indexRead_.reset();
    logWrite_.reset();
    indexWrite_.reset();
}

std::string LSFile::getFileName() { return underConfig(fileName_); }

uint64_t LSFile::getLineCount() { return underConfig(lineCount_); }

void LSFile::reopen() {
    MutexRWGuard guard(this, MutexRWGuard::kBoth);
    closeAll();
    if (url_.isValid() && url_.isLocalFile() && !url_.getFileName().empty()) computeNames();
    lineCount_ = 0;
    size_ = logLength_ = 0;
    if (fileName_.empty()) {
        enabled_ = false;
        return;
    }
    logWrite_.reset(openForWriting(fileName_, append_));
    if (!logWrite_) {
        enabled_ = false;
        return;
    }
    indexWrite_.reset(openForWriting(indexName_, append_));
    if (!indexWrite_) enabled_ = false;
    logRead_.reset(openForReading(fileName_));
    indexRead_.reset(openForReading(indexName_));

    logLength_ = fileLength(logWrite_.get());
    const uint64_t indexLength = fileLength(indexWrite_.get());
    if (indexWrite_) {
        char first[8];
        if (indexLength != 0) {
            // A torn last entry would shift every later one: rebuild that too.
            if (indexLength % 8 != 0 || readAt(indexWrite_.get(), first, 8, 0) != 8 || entryValue(first) != 1) {
                rebuildIndex();
            }
        } else if (logLength_ != 0) {
            rebuildIndex();
        }
    }
    lineCount_ = fileLength(indexWrite_.get()) / 8;
    size_ = logLength_;
    if (allOpen()) enabled_ = true;
}

void LSFile::rebuildIndex() {
    std::FILE* index = indexWrite_.get();
    if (::ftruncate(::fileno(index), 0) != 0) return;
    std::rewind(index);
    if (logLength_ == 0) return;
    std::string entries;
    appendEntry(entries, 1);
    std::string chunk(kRebuildChunk, '\0');
    uint64_t offset = 0;
    while (offset < logLength_) {
        const std::size_t n = readAt(logWrite_.get(), chunk.data(), chunk.size(), offset);
        if (n == 0) break;
        for (std::size_t i = 0; i < n; ++i) {
            const uint64_t at = offset + i;
            if (chunk[i] == '\n' && at + 1 < logLength_) appendEntry(entries, at + 1);
        }
        offset += n;
        std::fwrite(entries.data(), 1, entries.size(), index);
        entries.clear();
    }
    std::fflush(index);
}

bool LSFile::reset() {
    MutexRWGuard guard(this, MutexRWGuard::kBoth);
    if (!allOpen()) return false;
    std::fflush(logWrite_.get());
    std::fflush(indexWrite_.get());
    const bool emptied = ::ftruncate(::fileno(logWrite_.get()), 0) == 0 &&
                         ::ftruncate(::fileno(indexWrite_.get()), 0) == 0;
    std::rewind(logWrite_.get());
    std::rewind(indexWrite_.get());
    lineCount_ = 0;
    size_ = logLength_ = 0;
    return emptied && allOpen();
}

LSFile::Space LSFile::checkFreeSpace() {
    const uint64_t now = owner_.manager().clock().nowMs();
    if (diskChecked_ && bytesSinceCheck_ <= checkAllowance_ && now - lastDiskCheck_ <= kDiskCheckPeriodMs) {
        return diskLow_ ? Space::kDrop : Space::kWrite;
    }
    diskChecked_ = true;
    lastDiskCheck_ = now;
    bytesSinceCheck_ = 0;
    const std::optional<uint64_t> answer = owner_.manager().freeSpace(folder_);
    if (!answer) {
        // Not knowing is not "full": keep writing, ask again after the period.
        checkAllowance_ = UINT64_MAX;
        diskLow_ = false;
        return Space::kWrite;
    }
    const uint64_t free = *answer;
    checkAllowance_ = (free - kLowSpace) / 100;  // wraps below kLowSpace: then only the period counts
    if (diskLow_) {
        if (free <= kLowSpace) return Space::kDrop;
        diskLow_ = false;
        return Space::kWrite;
    }
    if (free < kLowSpace) {
        diskLow_ = true;
        return Space::kReplace;
    }
    return Space::kWrite;
}

bool LSFile::write(const LogMessage& message) {
    if (!allOpen()) return false;
    const Space space = checkFreeSpace();
    if (space == Space::kDrop) return false;
    static const std::string kNoSpace(kNoSpaceText);
    const std::string& text = space == Space::kReplace ? kNoSpace : message.text;

    std::string_view date;
    if (datePrefix_) date = date_.at(owner_.manager().calendar().nowMs());
    char id[24] = "";
    if (idPrefix_) std::snprintf(id, sizeof id, "[%u]", static_cast<unsigned>(cell::currentThreadId()));
    const bool haveId = id[0] != '\0';

    line_.clear();
    indexEntries_.clear();
    uint64_t pos = logLength_;
    bool dateOn = datePrefix_;
    std::size_t at = 0;
    do {
        const std::size_t lineStart = line_.size();
        appendEntry(indexEntries_, pos == 0 ? 1 : pos);
        if (noDateOnBracket_ && at < text.size() && text[at] == '[') dateOn = false;
        if (dateOn) line_ += date;
        line_ += id;
        if (dateOn || haveId) line_ += ' ';
        const std::size_t nl = text.find('\n', at);
        const std::size_t end = nl == std::string::npos ? text.size() : nl;
        line_.append(text, at, end - at);
        if (nl != std::string::npos) {
            if (end == at || text[end - 1] != '\r') line_ += '\r';
            line_ += '\n';
        }
        at = nl == std::string::npos ? text.size() : nl + 1;
        pos += line_.size() - lineStart;
    } while (at < text.size());
    if (lineEnding_ && (text.empty() || text.back() != '\n')) line_ += "\r\n";

    // The log first: a crash in between leaves lines without entries, never
    // entries without lines.
    const bool ok = std::fwrite(line_.data(), 1, line_.size(), logWrite_.get()) == line_.size() &&
                    std::fflush(logWrite_.get()) == 0 &&
                    std::fwrite(indexEntries_.data(), 1, indexEntries_.size(), indexWrite_.get()) ==
                        indexEntries_.size() &&
                    std::fflush(indexWrite_.get()) == 0;
    if (!ok) {
        resync();
        return false;
    }
    logLength_ += line_.size();
    lineCount_ += indexEntries_.size() / 8;
    size_ += line_.size();
    bytesSinceCheck_ += line_.size();
    return true;
}

void LSFile::resync() {
    std::clearerr(logWrite_.get());
    std::clearerr(indexWrite_.get());
    logLength_ = size_ = fileLength(logWrite_.get());
    uint64_t indexLength = fileLength(indexWrite_.get());
    if (indexLength % 8 != 0) {
        indexLength -= indexLength % 8;
        if (::ftruncate(::fileno(indexWrite_.get()), static_cast<off_t>(indexLength)) != 0) indexLength = 0;
    }
    lineCount_ = indexLength / 8;
}

bool LSFile::indexEntry(uint64_t line, uint64_t& offset) const {
    char bytes[8];
    if (readAt(indexRead_.get(), bytes, 8, line * 8) != 8) return false;
    offset = entryValue(bytes);
    if (line == 0) offset = 0;
    return true;
}

bool LSFile::lineRange(uint64_t line, uint64_t& start, uint64_t& end) const {
    if (!indexEntry(line, start)) return false;
    if (line + 1 < lineCount_) {
        if (!indexEntry(line + 1, end)) return false;
        return end > start;
    }
    end = fileLength(logRead_.get());
    return end > start;
}

bool LSFile::readLine(std::string& out, uint64_t line) {
    if (!logRead_ || !indexRead_ || line >= lineCount_) return false;
    uint64_t start = 0;
    uint64_t end = 0;
    if (!lineRange(line, start, end)) return false;
    out.assign(static_cast<std::size_t>(end - start), '\0');
    out.resize(readAt(logRead_.get(), out.data(), out.size(), start));
    return !out.empty();
}

unsigned LSFile::readLines(char** buffers, unsigned bufferSize, uint64_t first, uint64_t count) {
    if (!buffers || bufferSize == 0 || !logRead_ || !indexRead_ || first > lineCount_) return 0;
    if (count > lineCount_ - first) count = lineCount_ - first;
    static constexpr char kLineEnd[] = "\r\n";
    unsigned handled = 0;
    for (uint64_t i = 0; i < count; ++i, ++handled) {
        char* buf = buffers[i];
        uint64_t start = 0;
        uint64_t end = 0;
        std::size_t n = 0;
        if (lineRange(first + i, start, end)) {
            const uint64_t want = end - start < bufferSize - 1 ? end - start : bufferSize - 1;
            n = readAt(logRead_.get(), buf, static_cast<std::size_t>(want), start);
        }
        buf[n] = '\0';
        for (std::size_t k = 0; k < 2 && n > k && buf[n - 1 - k] == kLineEnd[1 - k]; ++k) buf[n - 1 - k] = '\0';
    }
    return handled;
}

void LSFile::removeBackup(uint32_t n) {
    const std::string name = n == 0 ? indexName_ : fileName_ + "." + std::to_string(n);
    ::unlink(name.c_str());
}

void LSFile::shiftBackup(uint32_t n) {
    if (n == 0) {
        closeAll();
        ::rename(fileName_.c_str(), (fileName_ + ".1").c_str());
        return;
    }
    ::rename((fileName_ + "." + std::to_string(n)).c_str(), (fileName_ + "." + std::to_string(n + 1)).c_str());
}

}  // namespace vantrel::log
