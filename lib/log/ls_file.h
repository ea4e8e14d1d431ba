#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "log/internal/line_prefix.h"
#include "log/log_stream.h"
#include "utils/unique_fd.h"

namespace vantrel::log {

// Scheme "file": a text log with an index beside it.
//
// The log file holds each line as [date][id][space]text"\r\n". The index file
// (the log file's name + ".idx") holds one little-endian 64-bit offset per
// line, where the line begins in the log file; offset 0 is stored as 1, so a
// valid non-empty index begins with 1. Rotated copies are the name + "." + n.
//
// The URL's path without its leading "/" names the file; a path not beginning
// with "/" lies in the manager's log folder ("file:///debug.log" is
// debug.log there, "file:////var/log/x.log" is /var/log/x.log). ".log" is
// added when the file name has no ".". Files are created with mode 0640.
//
// Files are opened inside their folder without following links, and only
// regular files with a single name are used. A folder that is writable by
// others, or owned by neither root nor the process's user, is refused: the
// stream is disabled and getError() says why (also told to standard error).
class LSFile : public LogStream {
public:
    LSFile(const LogTarget& target, Log& owner);
    ~LSFile() override;

    bool isReadable() const override { return true; }
    uint64_t getLineCount() override;
    bool reset() override;
    bool write(const LogMessage& message) override;
    unsigned readLines(char** buffers, unsigned bufferSize, uint64_t first, uint64_t count) override;
    bool readLine(std::string& out, uint64_t line) override;
    void removeBackup(uint32_t n) override;
    void shiftBackup(uint32_t n) override;
    void reopen() override;

    // The log file's path.
    std::string getFileName();
    // Why the files could not be opened; empty when they were.
    std::string getError();

private:
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    using File = std::unique_ptr<std::FILE, FileCloser>;

    enum class Space { kWrite, kReplace, kDrop };
    enum class Range { kOk, kNone, kDamaged };

    void computeNames();
    bool createFolders() const;
    // Opens folder_ into folderFd_ and checks that it can be trusted.
    bool openFolder();
    // Records why the files are not used and tells standard error once.
    void refuse(const std::string& why);
    // Every entry checked against the log's length: first 1, none going
    // backwards or past the end, no torn entry.
    bool indexValid() const;
    bool allOpen() const;
    void closeAll();
    void rebuildIndex();
    // Reads index entry `line` as an offset (entry 1 reads as 0).
    bool indexEntry(uint64_t line, uint64_t& offset) const;
    Range lineRange(uint64_t line, uint64_t& start, uint64_t& end) const;
    // lineRange, rebuilding a damaged index (under writeMutex_) first.
    Range checkedRange(uint64_t line, uint64_t& start, uint64_t& end);
    Space checkFreeSpace();
    // Appends the lines of `text` with their prefixes to line_ and their
    // offsets, from `pos` on, to indexEntries_; `pos` ends after them.
    void buildLines(const std::string& text, std::string_view date, const char* id, uint64_t& pos);
    // Writes line_ and indexEntries_ whole at the ends of the files, whose
    // lengths are given; after a failure both are cut back to them (errno
    // kept), so that only whole lines stay.
    bool appendWhole(uint64_t logLength, uint64_t indexLength);
    // Adds `lines` to the lines lost since the last write that got through;
    // the first loss gives the reason.
    void countLost(uint64_t lines, int error);
    // After a failed write: lengths and line count taken from the files again.
    void resync();

    uint64_t lineCount_ = 0;
    bool lineEnding_ = false;
    bool datePrefix_ = false;
    bool idPrefix_ = false;
    bool noDateOnBracket_ = false;
    bool append_ = false;
    std::string fileName_;
    std::string indexName_;
    std::string path_;          // before ".log" was added
    std::string folder_;        // where the free space is measured
    std::string baseName_;      // fileName_ inside folder_
    utils::UniqueFd folderFd_;  // folder_, opened and checked; files are opened inside it
    std::string error_;
    File logRead_, indexRead_, logWrite_, indexWrite_;

    bool diskChecked_ = false;
    uint64_t lastDiskCheck_ = 0;  // ms of the manager's clock
    uint64_t bytesSinceCheck_ = 0;
    uint64_t checkAllowance_ = 0;
    bool diskLow_ = false;
    uint64_t linesLost_ = 0;    // failed, dropped or replaced; told with the next line written
    std::string lostReason_;    // why the first of them failed
    bool noSpaceTold_ = false;  // since the last write that got through

    internal::DatePrefix date_;
    std::string line_;          // message buffer, reused
    std::string indexEntries_;  // index entries of one message, reused
};

}  // namespace vantrel::log
