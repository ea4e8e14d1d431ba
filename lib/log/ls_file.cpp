/*
 * Writes log lines to a local file and keeps a companion ".idx" file alongside it. The index holds
 * one 8-byte little-endian start offset per line; the first entry is stored as 1 but stands for
 * offset 0. Both files are opened relative to a checked folder descriptor. A write builds the line
 * text and the matching index entries, appends both at the files' current ends, and truncates both
 * back to their old lengths if either append fails. Lines that could not be written are counted
 * and reported before the next line that succeeds. Free disk space is checked periodically, and a
 * low disk first writes a notice and then drops lines. Readers find lines through the index, which
 * is rebuilt from the log whenever it fails validation or shows damage.
 */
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
#include "utils/unique_fd.h"

namespace vantrel::log {
namespace {

constexpr uint64_t kLowSpace = 10'000'000;  // bytes
constexpr uint64_t kDiskCheckPeriodMs = 120'000;
constexpr std::size_t kRebuildChunk = 262'144;
constexpr const char* kNoSpaceText = "There is no free space on the disk.";
constexpr mode_t kFileMode = 0640;
constexpr mode_t kFolderMode = 0750;

// Opens `name` in the folder `dir` without following a link, and accepts
// only a regular file with a single name: a link or a second name planted in
// the folder must not lead writes elsewhere. Emptied (after the checks) when
// `truncate`. -1 on failure.
int openInFolder(int dir, const std::string& name, int access, bool truncate) {
    // Opening only for reading never creates the file, so a missing file fails the read open.
    const int create = access == O_RDONLY ? 0 : O_CREAT;
    // O_NONBLOCK: a FIFO in place of the file must not block the open.
    utils::UniqueFd fd(::openat(dir, name.c_str(), access | create | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode));
    if (!fd) return -1;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return -1;
    // F_SETFL replaces the status flags with access. This drops O_NONBLOCK and keeps O_APPEND when
    // the file is being appended to.
    if (::fcntl(fd.get(), F_SETFL, access) != 0) return -1;
    if (truncate && ::ftruncate(fd.get(), 0) != 0) return -1;
    return fd.release();
}

// The write handle of `name`: appending, or emptied unless `append`.
std::FILE* openForWriting(int dir, const std::string& name, bool append) {
    const int fd = openInFolder(dir, name, append ? O_RDWR | O_APPEND : O_RDWR, !append);
    if (fd < 0) return nullptr;
    // fdopen does not truncate, even with "w". Emptying already happened in openInFolder, after
    // the file checks.
    std::FILE* f = ::fdopen(fd, append ? "ab+" : "wb+");
    if (!f) ::close(fd);
    return f;
}

std::FILE* openForReading(int dir, const std::string& name) {
    const int fd = openInFolder(dir, name, O_RDONLY, false);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) ::close(fd);
    return f;
}

uint64_t fileLength(std::FILE* f) {
    struct stat st {};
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
    // Little-endian: byte i holds bits 8*i to 8*i+7, which entryValue reverses.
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
    // The names, and the folders when asked, come only from a valid local-file URL with a file
    // name. Otherwise reopen sees an empty fileName_ and disables the stream.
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
    // A relative path is placed under the manager's log directory.
    if (path.empty() || path[0] != '/') path = owner_.manager().getLogDirectory() + path;
    path_ = path;
    fileName_ = path;
    // ".log" is appended only when the URL's file name has no dot. The index name is always the
    // log name plus ".idx".
    if (url_.getFileName().find('.') == std::string::npos) fileName_ += ".log";
    indexName_ = fileName_ + ".idx";
    // The folder holding the file; the working directory for a bare name.
    const std::string dir = utils::pathDirectory(path_);
    std::size_t baseStart = 0;
    if (dir != path_) {
        folder_ = dir;
        baseStart = dir.size();
    } else if (path_.size() > 1 && path_[0] == '/') {
        folder_ = "/";
        baseStart = 1;
    } else {
        folder_ = ".";
    }
    // baseName_ is the file name relative to folder_, which openat resolves against folderFd_.
    baseName_ = fileName_.substr(baseStart);
}

bool LSFile::createFolders() const {
    if (path_.empty() || path_.back() == '/') return false;
    // The loop starts at 1 so the root is skipped. For "/a/b/c" it calls mkdir on "/a" and then
    // "/a/b". Its results are ignored, and only the final stat on the parent decides success.
    for (std::size_t i = path_.find('/', 1); i != std::string::npos; i = path_.find('/', i + 1)) {
        ::mkdir(path_.substr(0, i).c_str(), kFolderMode);  // existing folders are fine
    }
    const std::size_t last = path_.rfind('/');
    if (last == std::string::npos) return true;
    struct stat st {};
    const std::string parent = last == 0 ? "/" : path_.substr(0, last);
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool LSFile::openFolder() {
    folderFd_.reset(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd_) {
        refuse("cannot open log folder " + folder_ + ": " + std::strerror(errno));
        return false;
    }
    // Whoever may write into the folder may plant links and files there; a
    // root service must not write through them.
    struct stat st {};
    if (::fstat(folderFd_.get(), &st) != 0) {
        refuse("cannot examine log folder " + folder_);
    } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        refuse("log folder " + folder_ + " is owned by uid " + std::to_string(st.st_uid) +
               ", neither root nor this process's user");
    } else if (st.st_mode & S_IWOTH) {
        refuse("log folder " + folder_ + " is writable by others");
    } else {
        return true;
    }
    folderFd_.reset();
    return false;
}

void LSFile::refuse(const std::string& why) {
    // A reason is printed only when it differs from the last one, so repeated reopen attempts do
    // not flood stderr.
    if (why != error_) std::fprintf(stderr, "log file %s refused: %s\n", fileName_.c_str(), why.c_str());
    error_ = why;
}

std::string LSFile::getError() { return underConfig(error_); }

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
    size_ = 0;
    // openFolder runs on every reopen, so a folder whose owner or mode changed is refused at that
    // point.
    if (fileName_.empty() || !openFolder()) {
        enabled_ = false;
        return;
    }
    error_.clear();
    logWrite_.reset(openForWriting(folderFd_.get(), baseName_, append_));
    if (!logWrite_) {
        refuse("cannot open " + fileName_ + " (not a regular file with one name, or " + std::strerror(errno) + ")");
        enabled_ = false;
        return;
    }
    // A failed index open leaves the stream disabled but still opens the read handles. allOpen
    // then stays false, and write refuses.
    indexWrite_.reset(openForWriting(folderFd_.get(), baseName_ + ".idx", append_));
    if (!indexWrite_) {
        refuse("cannot open " + indexName_ + " (not a regular file with one name, or " + std::strerror(errno) + ")");
        enabled_ = false;
    }
    logRead_.reset(openForReading(folderFd_.get(), baseName_));
    indexRead_.reset(openForReading(folderFd_.get(), baseName_ + ".idx"));
    // A missing, torn or inconsistent index is regenerated before lineCount_ is derived from its
    // length.
    if (indexWrite_ && !indexValid()) rebuildIndex();
    lineCount_ = fileLength(indexWrite_.get()) / 8;
    size_ = fileLength(logWrite_.get());
    if (allOpen()) enabled_ = true;
}

