/*
 * Drives LSFile through a started manager and Log objects, then checks the raw log and index files
 * (readFile, readIndex) against what Log::readLine and readLines return. FileLog sets up each
 * case: a temporary log folder, a fixture whose manager owns the streams, and one log. FreeSpace
 * and the lambda sources stand in for the free-space query, and FileSizeLimit makes writes fail
 * part way. Cases cover line format, names and folders, refusing links and untrusted folders,
 * index repair, rotation by size and time, the free-space guard, failed writes and many writers.
 */
#include "log/ls_file.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/testing/log_test_util.h"

namespace vantrel::log {
namespace {

using testing::readFile;
using testing::readIndex;
using Entries = std::vector<uint64_t>;

constexpr uint32_t kServiceFlags = 0x47000000;  // folders, line ending, date, append
// Every dated line in these tests is expected to start with exactly this text, so whole lines can
// be compared byte for byte.
constexpr const char* kDate = "[13/Dec/2026 21:07:18]";

// A started manager whose log folder is a fresh temporary folder, with one
// log "debug" on one target.
struct FileLog {
    // The default target's size limit is 10,000,000 bytes with one copy kept, so ordinary cases
    // never rotate; the free-space source is passed on to the fixture.
    explicit FileLog(LogTarget target = LogTarget(utils::Url("file:///debug.log"), kServiceFlags, 1, 10'000'000),
                     FreeSpaceSource freeSpace = {})
        : fx(dir.folder(), {}, std::move(freeSpace)), log(fx.man, "debug", 256, target) {
        // Logs made after this start call open their streams only through openStreams(), as later
        // cases do for their second logs.
        fx.man.start();
    }
    std::string file(const char* name = "debug.log") const { return dir.file(name); }
    // An empty URL picks this log's stream. A failed read is recorded as a test failure and yields
    // an empty string. The text keeps its prefix and "\r\n".
    std::string line(uint64_t n) {
        std::string out;
        EXPECT_TRUE(log.readLine(utils::Url(), out, n)) << "line " << n;
        return out;
    }

    // The members are built in the order they are declared, so dir exists before fx is built from
    // dir.folder(), and log is built after fx.man, which it is added to.
    testing::TempDir dir;
    testing::Fixture fx;
    Log log;
};

LogTarget target(const std::string& url, uint32_t flags, uint32_t keep = 1, uint64_t limit = 0) {
    return LogTarget(utils::Url(url), flags, keep, limit);
}

TEST(LSFile, LineFormatAndIndex) {
    FileLog f;
    // With kServiceFlags, write("a") gets the date prefix, a space and "\r\n". Its index entry is
    // offset 0, stored as 1.
    f.log.write("a");
    EXPECT_EQ(readFile(f.file()), std::string(kDate) + " a\r\n");
    EXPECT_EQ(readFile(f.file("debug.log.idx")), std::string("\x01\0\0\0\0\0\0\0", 8));

    // Each "\n" ends a line and "\r\n" counts as one ending. The empty line between "w" and "v"
    // still gets its prefix, as l5 shows.
    f.log.log("x\ny");
    f.log.log("z\r\n");
    f.log.log("w\n\nv");
    const std::string l0 = std::string(kDate) + " a\r\n";
    const std::string l1 = std::string(kDate) + " x\r\n";
    const std::string l2 = std::string(kDate) + " y\r\n";
    const std::string l3 = std::string(kDate) + " z\r\n";
    const std::string l4 = std::string(kDate) + " w\r\n";
    const std::string l5 = std::string(kDate) + " \r\n";
    const std::string l6 = std::string(kDate) + " v\r\n";
    EXPECT_EQ(readFile(f.file()), l0 + l1 + l2 + l3 + l4 + l5 + l6);
    uint64_t at = 0;
    Entries want;
    for (const std::string* l : {&l0, &l1, &l2, &l3, &l4, &l5, &l6}) {
        // Running sum of line sizes. The first offset, 0, is stored as 1, so the entries read 1,
        // then the size of l0, then that plus the size of l1, and so on.
        want.push_back(at == 0 ? 1 : at);
        at += l->size();
    }
    EXPECT_EQ(readIndex(f.file("debug.log.idx")), want);
    int n = 0;
    for (const std::string* l : {&l0, &l1, &l2, &l3, &l4, &l5, &l6}) EXPECT_EQ(f.line(n++), *l);
    std::string out;
    EXPECT_FALSE(f.log.readLine(utils::Url(), out, 7)) << "past the last line";
    EXPECT_FALSE(f.log.readLine(utils::Url("file:///other.log"), out, 0)) << "no such stream";
    // Stream lookup compares URL text without regard to case, so the upper-case name still finds
    // debug.log.
    EXPECT_TRUE(f.log.readLine(utils::Url("FILE:///DEBUG.LOG"), out, 0)) << "URL texts compare ignoring case";
}

TEST(LSFile, IdPrefixAndBracketRule) {
    FileLog f(target("file:///debug.log", kDatePrefix | kIdPrefix | kNoDateOnBracket | kLineEnding));
    // As the expected text shows, with these flags only the message's first line carries the date,
    // while every line carries the thread id in brackets before its space.
    f.log.log("a\n[b]\nc");
    const std::string id = "[" + std::to_string(cell::currentThreadId()) + "]";
    EXPECT_EQ(readFile(f.file()), std::string(kDate) + id + " a\r\n" + id + " [b]\r\n" + id + " c\r\n");
}

TEST(LSFile, NoLineEndingWithoutTheFlag) {
    // With no flags there is no prefix and no ending for write("a"). The "\n" that log("b\n")
    // brings still becomes "\r\n", giving "ab\r\n".
    FileLog f(target("file:///debug.log", 0));
    f.log.write("a");
    f.log.log("b\n");
    EXPECT_EQ(readFile(f.file()), "ab\r\n");
}

TEST(LSFile, NamesAndFolders) {
    testing::TempDir other;
    // "logs/app" has no ".", so ".log" is added and the file lands at logs/app.log in the
    // manager's folder; kServiceFlags lets the folder be made.
    FileLog f(target("file:///logs/app", kServiceFlags));
    // other.file() returns an absolute path, so the URL gets four slashes and names it outside the
    // log folder. "a.txt" already has a "." and keeps its name.
    Log absolute(f.fx.man, "abs", 256, target("file:///" + other.file("a.txt"), kServiceFlags));
    // kLineEnding alone does not allow folders to be made, so "none" is missing and this stream is
    // disabled.
    Log missing(f.fx.man, "missing", 256, target("file:///none/x.log", kLineEnding));
    absolute.openStreams();
    missing.openStreams();
    f.log.write("app");
    absolute.write("abs");
    missing.write("missing");
    EXPECT_NE(readFile(f.dir.file("logs/app.log")).find("app"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(f.dir.file("logs/app.log.idx")));
    EXPECT_NE(readFile(other.file("a.txt")).find("abs"), std::string::npos) << "absolute paths keep their name";
    EXPECT_FALSE(std::filesystem::exists(f.dir.file("none"))) << "folders are made only on request";
    std::string out;
    EXPECT_FALSE(missing.readLine(utils::Url(), out, 0)) << "the stream was disabled";
}

TEST(LSFile, FilesAreCreated0640) {
    // With a umask of 022 a file created with 0644 would stay 0644, so seeing 0640 shows the mode
    // comes from the creation call. The inner block ends before the umask is restored.
    const mode_t old = ::umask(022);
    {
        FileLog f;
        f.log.write("a");
        for (const char* name : {"debug.log", "debug.log.idx"}) {
            struct stat st {};
            ASSERT_EQ(::stat(f.file(name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
        }
    }
    ::umask(old);
}

TEST(LSFile, BrokenIndexIsRebuiltAtOpening) {
    struct Case {
        const char* name;
        // Each case plants a bad index, then forces a reopen. The index must come back equal to
        // the one written, and both reading and the next write must use it.
        std::string index;  // replaces the index file; "-" deletes it
    };
    const Case kCases[] = {
        {"missing", "-"},
        {"wrong first entry", std::string("\x05\0\0\0\0\0\0\0", 8)},
        {"torn entry", std::string("\x01\0\0\0\0\0\0\0\x20\0\0\0", 12)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        FileLog f;
        f.log.write("one");
        f.log.log("two\nthree");
        const Entries good = readIndex(f.file("debug.log.idx"));
        std::filesystem::remove(f.file("debug.log.idx"));
        if (c.index != "-") {
            std::FILE* idx = std::fopen(f.file("debug.log.idx").c_str(), "wb");
            std::fwrite(c.index.data(), 1, c.index.size(), idx);
            std::fclose(idx);
        }
        // The reopen runs indexValid, which finds the damage, and the index is rebuilt from the
        // log's lines.
        f.fx.man.setLogDirectory(f.dir.folder());  // reopens the streams
        EXPECT_EQ(readIndex(f.file("debug.log.idx")), good);
        EXPECT_EQ(f.line(2), std::string(kDate) + " three\r\n");
        f.log.write("four");
        // "four" gets index entry 3 only if the rebuilt index held exactly three entries.
        EXPECT_EQ(f.line(3), std::string(kDate) + " four\r\n");
    }
}

// Index bytes of the given entries.
std::string indexBytes(const Entries& entries) {
    // Each entry is written as 8 little-endian bytes, lowest byte first, which is the format of
    // the index file.
    std::string bytes;
    for (uint64_t v : entries)
        for (int i = 0; i < 8; ++i) bytes += static_cast<char>(v >> (8 * i));
    return bytes;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

TEST(LSFile, DamagedEntriesAreFoundAtOpening) {
    // These offsets lie far past the end of a three-line log, so the check against the log's
    // length catches them.
    const Entries huge = {1, 0x7000000000000000ull, 0x7000000000000010ull};
    struct Case {
        const char* name;
        Entries entries;
    };
    const Case kCases[] = {
        {"past the end", huge},
        {"backwards", {1, 40, 30}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        FileLog f;
        f.log.write("one");
        f.log.log("two\nthree");
        const Entries good = readIndex(f.file("debug.log.idx"));
        writeFile(f.file("debug.log.idx"), indexBytes(c.entries));
        f.fx.man.setLogDirectory(f.dir.folder());  // reopens the streams
        EXPECT_EQ(readIndex(f.file("debug.log.idx")), good);
        EXPECT_EQ(f.line(1), std::string(kDate) + " two\r\n");
    }
}

TEST(LSFile, IndexDamagedWhileOpenNeverMakesReadingThrow) {
    FileLog f;
    f.log.write("one");
    f.log.log("two\nthree");
    const Entries good = readIndex(f.file("debug.log.idx"));
    // Overwritten in place behind the stream's back.
    writeFile(f.file("debug.log.idx"), indexBytes({1, 0x7000000000000000ull, 0x7000000000000010ull}));
    std::string out;
    EXPECT_NO_THROW(f.log.readLine(utils::Url(), out, 1));
    // 64-byte buffers hold any of these lines whole.
    char a[64], b[64], c[64];
    char* buffers[] = {a, b, c};
    EXPECT_NO_THROW(f.log.readLines(utils::Url(), buffers, sizeof a, 0, 3));
    EXPECT_EQ(readIndex(f.file("debug.log.idx")), good) << "rebuilt";
    EXPECT_EQ(f.line(2), std::string(kDate) + " three\r\n");
}

TEST(LSFile, TwoLogsOnOneFileIndexWhereTheFileEnds) {
    // No date prefix here, so the lines are plain "first\r\n" (7 bytes) and "second\r\n" (8
    // bytes).
    FileLog f(target("file:///shared.log", kLineEnding | kAppend));
    Log other(f.fx.man, "other", 256, target("file:///shared.log", kLineEnding | kAppend));
    other.openStreams();
    f.log.write("first");
    other.write("second");
    f.log.write("third");
    EXPECT_EQ(readFile(f.file("shared.log")), "first\r\nsecond\r\nthird\r\n");
    // Each stream indexes where the shared file ends when it writes, not where its own last write
    // ended. "second" starts at 7, and "third" at 7 + 8 = 15.
    EXPECT_EQ(readIndex(f.file("shared.log.idx")), (Entries{1, 7, 15}));
    EXPECT_EQ(f.line(2), "third\r\n");
}

// What a planted link or file must not reach.
struct Victim {
    // A file outside the log folder holding "keep". If it still reads "keep" afterwards, nothing
    // wrote through the planted name.
    testing::TempDir elsewhere;
    std::string path = elsewhere.file("victim");
    Victim() { writeFile(path, "keep"); }
    std::string text() const { return readFile(path); }
};

TEST(LSFile, LinksAndOtherFilesInTheFolderAreNotFollowed) {
    const char* kNames[] = {"debug.log", "debug.log.idx"};
    for (const char* name : kNames) {
        SCOPED_TRACE(name);
        testing::TempDir dir;
        Victim victim;
        // The link stands where the log or the index file would be.
        ASSERT_EQ(::symlink(victim.path.c_str(), dir.file(name).c_str()), 0);
        testing::Fixture fx(dir.folder());
        // Without kAppend, opening would empty the file, so an unchanged victim shows the link was
        // never followed.
        Log log(fx.man, "debug", 256, target("file:///debug.log", kServiceFlags & ~kAppend));
        fx.man.start();
        log.write("a");
        EXPECT_EQ(victim.text(), "keep");
        std::string out;
        EXPECT_FALSE(log.readLine(utils::Url(), out, 0)) << "the stream was refused";
    }
    {
        SCOPED_TRACE("second name");
        testing::TempDir dir;
        Victim victim;
        // A hard link gives debug.log a second name. Only files with a single name are used, so
        // the stream is refused.
        ASSERT_EQ(::link(victim.path.c_str(), dir.file("debug.log").c_str()), 0);
        testing::Fixture fx(dir.folder());
        Log log(fx.man, "debug", 256, target("file:///debug.log", kLineEnding));
        // Built directly, outside the manager, so isEnabled() shows the outcome of opening.
        LSFile stream(target("file:///debug.log", kLineEnding), log);
        EXPECT_FALSE(stream.isEnabled());
        EXPECT_EQ(victim.text(), "keep");
    }
    {
        SCOPED_TRACE("fifo");
        testing::TempDir dir;
        // Opening a FIFO for reading can block until a writer appears; it is opened without
        // blocking, then refused because it is not a regular file.
        ASSERT_EQ(::mkfifo(dir.file("debug.log").c_str(), 0600), 0);
        testing::Fixture fx(dir.folder());
        Log log(fx.man, "debug", 256, target("file:///debug.log", kLineEnding));
        LSFile stream(target("file:///debug.log", kLineEnding), log);
        EXPECT_FALSE(stream.isEnabled()) << "opened without blocking and refused";
    }
}

TEST(LSFile, RotatingOverAPlantedLinkLeavesItsTargetAlone) {
    // Limit 10 bytes with one copy kept. A write that takes the file past the limit rotates it
    // afterwards.
    FileLog f(target("file:///debug.log", kLineEnding, 1, 10));
    Victim victim;
    // The symlink is planted where the first rotated copy goes.
    ASSERT_EQ(::symlink(victim.path.c_str(), f.file("debug.log.1").c_str()), 0);
    f.log.write("0123456789abc");  // past the limit: rotates
    f.log.write("next");
    EXPECT_EQ(victim.text(), "keep");
    // The rotated log now sits at debug.log.1 in place of the link, and the victim still reads
    // "keep".
    EXPECT_EQ(readFile(f.file("debug.log.1")), "0123456789abc\r\n") << "the link itself was replaced";
    EXPECT_EQ(readFile(f.file()), "next\r\n");
}

TEST(LSFile, UntrustworthyFolderIsRefusedWithAReason) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        const char* reason;
    };
    // Each case is a folder the stream must refuse. The sticky bit does not make an other-writable
    // folder acceptable, and uid 4242 is neither root nor this process.
    const Case kCases[] = {
        {"writable by others", 0777, 0, "is writable by others"},
        {"sticky and writable by others", 01777, 0, "is writable by others"},
        {"owned by another user", 0755, 4242, "neither root nor this process's user"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const std::string logs = dir.file("logs");
        ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(logs.c_str(), c.mode), 0);
        if (c.owner != 0) {
            ASSERT_EQ(::chown(logs.c_str(), c.owner, c.owner), 0);
        }
        // Fixture takes the folder with a trailing "/".
        testing::Fixture fx(logs + "/");
        Log log(fx.man, "debug", 256, target("file:///debug.log", kLineEnding));
        LSFile stream(target("file:///debug.log", kLineEnding), log);
        EXPECT_FALSE(stream.isEnabled());
        // getError() says why and names the folder, and no log file was created inside it.
        EXPECT_NE(stream.getError().find(c.reason), std::string::npos) << stream.getError();
        EXPECT_NE(stream.getError().find(logs), std::string::npos) << "names the folder";
        EXPECT_FALSE(std::filesystem::exists(logs + "/debug.log"));
    }
    testing::TempDir dir;
    testing::Fixture fx(dir.folder());
    Log log(fx.man, "debug", 256, target("file:///debug.log", kLineEnding));
    // A fresh temporary folder owned by this process passes the checks, and the error stays empty.
    LSFile trusted(target("file:///debug.log", kLineEnding), log);
    EXPECT_TRUE(trusted.isEnabled());
    EXPECT_EQ(trusted.getError(), "");
}

TEST(LSFile, OpeningWithoutAppendEmptiesBothFiles) {
    testing::TempDir dir;
    // All three runs share one folder. The first two append, and the third opens without kAppend.
    for (uint32_t flags : {kLineEnding | kAppend, kLineEnding | kAppend, kLineEnding}) {
        testing::Fixture fx(dir.folder());
        Log log(fx.man, "debug", 256, target("file:///debug.log", flags));
        fx.man.start();
        log.write("line");
    }
    // Two appending runs, then one that starts afresh.
    EXPECT_EQ(readFile(dir.file("debug.log")), "line\r\n");
    // The third run emptied both files before writing, so one line and the single entry 1 remain.
    EXPECT_EQ(readIndex(dir.file("debug.log.idx")), Entries{1});
}

TEST(LSFile, AppendingContinuesTheIndex) {
    testing::TempDir dir;
    for (int run = 0; run < 2; ++run) {
        testing::Fixture fx(dir.folder());
        Log log(fx.man, "debug", 256, target("file:///debug.log", kLineEnding | kAppend));
        fx.man.start();
        log.write("line");
    }
    // The second run's line starts after the 6 bytes of "line\r\n", so the index continues as {1,
    // 6}.
    EXPECT_EQ(readIndex(dir.file("debug.log.idx")), (Entries{1, 6}));
}

TEST(LSFile, ReadLinesCutsToTheBuffer) {
    FileLog f(target("file:///debug.log", kLineEnding));
    f.log.write("abc");
    f.log.write("0123456789abc");
    f.log.write("last");
    // Ten bytes per buffer: at most nine characters plus the terminating zero.
    char bufs[3][10];
    char* ptrs[3] = {bufs[0], bufs[1], bufs[2]};
    // Five lines asked for, three exist, so three are returned.
    ASSERT_EQ(f.log.readLines(utils::Url(), ptrs, 10, 0, 5), 3u) << "count is cut to the lines there are";
    EXPECT_STREQ(bufs[0], "abc") << "a line that fits loses its line ending";
    // "0123456789abc\r\n" does not fit and is cut to its first nine characters.
    EXPECT_STREQ(bufs[1], "012345678");
    EXPECT_STREQ(bufs[2], "last");
    EXPECT_EQ(f.log.readLines(utils::Url(), ptrs, 10, 1, 1), 1u);
    EXPECT_STREQ(bufs[0], "012345678");
    // The first line asked for is past the end, a buffer size of 0 is given, or no buffers at all:
    // each returns 0 lines.
    EXPECT_EQ(f.log.readLines(utils::Url(), ptrs, 10, 4, 1), 0u);
    EXPECT_EQ(f.log.readLines(utils::Url(), ptrs, 0, 0, 1), 0u);
    EXPECT_EQ(f.log.readLines(utils::Url(), nullptr, 10, 0, 1), 0u);
}

TEST(LSFile, RotationBySize) {
    // Limit 20. The first line brings the file to 12 bytes, and the second brings it to 24, past
    // the limit, so the file rotates after that write.
    FileLog f(target("file:///debug.log", kLineEnding | kAppend, 1, 20));
    f.log.write("0123456789");  // 12 bytes
    f.log.write("abcdefghij");  // 24 bytes: past the limit, rotated
    EXPECT_EQ(readFile(f.file("debug.log.1")), "0123456789\r\nabcdefghij\r\n");
    // Only the log is copied. The index of the copy is not kept, and the current files are
    // emptied, not removed.
    EXPECT_FALSE(std::filesystem::exists(f.file("debug.log.1.idx")));
    EXPECT_EQ(readFile(f.file()), "");
    EXPECT_EQ(readFile(f.file("debug.log.idx")), "");
    f.log.write("next");
    EXPECT_EQ(readFile(f.file()), "next\r\n");
    EXPECT_EQ(readIndex(f.file("debug.log.idx")), Entries{1});
    EXPECT_EQ(f.line(0), "next\r\n");
}

TEST(LSFile, RotationKeepsNumberedCopies) {
    // Keep 2 and limit 5. Every line is 7 bytes or more, so each write rotates. After "third", .2
    // holds "second", .1 holds "third", and "first" was dropped when .1 moved to .2.
    FileLog f(target("file:///debug.log", kLineEnding, 2, 5));
    f.log.write("first");
    f.log.write("second");
    f.log.write("third");
    EXPECT_EQ(readFile(f.file("debug.log.2")), "second\r\n");
    EXPECT_EQ(readFile(f.file("debug.log.1")), "third\r\n");
    EXPECT_FALSE(std::filesystem::exists(f.file("debug.log.3")));
}

TEST(LSFile, KeepZeroEmptiesInPlaceAndNoSizeRotationNeverRotates) {
    // With keep 0, a rotation empties the file in place and makes no numbered copy.
    FileLog f(target("file:///debug.log", kLineEnding, 0, 5));
    // kNoSizeRotation ignores the 5-byte limit. Three lines of 9 bytes each ("123456" plus a digit
    // plus "\r\n") make 27 bytes and stay in one file.
    Log never(f.fx.man, "never", 256, target("file:///never.log", kLineEnding | kNoSizeRotation, 1, 5));
    never.openStreams();
    f.log.write("123456");
    EXPECT_EQ(readFile(f.file()), "");
    EXPECT_FALSE(std::filesystem::exists(f.file("debug.log.1")));
    for (int i = 0; i < 3; ++i) never.write("123456" + std::to_string(i));
    EXPECT_EQ(readFile(f.file("never.log")).size(), 3 * 9u);
    EXPECT_FALSE(std::filesystem::exists(f.file("never.log.1")));
}

LogTarget daily(uint32_t nextRotation, uint32_t flags = kLineEnding) {
    // Daily rotation at 04:30, with no size limit. nextRotation is the stored time of the next
    // rotation: 0 lets the first check schedule it, and kNotScheduled disables it.
    LogTarget t = target("file:///debug.log", flags, 1, 0);
    t.rotationMode = kDaily;
    t.rotationMinute = 30;
    t.rotationHour = 4;
    t.nextRotation = nextRotation;
    return t;
}

constexpr uint64_t kHourMs = 3'600'000;
// The time, in the units nextRotationTime() returns, at which the first daily rotation is
// expected.
constexpr uint32_t kDecember14At0430 = 1797222600;

TEST(LSFile, RotationByTime) {
    FileLog f(daily(0));
    f.log.write("a");
    // nextRotation 0 is not treated as due. The check only sets the next time.
    f.fx.man.housekeep();  // the first check schedules it
    EXPECT_FALSE(std::filesystem::exists(f.file("debug.log.1")));
    EXPECT_EQ(f.log.nextRotationTime(), kDecember14At0430);

    // Eight hours moves the calendar past the scheduled time. The next housekeep rotates the file
    // and schedules one day (86400) later.
    f.fx.calendar.advance(std::chrono::milliseconds(8 * kHourMs));  // 05:07 next day
    f.fx.man.housekeep();
    EXPECT_EQ(readFile(f.file("debug.log.1")), "a\r\n");
    EXPECT_EQ(readFile(f.file()), "");
    EXPECT_EQ(f.log.nextRotationTime(), kDecember14At0430 + 86400);

    // Due again, but empty: only rescheduled.
    f.fx.calendar.advance(std::chrono::milliseconds(24 * kHourMs));
    f.fx.man.housekeep();
    EXPECT_EQ(readFile(f.file("debug.log.1")), "a\r\n");
    EXPECT_EQ(f.log.nextRotationTime(), kDecember14At0430 + 2 * 86400);
}

TEST(LSFile, DueEmptyStreamRotatesWithRotateEmpty) {
    // No line is ever written, yet with kRotateEmpty the due rotation still makes .1.
    FileLog f(daily(0, kLineEnding | kRotateEmpty));
    f.fx.man.housekeep();
    f.fx.calendar.advance(std::chrono::milliseconds(8 * kHourMs));
    f.fx.man.housekeep();
    EXPECT_TRUE(std::filesystem::exists(f.file("debug.log.1")));
}

TEST(LSFile, UnscheduledNeverRotates) {
    FileLog f(daily(kNotScheduled));
    f.log.write("a");
    f.fx.calendar.advance(std::chrono::milliseconds(50 * kHourMs));
    f.fx.man.housekeep();
    EXPECT_FALSE(std::filesystem::exists(f.file("debug.log.1")));
}

TEST(LSFile, SetRotationSchedulesTheNextTime) {
    FileLog f;
    const std::shared_ptr<LogStream> s = f.fx.man.createStream(target("file:///other.log", kLineEnding), f.log);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->getNextRotation(), kNotScheduled);
    // Daily at 04:30 on day 1; the time computed matches the one housekeep scheduled above.
    s->setRotation(kDaily, 30, 4, 1);
    EXPECT_EQ(s->getNextRotation(), kDecember14At0430);
    s->setRotationDay(0);
    EXPECT_EQ(s->getRotationDay(), 1u) << "a day of 0 is ignored";
}

// Free space from the test, and the folders it was asked about.
struct FreeSpace {
    // The free byte count the test sets, and each folder the stream asked about; asked is read
    // only under mu.
    std::atomic<uint64_t> bytes{100'000'000};
    std::mutex mu;
    std::vector<std::string> asked;
    FreeSpaceSource source() {
        return [this](const std::string& folder) -> std::optional<uint64_t> {
            std::lock_guard lock(mu);
            asked.push_back(folder);
            return bytes.load();
        };
    }
};

// Below 10,000,000 free bytes: one notice in place of the line, then the
// lines are dropped and counted, each asking again, until the first line
// after space came back, which says how many were lost.
TEST(LSFile, FreeSpaceGuard) {
    FreeSpace space;
    // Five million free bytes is below the 10,000,000 threshold. The notice replaces "a", and "a"
    // counts as the first lost line.
    space.bytes = 5'000'000;
    FileLog f(target("file:///debug.log", kLineEnding), space.source());
    f.log.write("a");
    // Both lines are dropped, which makes three lost.
    f.log.log("b\nc");  // two lines
    // Past the check period, so "d" triggers a new check, which is still low. "d" is dropped as
    // the fourth lost line.
    f.fx.clock.advance(std::chrono::milliseconds(120'001));
    f.log.write("d");  // still low
    space.bytes = 50'000'000;
    // The check finds room, so "e" is written after the line that says four were lost, with the
    // reason of the first failure (ENOSPC's text).
    f.log.write("e");
    f.log.write("f");  // within the allowance
    EXPECT_EQ(readFile(f.file()),
              "There is no free space on the disk.\r\n4 line(s) of this log were lost: No space left on device.\r\n"
              "e\r\nf\r\n");
    std::lock_guard lock(space.mu);
    // Asked at "a", at "b\nc", at "d" and at "e". "f" fell within the allowance the last check
    // granted.
    ASSERT_EQ(space.asked.size(), 4u);
    EXPECT_EQ(space.asked[0], f.dir.folder());
}

TEST(LSFile, FreeSpaceIsAskedAgainAfterTheAllowance) {
    FreeSpace space;
    // As the comment in the code says, 2000 bytes over the threshold make an allowance of 20.
    // Three lines of 12 bytes pass it once, so two asks are made in all.
    space.bytes = 10'000'000 + 100 * 20;  // an allowance of 20 bytes
    FileLog f(target("file:///debug.log", kLineEnding), space.source());
    for (int i = 0; i < 3; ++i) f.log.write("012345678" + std::to_string(i));
    std::lock_guard lock(space.mu);
    EXPECT_EQ(space.asked.size(), 2u) << "asked first, then after more than 20 bytes";
}

// Restores the working directory at scope end.
struct InFolder {
    // The working directory is process-wide, so it must be put back even when an assertion ends
    // the test early.
    explicit InFolder(const std::string& folder) : old(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~InFolder() { std::filesystem::current_path(old); }
    std::filesystem::path old;
};

TEST(LSFile, AnEmptyLogFolderIsNotFull) {
    testing::TempDir dir;
    // An empty log folder means relative files land in the working directory.
    InFolder in(dir.file(""));
    {
        // The system's own answer for the working directory.
        testing::Fixture fx("");
        Log log(fx.man, "debug", 256, target("file:///debug.log", kLineEnding));
        fx.man.start();
        log.write("a");
    }
    EXPECT_EQ(readFile(dir.file("debug.log")), "a\r\n");
    FreeSpace space;
    // The same empty folder with the test's source: the folder asked about is ".", not "".
    testing::Fixture fx("", {}, space.source());
    Log log(fx.man, "debug", 256, target("file:///debug.log", kLineEnding));
    fx.man.start();
    log.write("b");
    std::lock_guard lock(space.mu);
    ASSERT_EQ(space.asked.size(), 1u);
    EXPECT_EQ(space.asked[0], ".");
}

TEST(LSFile, UnansweredFreeSpaceKeepsWriting) {
    std::atomic<int> asked{0};
    // A source with no answer is not taken as a full disk. Writing goes on, and the question waits
    // for the next period.
    FileLog f(target("file:///debug.log", kLineEnding), [&](const std::string&) -> std::optional<uint64_t> {
        ++asked;
        return std::nullopt;
    });
    f.log.write("a");
    f.log.write("b");
    EXPECT_EQ(readFile(f.file()), "a\r\nb\r\n");
    EXPECT_EQ(asked, 1) << "asked again only after the period";
    // 120,001 ms is just past the check period, so "c" asks again.
    f.fx.clock.advance(std::chrono::milliseconds(120'001));
    f.log.write("c");
    EXPECT_EQ(asked, 2);
}

// A file-size limit (RLIMIT_FSIZE, with SIGXFSZ ignored) for this
// process while it lives; the old limit and disposition come back after.
class FileSizeLimit {
public:
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG ("File too large") instead of
    // ending the process.
    FileSizeLimit() {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldSignal_ = signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, oldSignal_);
    }
    bool set(rlim_t bytes) {
        // Only the soft limit changes; the hard limit is kept from the saved values.
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        return setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    bool lift() { return setrlimit(RLIMIT_FSIZE, &old_) == 0; }

private:
    rlimit old_{};
    sighandler_t oldSignal_ = SIG_DFL;
};

// The log holds only whole lines, and its index one entry where each begins.
void expectWholeLinesAndIndex(const std::string& log, const Entries& index) {
    // Builds the expected index from the log bytes: entry 1 for offset 0, then one entry after
    // each "\n" that is not the last byte. Each "\n" must follow "\r", or a line was torn.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n') << log;
    Entries expected;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (i == 0) expected.push_back(1);
        if (log[i] == '\n' && i + 1 < log.size()) expected.push_back(i + 1);
        if (log[i] == '\n') {
            EXPECT_TRUE(i > 0 && log[i - 1] == '\r') << "a torn line at " << i << ": " << log;
        }
    }
    EXPECT_EQ(index, expected) << log;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Searching again from at + 1 also counts matches that overlap.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A disk that fills between two free-space checks (here a file-size limit
// at every offset around the message): a failed write leaves no torn line,
// tells "no free space" once when the notice fits, and the first line that
// gets through again says how many lines were lost. The index matches.
TEST(LSFile, AFailedWriteLeavesWholeLinesAndSaysOnceThatLinesWereLost) {
    // Each message is tried with the size limit at many offsets past the current end, in both flag
    // sets, so a failure can hit any part of the prefix, the text or the "\r\n".
    const std::string kMessages[] = {
        "a",
        "x\ny",
        std::string(100, 'm'),
        "line\r\nnext\n",
        "\n\n",
        "",
        "[bracket] " + std::string(40, 'b') + "\n" + std::string(40, 'c'),
        "\r",
    };
    const uint64_t kOffsets[] = {0, 1, 2, 3, 5, 10, 23, 36, 37, 38, 39, 50, 70, 99, 150};
    // Emptied at opening, and appending as the service's logs do.
    const uint32_t kFlags[] = {kLineEnding | kDatePrefix | kNoDateOnBracket, kServiceFlags | kNoDateOnBracket};
    for (const std::string& message : kMessages) {
        for (const uint64_t offset : kOffsets) {
            for (const uint32_t flags : kFlags) {
                SCOPED_TRACE(::testing::PrintToString(message) + " limit +" + std::to_string(offset) + " flags " +
                             std::to_string(flags));
                FileLog f(target("file:///debug.log", flags));
                f.log.write("first");
                const uint64_t before = readFile(f.file()).size();
                {
                    FileSizeLimit limit;
                    // Writing "first" has already fixed the file length, so the limit counts from
                    // there.
                    ASSERT_TRUE(limit.set(before + offset));
                    f.log.write(message);
                    f.log.write("b");
                    ASSERT_TRUE(limit.lift());
                    f.log.write("c");
                }
                const std::string log = readFile(f.file());
                expectWholeLinesAndIndex(log, readIndex(f.file("debug.log.idx")));
                EXPECT_LE(occurrences(log, "There is no free space on the disk."), 1u);
                // " c\r\n" is 4 bytes after the date, so this checks that "c" is the last line.
                EXPECT_EQ(log.rfind(std::string(kDate) + " c\r\n"), log.size() - std::strlen(kDate) - 4) << log;
                const std::size_t lost = occurrences(log, " line(s) of this log were lost: File too large.");
                const bool allWritten = log.find(" b\r\n") != std::string::npos;
                // "b" missing means lines were lost, and then exactly one line must report it.
                // When everything fit, none does.
                EXPECT_EQ(lost, allWritten ? 0u : 1u) << log;
                // What is read back by number is what the file holds.
                std::string joined;
                const uint64_t lines = readIndex(f.file("debug.log.idx")).size();
                for (uint64_t n = 0; n < lines; ++n) joined += f.line(n);
                // Reading every indexed line back and joining them gives the whole file only if
                // the index and the log agree.
                EXPECT_EQ(joined, log);
            }
        }
    }
    // The message that did not fit and "b" after it: two lines lost.
    FileLog f(target("file:///debug.log", kLineEnding));
    f.log.write("first");
    {
        FileSizeLimit limit;
        // "first\r\n" is 7 bytes with no date. The 102-byte line cannot fit in the 50 bytes of
        // room, but the 37-byte notice can.
        ASSERT_TRUE(limit.set(readFile(f.file()).size() + 50));
        f.log.write(std::string(100, 'm'));
        f.log.write("b");
        ASSERT_TRUE(limit.lift());
    }
    f.log.write("c");
    // The notice is written once, in place of the failed message. That message and "b" are the two
    // lost lines, told before "c" with the EFBIG text.
    EXPECT_EQ(
        readFile(f.file()),
        "first\r\nThere is no free space on the disk.\r\n2 line(s) of this log were lost: File too large.\r\nc\r\n");
}

// The same on a real full file system: a small tmpfs in a mount namespace
// of this process.
TEST(LSFile, AFullDiskLeavesWholeLinesAndTheIndexInStep) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs";
    // A private mount namespace, with "/" made recursively private, keeps the tmpfs mount from
    // showing outside this process.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    testing::TempDir dir;
    // A 64 KiB tmpfs; the 52 KiB filler below leaves roughly 12 KiB for the log and its index.
    ASSERT_EQ(mount("tmpfs", dir.folder().c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << std::strerror(errno);
    {
        // The last check found room: the disk fills before the next.
        FreeSpace space;
        // The FreeSpace source keeps reporting 100,000,000 bytes, so the guard never steps in and
        // the writes fail on the real disk.
        testing::Fixture fx(dir.folder(), {}, space.source());
        Log log(fx.man, "debug", 256, target("file:///debug.log", kLineEnding));
        fx.man.start();
        // Most of the space taken by something else.
        const std::string filler = dir.file("filler");
        {
            std::FILE* f = std::fopen(filler.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            const std::string block(1024, 'f');
            for (int i = 0; i < 52; ++i) std::fwrite(block.data(), 1, block.size(), f);
            std::fclose(f);
        }
        // Lines of 300 bytes or more, growing by 7 each, fill the room part way through the loop.
        for (int i = 0; i < 40; ++i) log.log("%03d %s", i, std::string(300 + 7 * i, 'a' + i % 26).c_str());
        const std::string full = readFile(dir.file("debug.log"));
        expectWholeLinesAndIndex(full, readIndex(dir.file("debug.log.idx")));
        // Forty lines of at least 300 bytes would exceed 12,000 bytes, so a smaller file shows
        // some writes failed.
        ASSERT_LT(full.size(), 40u * 300) << "the disk never filled";
        ASSERT_EQ(::unlink(filler.c_str()), 0);
        log.write("back");
        const std::string log_ = readFile(dir.file("debug.log"));
        expectWholeLinesAndIndex(log_, readIndex(dir.file("debug.log.idx")));
        // Once the filler is gone, the first line written reports the loss with ENOSPC's text and
        // comes right before "back".
        EXPECT_EQ(occurrences(log_, " line(s) of this log were lost: No space left on device.\r\nback\r\n"), 1u)
            << log_.substr(log_.size() > 400 ? log_.size() - 400 : 0);
    }
    EXPECT_EQ(umount2(dir.folder().c_str(), MNT_DETACH), 0);
}

// Many writers on one log: every line arrives whole, once, and the index
// finds each one. Set-up calls run at the same time.
TEST(LSFile, ManyThreadsWriteWholeLines) {
    FileLog f;
    // Category 2 is on, so the writers' lines go out with the "{info}" tag.
    ASSERT_TRUE(f.log.registerCategory({"info", "Global information", 2, 0, false}));
    ASSERT_TRUE(f.log.setCategory(2, true));
    constexpr int kThreads = 8;
    constexpr int kLines = 1500;
    std::atomic<bool> done{false};
    // Runs set-up calls at the same time as the writers: registering and toggling a category,
    // creating and destroying a second log on a "rec" stream, and housekeeping.
    std::thread setup([&] {
        for (int i = 0; !done; ++i) {
            f.log.registerCategory({"vpnMgr", "Vpncmgr information", 4, 0, false});
            f.log.setCategory(4, i % 2 == 0);
            f.log.setCategory("vpnMgr", i % 2 != 0);
            Log other(f.fx.man, "other" + std::to_string(i % 3), 256, target("rec:///" + std::to_string(i), 0));
            f.fx.man.housekeep();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) f.log.log(2u, "writer %d line %d of a longer text", t, i);
        });
    }
    for (auto& w : writers) w.join();
    done = true;
    setup.join();

    std::set<std::pair<int, int>> seen;
    const uint64_t total = uint64_t{kThreads} * kLines;
    for (uint64_t n = 0; n < total; ++n) {
        const std::string line = f.line(n);
        int t = -1;
        int i = -1;
        char tail[32] = "";
        // Three fields must parse: the writer, the line number and "text" from %31s, which stops
        // at whitespace. The last two bytes must be "\r\n".
        ASSERT_EQ(
            std::sscanf(line.c_str(), "[13/Dec/2026 21:07:18] {info} writer %d line %d of a longer %31s", &t, &i, tail),
            3)
            << line;
        ASSERT_EQ(std::string(tail) + line.substr(line.size() - 2), "text\r\n") << line;
        seen.emplace(t, i);
    }
    // 12,000 lines read and 12,000 distinct (writer, line) pairs: every line arrived once and was
    // whole.
    EXPECT_EQ(seen.size(), total);
    std::string out;
    // No line past the last one, so nothing extra was indexed.
    EXPECT_FALSE(f.log.readLine(utils::Url(), out, total));
}

// Reading back is safe only under the stream's config lock, which
// Log::readLine takes; a debug build stops a caller that reads without it.
TEST(LSFileDeathTest, ReadingBackWithoutTheConfigLockAborts) {
#ifdef NDEBUG
    GTEST_SKIP() << "the lock checks run in debug builds only";
#else
    // In threadsafe style the child runs this test again from its start. Its temporary folders are
    // left behind when it dies.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again from its start and dies before its
    // folders go: they are made inside this one, which this process removes.
    testing::TempDir forChild;
    const char* saved = std::getenv("TMPDIR");
    const std::string before = saved ? saved : "";
    ::setenv("TMPDIR", forChild.folder().c_str(), 1);
    struct Restore {
        bool had;
        std::string value;
        ~Restore() { had ? ::setenv("TMPDIR", value.c_str(), 1) : ::unsetenv("TMPDIR"); }
    } restore{saved != nullptr, before};
    FileLog f;
    f.log.write("a");
    auto stream = std::make_shared<LSFile>(target("file:///debug.log", kServiceFlags), f.log);
    std::string out;
    char line[64];
    char* buffers[] = {line};
    {
        // Holding the config lock, as Log::readLine does, reading directly from the stream is
        // allowed.
        LogStream::MutexRWGuard guard(stream.get(), LogStream::MutexRWGuard::kConfig);
        stream->readLine(out, 0);
        stream->readLines(buffers, sizeof line, 0, 1);
    }
    // Without the lock a debug build aborts with this message, for both readLine and readLines.
    EXPECT_DEATH(stream->readLine(out, 0), "lock not held by the caller");
    EXPECT_DEATH(stream->readLines(buffers, sizeof line, 0, 1), "lock not held by the caller");
#endif
}

}  // namespace
}  // namespace vantrel::log