bool LSFile::indexValid() const {
    const uint64_t logLength = fileLength(logWrite_.get());
    const uint64_t indexLength = fileLength(indexWrite_.get());
    // An empty index is valid only for an empty log.
    if (indexLength == 0) return logLength == 0;
    // A torn last entry would shift every later one.
    if (indexLength % 8 != 0) return false;
    // Every entry: the first is 1, none goes backwards or past the log's end.
    std::string chunk(kRebuildChunk, '\0');
    // kRebuildChunk is a multiple of 8, so every full read holds whole entries. A short final read
    // that is not a multiple of 8 fails the check.
    uint64_t previous = 0;
    for (uint64_t offset = 0; offset < indexLength;) {
        const std::size_t n = readAt(indexWrite_.get(), chunk.data(), chunk.size(), offset);
        if (n == 0 || n % 8 != 0) return false;
        for (std::size_t i = 0; i < n; i += 8) {
            const uint64_t value = entryValue(chunk.data() + i);
            if (offset + i == 0 ? value != 1 : (value < previous || value > logLength)) return false;
            previous = value;
        }
        offset += n;
    }
    return true;
}

void LSFile::rebuildIndex() {
    std::FILE* index = indexWrite_.get();
    std::fflush(index);
    // Buffered entries are flushed before truncation, so they cannot land after it.
    if (::ftruncate(::fileno(index), 0) != 0) return;
    std::rewind(index);
    const uint64_t logLength = fileLength(logWrite_.get());
    if (logLength == 0) return;
    std::string entries;
    appendEntry(entries, 1);
    std::string chunk(kRebuildChunk, '\0');
    uint64_t offset = 0;
    while (offset < logLength) {
        const std::size_t n = readAt(logWrite_.get(), chunk.data(), chunk.size(), offset);
        if (n == 0) break;
        for (std::size_t i = 0; i < n; ++i) {
            const uint64_t at = offset + i;
            // Each newline starts a new line, except one that ends the log. A 6-byte log
            // "a\r\nb\r\n" yields the entries 1 and 3.
            if (chunk[i] == '\n' && at + 1 < logLength) appendEntry(entries, at + 1);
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
    // Both files are flushed before the truncates, so buffered bytes are not written back past
    // offset 0 afterwards.
    std::fflush(logWrite_.get());
    std::fflush(indexWrite_.get());
    const bool emptied =
        ::ftruncate(::fileno(logWrite_.get()), 0) == 0 && ::ftruncate(::fileno(indexWrite_.get()), 0) == 0;
    std::rewind(logWrite_.get());
    std::rewind(indexWrite_.get());
    lineCount_ = 0;
    size_ = 0;
    // The result is false if either truncate failed. The counters are zeroed in every case.
    return emptied && allOpen();
}

LSFile::Space LSFile::checkFreeSpace() {
    const uint64_t now = owner_.manager().clock().nowMs();
    // While the disk is low every line asks again, so that writing resumes
    // with the first line after space came back.
    if (diskChecked_ && !diskLow_ && bytesSinceCheck_ <= checkAllowance_ &&
        now - lastDiskCheck_ <= kDiskCheckPeriodMs) {
        return Space::kWrite;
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
    // 1% of the space above the threshold may be written before the next check. With 510,000,000
    // bytes free, that is 5,000,000 bytes.
    checkAllowance_ = (free - kLowSpace) / 100;  // wraps below kLowSpace: then only the period counts
    if (diskLow_) {
        // Once low, the disk counts as recovered only above kLowSpace. Until then each line is
        // dropped and counted as lost.
        if (free <= kLowSpace) return Space::kDrop;
        diskLow_ = false;
        return Space::kWrite;
    }
    if (free < kLowSpace) {
        diskLow_ = true;
        // This is the first check that finds the disk low: the notice replaces the message once,
        // and later lines are dropped.
        return Space::kReplace;
    }
    return Space::kWrite;
}

namespace {

// Writes all of `data` at `offset` (appended, for a file opened to append);
// false (errno set) when the system took less.
bool writeWhole(int fd, const std::string& data, uint64_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A zero-byte write is reported as ENOSPC, so the caller treats it as a full disk.
            if (n == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool isNoSpace(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// The lines `text` makes in the file (see LSFile::buildLines).
uint64_t linesIn(const std::string& text) {
    uint64_t n = 1;
    // A final '\n' does not start another line. "a\nb\n" counts 2, and "" counts 1, matching the
    // do-while in buildLines.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) n += text[i] == '\n';
    return n;
}

}  // namespace

void LSFile::buildLines(const std::string& text, std::string_view date, const char* id, uint64_t& pos) {
    const bool haveId = id[0] != '\0';
    bool dateOn = datePrefix_;
    std::size_t at = 0;
    do {
        const std::size_t lineStart = line_.size();
        appendEntry(indexEntries_, pos == 0 ? 1 : pos);
        // Once a line starts with '[', the date stays off for the rest of this text.
        if (noDateOnBracket_ && at < text.size() && text[at] == '[') dateOn = false;
        if (dateOn) line_ += date;
        line_ += id;
        if (dateOn || haveId) line_ += ' ';
        const std::size_t nl = text.find('\n', at);
        const std::size_t end = nl == std::string::npos ? text.size() : nl;
        line_.append(text, at, end - at);
        if (nl != std::string::npos) {
            // A bare "\n" becomes "\r\n", while an existing "\r\n" is kept. "a\nb" becomes
            // "a\r\nb", with entries at pos and pos+3.
            if (end == at || text[end - 1] != '\r') line_ += '\r';
            line_ += '\n';
        }
        at = nl == std::string::npos ? text.size() : nl + 1;
        pos += line_.size() - lineStart;
    } while (at < text.size());
    // With lineEnding_, text that does not end in a newline still gets "\r\n". pos advances by 2
    // so that later offsets stay right.
    if (lineEnding_ && (text.empty() || text.back() != '\n')) {
        line_ += "\r\n";
        pos += 2;
    }
}

bool LSFile::appendWhole(uint64_t logLength, uint64_t indexLength) {
    // The log first: a crash in between leaves lines without entries, never
    // entries without lines.
    if (writeWhole(::fileno(logWrite_.get()), line_, logLength) &&
        writeWhole(::fileno(indexWrite_.get()), indexEntries_, indexLength)) {
        return true;
    }
    const int error = errno;
    // Back to the last whole line, so that nothing torn is left to be glued
    // to a later line, and the index to the same lines.
    const bool cut = ::ftruncate(::fileno(logWrite_.get()), static_cast<off_t>(logLength)) == 0 &&
                     ::ftruncate(::fileno(indexWrite_.get()), static_cast<off_t>(indexLength)) == 0;
    // If the files cannot be cut back, the index is regenerated from whatever the log now holds.
    if (!cut) rebuildIndex();
    // The ftruncate calls may overwrite errno, so the first failure's errno is restored for the
    // caller.
    errno = error;
    return false;
}

bool LSFile::write(const LogMessage& message) {
    if (!allOpen()) return false;
    const Space space = checkFreeSpace();
    if (space == Space::kDrop) {
        countLost(linesIn(message.text), ENOSPC);
        return false;
    }
    static const std::string kNoSpace(kNoSpaceText);
    // A kReplace check writes the no-space notice instead of the message, and the message is
    // counted as lost after the write succeeds.
    const std::string& text = space == Space::kReplace ? kNoSpace : message.text;

    std::string_view date;
    if (datePrefix_) date = date_.at(owner_.manager().calendar().nowMs());
    char id[24] = "";
    if (idPrefix_) std::snprintf(id, sizeof id, "[%u]", static_cast<unsigned>(cell::currentThreadId()));

    // Another stream (of another log) may write the same file: the offsets
    // start where the file ends now, not where this stream last wrote.
    std::fflush(logWrite_.get());
    std::fflush(indexWrite_.get());
    if (std::fseek(logWrite_.get(), 0, SEEK_END) != 0 || std::fseek(indexWrite_.get(), 0, SEEK_END) != 0) {
        resync();
        return false;
    }
    const uint64_t logLength = fileLength(logWrite_.get());
    // A torn trailing entry is ignored, and the new entries are placed at the last whole-entry
    // boundary.
    const uint64_t indexLength = fileLength(indexWrite_.get()) / 8 * 8;
    line_.clear();
    indexEntries_.clear();
    uint64_t pos = logLength;
    // Lines that earlier writes lost are told once, before the first line
    // that gets through again.
    if (linesLost_ != 0) {
        // The notice goes through buildLines with the same date and id prefix, so it takes lines
        // and index entries like any message.
        buildLines(std::to_string(linesLost_) + " line(s) of this log were lost: " + lostReason_ + ".", date, id, pos);
    }
    buildLines(text, date, id, pos);

    if (appendWhole(logLength, indexLength)) {
        linesLost_ = 0;
        noSpaceTold_ = false;
        // lineCount_ comes from the index length, so lines written by another stream to the same
        // files are counted too.
        lineCount_ = fileLength(indexWrite_.get()) / 8;
        size_ += line_.size();
        bytesSinceCheck_ += line_.size();
        // The notice took the message's place.
        if (space == Space::kReplace) countLost(linesIn(message.text), ENOSPC);
        return true;
    }
    const int error = errno;
    // The message's lines are counted as lost before the notice attempt, so a later success
    // reports them.
    countLost(linesIn(message.text), error);
    // A disk that filled up since the last check: the notice the check would
    // have written, once, when it fits where the message did not.
    if (isNoSpace(error) && !noSpaceTold_) {
        noSpaceTold_ = true;
        line_.clear();
        indexEntries_.clear();
        pos = logLength;
        buildLines(kNoSpace, date, id, pos);
        if (appendWhole(logLength, indexLength)) {
            size_ += line_.size();
        }
    }
    resync();
    return false;
}

void LSFile::countLost(uint64_t lines, int error) {
    // The reason is taken from the first failure in a run and kept until lost lines are reported.
    if (linesLost_ == 0) lostReason_ = std::strerror(error);
    linesLost_ += lines;
}

void LSFile::resync() {
    std::clearerr(logWrite_.get());
    std::clearerr(indexWrite_.get());
    size_ = fileLength(logWrite_.get());
    uint64_t indexLength = fileLength(indexWrite_.get());
    if (indexLength % 8 != 0) {
        indexLength -= indexLength % 8;
        // If the torn entry cannot be cut off, lineCount_ becomes 0, so readers find no lines.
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

LSFile::Range LSFile::lineRange(uint64_t line, uint64_t& start, uint64_t& end) const {
    const uint64_t logLength = fileLength(logRead_.get());
    if (!indexEntry(line, start)) return Range::kNone;
    if (line + 1 < lineCount_) {
        if (!indexEntry(line + 1, end)) return Range::kNone;
    } else {
        // The last line ends at the log's current length, because no following entry bounds it.
        end = logLength;
    }
    // Entries past the log's end or going backwards: the index is damaged.
    if (start > logLength || end > logLength || end < start) return Range::kDamaged;
    // An empty range yields kNone rather than kOk, so readers report no line.
    return end > start ? Range::kOk : Range::kNone;
}

LSFile::Range LSFile::checkedRange(uint64_t line, uint64_t& start, uint64_t& end) {
    Range range = lineRange(line, start, end);
    if (range != Range::kDamaged) return range;
    // Damaged since it was opened: rebuilt from the log, then read once more.
    MutexRWGuard guard(this, MutexRWGuard::kWrite);
    // The damaged path takes the write guard and rebuilds. A second damaged result yields kNone,
    // so a caller never loops.
    if (!indexWrite_ || !logWrite_) return Range::kNone;
    rebuildIndex();
    lineCount_ = fileLength(indexWrite_.get()) / 8;
    if (line >= lineCount_) return Range::kNone;
    range = lineRange(line, start, end);
    return range == Range::kDamaged ? Range::kNone : range;
}

bool LSFile::readLine(std::string& out, uint64_t line) {
    assertConfigHeld();
    if (!logRead_ || !indexRead_ || line >= lineCount_) return false;
    uint64_t start = 0;
    uint64_t end = 0;
    if (checkedRange(line, start, end) != Range::kOk) return false;
    try {
        // A range too large to allocate fails the read instead of throwing.
        out.assign(static_cast<std::size_t>(end - start), '\0');
    } catch (const std::exception&) {
        return false;
    }
    out.resize(readAt(logRead_.get(), out.data(), out.size(), start));
    return !out.empty();
}

unsigned LSFile::readLines(char** buffers, unsigned bufferSize, uint64_t first, uint64_t count) {
    assertConfigHeld();
    if (!buffers || bufferSize == 0 || !logRead_ || !indexRead_ || first > lineCount_) return 0;
    // When first equals lineCount_, count becomes 0 and nothing is read.
    if (count > lineCount_ - first) count = lineCount_ - first;
    static constexpr char kLineEnd[] = "\r\n";
    unsigned handled = 0;
    // handled counts every slot up to count, including lines whose range was not kOk, which get an
    // empty string.
    for (uint64_t i = 0; i < count; ++i, ++handled) {
        char* buf = buffers[i];
        uint64_t start = 0;
        uint64_t end = 0;
        std::size_t n = 0;
        if (checkedRange(first + i, start, end) == Range::kOk) {
            // At most bufferSize-1 bytes are read, which leaves room for the terminating NUL.
            const uint64_t want = end - start < bufferSize - 1 ? end - start : bufferSize - 1;
            n = readAt(logRead_.get(), buf, static_cast<std::size_t>(want), start);
        }
        buf[n] = '\0';
        // A trailing '\n' is cleared first, then a '\r' before it. A lone trailing '\r' is left as
        // it is.
        for (std::size_t k = 0; k < 2 && n > k && buf[n - 1 - k] == kLineEnd[1 - k]; ++k) buf[n - 1 - k] = '\0';
    }
    return handled;
}

void LSFile::removeBackup(uint32_t n) {
    if (!folderFd_) return;
    // n = 0 names the index file, and any other n names the backup "base.n".
    const std::string name = n == 0 ? baseName_ + ".idx" : baseName_ + "." + std::to_string(n);
    ::unlinkat(folderFd_.get(), name.c_str(), 0);
}

void LSFile::shiftBackup(uint32_t n) {
    // All four handles are closed before the live log is renamed, so no later write reaches the
    // renamed file.
    if (n == 0) closeAll();
    if (!folderFd_) return;
    const std::string from = n == 0 ? baseName_ : baseName_ + "." + std::to_string(n);
    const std::string to = baseName_ + "." + std::to_string(n + 1);
    ::renameat(folderFd_.get(), from.c_str(), folderFd_.get(), to.c_str());
}

}  // namespace vantrel::log
