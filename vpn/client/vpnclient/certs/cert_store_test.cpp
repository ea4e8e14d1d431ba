#include "client/vpnclient/certs/cert_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "utils/testing/temp_folder.h"
#include "utils/unique_fd.h"

namespace vantrel::vpnclient::certs {
namespace {

using utils::testing::TempFolder;
using namespace std::string_literals;

constexpr const char* kFpA = "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9";
constexpr const char* kFpALower = "0a:1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:e8:f9";
constexpr const char* kFpB = "FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00";

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeAll(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> folderNames(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    while (dir != nullptr) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (dir != nullptr) ::closedir(dir);
    return names;
}

class CertStoreTest : public ::testing::Test {
protected:
    TempFolder folder_;
    std::string path_ = folder_ / "tvxstore.txt";
};

// A file as a user or an older version may have left it: the lines that
// hold an entry count, everything else is skipped, and a save that changes
// something writes the entries back one line each in key order.
TEST_F(CertStoreTest, ReadsAHandWrittenFile) {
    const std::string file = std::string() +
                             // lower-case hex kept as read, CRLF accepted
                             "0a:1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:e8:f9\t001\tvpn.example.test:443\r\n" +
                             "garbage line\n" + "\n" +
                             // 15 pairs only
                             "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8\t001\tshort:1\n" +
                             // no TAB after the digits
                             "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\t011 notab:2\n" +
                             // a digit that is not 0 or 1
                             "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\t021\tbaddigit:3\n" +
                             // the same key again: the later line wins
                             "FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00\t110\tvpn.example.test:443\n" +
                             // an empty key still counts
                             "FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00\t000\t\n" +
                             // the comma of the pattern's bracket stands for itself
                             "FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00\t1,1\tcomma:5\n" +
                             // text behind the key's TAB is not part of the key
                             "FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00\t100\tmore:6\textra\n" +
                             // the last line without a line feed
                             "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\t111\tlast:7";
    writeAll(path_, file);
    CertStore store(path_);
    ASSERT_TRUE(store.load());
    EXPECT_EQ(store.lastError(), CertStore::kNoError);

    const auto entries = store.entries();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries.at("vpn.example.test:443").fingerprint, kFpB);
    EXPECT_EQ(entries.at("vpn.example.test:443").flags, 6);
    EXPECT_EQ(entries.at("").flags, 0);
    EXPECT_EQ(entries.at("comma:5").flags, 5);
    EXPECT_EQ(entries.at("more:6").flags, 4);
    EXPECT_EQ(entries.at("last:7").flags, 7);
    EXPECT_FALSE(store.contains("short:1"));
    EXPECT_FALSE(store.contains("baddigit:3"));

    ASSERT_TRUE(store.put("new:8", kFpA, 0));
    ASSERT_TRUE(store.save());
    EXPECT_EQ(readAll(path_),
              "FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00\t000\t\n"
              "FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00\t101\tcomma:5\n"
              "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\t111\tlast:7\n"
              "FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00\t100\tmore:6\n"
              "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\t000\tnew:8\n"
              "FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00\t110\tvpn.example.test:443\n");
}

// A file an editor saved (a byte-order mark, CRLF line ends) with a comment
// and a damaged line: the mark is no part of the first fingerprint, and a
// save that changes nothing (a connection to a server already accepted)
// leaves the file alone, bytes, inode and time stamp.
TEST_F(CertStoreTest, AnUnchangedStoreLeavesTheFileAsItIs) {
    const std::string file = "\xEF\xBB\xBF"s + kFpA + "\t001\tfirst.example.test:4090\r\n" +
                             "# accepted at the help desk\r\n" + "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7\t0\r\n" +
                             kFpB + "\t110\tsecond.example.test:443\r\n";
    writeAll(path_, file);
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    CertStore store(path_);
    ASSERT_TRUE(store.load());
    const auto entries = store.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at("first.example.test:4090").fingerprint, kFpA);
    EXPECT_TRUE(store.matches("first.example.test:4090", kFpALower));

    // The same answers again, as the check puts them after a connection.
    ASSERT_TRUE(store.put("first.example.test:4090", kFpA, 1));
    ASSERT_TRUE(store.put("second.example.test:443", kFpB, 6));
    ASSERT_TRUE(store.save());
    EXPECT_EQ(store.lastError(), CertStore::kNoError);
    ASSERT_TRUE(store.save());
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    EXPECT_EQ(readAll(path_), file);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // A change is written, in the file's format.
    ASSERT_TRUE(store.put("second.example.test:443", kFpA, 0));
    ASSERT_TRUE(store.save());
    EXPECT_EQ(readAll(path_),
              std::string(kFpA) + "\t001\tfirst.example.test:4090\n" + kFpA + "\t000\tsecond.example.test:443\n");
}

// Byte-order marks where files were joined or a line put in front: at the
// start of any line they are no part of it, so the entry matches its
// certificate, and a save (for another server) writes it without them and
// reads back the same.
TEST_F(CertStoreTest, AByteOrderMarkAtTheStartOfAnyLineIsNoPartOfIt) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string marked = std::string(kFpA) + "\t001\tb.example.test:4090\n";
    const std::string other = std::string(kFpB) + "\t000\tc.example.test:4090\n";
    const struct {
        const char* name;
        std::string file;
    } kCases[] = {
        {"two marks in front of the file", bom + bom + marked + other},
        {"a comment put in front of a file with one", "# from the help desk\n" + bom + marked + other},
        {"a file with one joined to another", other + bom + marked},
        {"a mark and CRLF", "# joined\r\n" + bom + std::string(kFpA) + "\t001\tb.example.test:4090\r\n" + other},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        writeAll(path_, c.file);
        CertStore store(path_);
        ASSERT_TRUE(store.load());
        EXPECT_TRUE(store.matches("b.example.test:4090", kFpALower));
        const auto loaded = store.entries();
        ASSERT_EQ(loaded.size(), 2u);
        EXPECT_EQ(loaded.at("b.example.test:4090"), (CertStoreEntry{kFpA, 1}));

        // Another server's answer saved: the marked line goes first.
        ASSERT_TRUE(store.put("a.example.test:4090", kFpB, 2));
        ASSERT_TRUE(store.save());
        EXPECT_EQ(readAll(path_), std::string(kFpB) + "\t010\ta.example.test:4090\n" + marked + other);
        CertStore again(path_);
        ASSERT_TRUE(again.load());
        auto expected = loaded;
        expected["a.example.test:4090"] = CertStoreEntry{kFpB, 2};
        EXPECT_EQ(again.entries(), expected);
        EXPECT_TRUE(again.matches("b.example.test:4090", kFpA));
    }
}

// Text in front of the fingerprint becomes part of the first field; a line
// whose digits' field is then too short is skipped, not a crash.
TEST_F(CertStoreTest, TextInFrontOfTheFingerprint) {
    writeAll(path_,
             "x0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\t001\tfront:1\n"
             "a\tb\t0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\t001\tshifted:2\n");
    CertStore store(path_);
    ASSERT_TRUE(store.load());
    const auto entries = store.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.at("front:1").fingerprint, "x0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9");
}

// What the program writes reads back to the same bytes: names in other
// scripts, a NUL inside a name, keys ordered as UTF-16 units compare (U+1F600
// is a surrogate pair, D83D DE00, so it sorts before U+FF01 although its
// UTF-8 bytes sort after).
TEST_F(CertStoreTest, RoundTripIsByteExact) {
    const std::string a = kFpA;
    const std::string b = kFpB;
    const std::string withNul =
        a + "\t001\tgw.example.test:4090\n"s +                                                           //
        b + "\t010\tserver\0with-nul:443\n"s +                                                           //
        a + "\t100\t\u0441\u0435\u0440\u0432\u0435\u0440.\u043f\u0440\u0438\u043c\u0435\u0440:443\n"s +  //
        b + "\t111\t\u6771\u4eac.test:1\n"s +                                                            //
        a + "\t011\t\U0001F600.test:2\n"s +                                                              //
        b + "\t000\t\uFF01.test:3\n"s;
    writeAll(path_, withNul);
    CertStore store(path_);
    ASSERT_TRUE(store.load());
    EXPECT_EQ(store.entries().size(), 6u);
    EXPECT_TRUE(store.contains("server\0with-nul:443"s));
    ASSERT_TRUE(store.save());
    EXPECT_EQ(readAll(path_), withNul);
}

TEST_F(CertStoreTest, KeysWithFieldOrLineBreaksAreRefused) {
    CertStore store(path_);
    ASSERT_TRUE(store.put("good:1", kFpA, 1));
    const std::string refused[] = {"tab\there:1", "line\nfeed:1", "carriage\rreturn:1", "end:1\n", "\t"};
    for (const std::string& key : refused) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(store.put(key, kFpA, 1));
        EXPECT_FALSE(store.contains(key));
    }
    EXPECT_FALSE(store.put("fp:1", std::string(kFpA) + "\t111\tinjected:2", 0));
    // A read would drop the mark: the entry would change across a save.
    EXPECT_FALSE(store.put("marked:1", "\xEF\xBB\xBF"s + kFpA, 0));
    EXPECT_FALSE(store.contains("marked:1"));
    ASSERT_TRUE(store.save());
    EXPECT_EQ(readAll(path_), std::string(kFpA) + "\t001\tgood:1\n");
}

TEST_F(CertStoreTest, FlagsKeepTheirLowThreeBitsAndMatchIgnoresCase) {
    CertStore store(path_);
    ASSERT_TRUE(store.put("a:1", kFpA, 0x1e));
    EXPECT_EQ(store.flags("a:1"), 6);
    EXPECT_EQ(store.flags("missing:1"), 0);
    EXPECT_TRUE(store.matches("a:1", kFpALower));
    EXPECT_FALSE(store.matches("a:1", kFpB));
    EXPECT_FALSE(store.matches("missing:1", kFpA));
    store.remove("a:1");
    EXPECT_FALSE(store.contains("a:1"));
}

// A file that cannot be read leaves the entries as they were; a FIFO or a
// folder in the file's place is no file (and a FIFO must not hang the read).
// Only a missing file is an empty store; one that is there but cannot be
// read whole is another failure, so that it is never written over.
TEST_F(CertStoreTest, UnreadableFileLeavesTheEntries) {
    struct Case {
        const char* name;
        std::function<int(const char*)> make;
        int error;
    };
    const Case cases[] = {
        {"missing", [](const char*) { return 0; }, CertStore::kLoadFailed},
        {"folder", [](const char* path) { return ::mkdir(path, 0700); }, CertStore::kReadFailed},
        {"fifo", [](const char* path) { return ::mkfifo(path, 0600); }, CertStore::kReadFailed},
        {"over the read limit",
         [](const char* path) {
             // Entries all through, one byte past 16 MiB.
             const std::string line = std::string(kFpA) + "\t001\tserver:1\n";
             std::string text;
             while (text.size() <= 16 * 1024 * 1024) text += line;
             writeAll(path, text.substr(0, 16 * 1024 * 1024 + 1));
             return 0;
         },
         CertStore::kReadFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string path = folder / "tvxstore.txt";
        ASSERT_EQ(c.make(path.c_str()), 0);
        CertStore store(path);
        ASSERT_TRUE(store.put("kept:1", kFpA, 1));
        EXPECT_FALSE(store.load());
        EXPECT_EQ(store.lastError(), c.error);
        EXPECT_TRUE(store.contains("kept:1"));
    }
}

// The user's store lives in $XDG_CONFIG_HOME/Vantrel/VpnClient; the first
// save makes the folders 0700 and the file 0600.
TEST_F(CertStoreTest, FirstSaveMakesTheUsersFolderAndFile) {
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1), 0);
    const std::string expected = folder_ / "config/Vantrel/VpnClient/tvxstore.txt";
    EXPECT_EQ(CertStore::storePath(), expected);
    CertStore& store = CertStore::instance();
    EXPECT_EQ(store.path(), expected);
    EXPECT_FALSE(store.load());
    ASSERT_TRUE(store.put("vpn.example.test:443", kFpA, 1));
    ASSERT_TRUE(store.save());
    EXPECT_EQ(readAll(expected), std::string(kFpA) + "\t001\tvpn.example.test:443\n");
    struct stat info {};
    ASSERT_EQ(::stat(expected.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((folder_ / "config/Vantrel/VpnClient").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((folder_ / "config/Vantrel").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// A write that fails half-way (here: the file size limit) leaves the old
// file whole and no stray file beside it.
TEST_F(CertStoreTest, FailedSaveKeepsTheOldFile) {
    const std::string old = std::string(kFpA) + "\t001\told:1\n";
    writeAll(path_, old);
    CertStore store(path_);
    ASSERT_TRUE(store.load());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(store.put("server-" + std::to_string(i) + ":443", kFpB, 2));

    ASSERT_NE(::signal(SIGXFSZ, SIG_IGN), SIG_ERR);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool saved = store.save();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);

    EXPECT_FALSE(saved);
    EXPECT_EQ(store.lastError(), CertStore::kSaveFailed);
    EXPECT_EQ(store.lastErrno(), EFBIG);
    EXPECT_EQ(readAll(path_), old);
    EXPECT_EQ(folderNames(folder_.path()), (std::vector<std::string>{"tvxstore.txt", "tvxstore.txt.lock"}));

    ASSERT_TRUE(store.save());
    EXPECT_EQ(store.lastError(), CertStore::kNoError);
    EXPECT_EQ(CertStore(path_).load(), true);
}

// Two sessions of one user, each with its own store on the same file: a save
// keeps what the other saved since its load (its new and changed entries,
// and keys it removed stay removed unless this one put them again), and
// writes only this session's own answers over it.
TEST_F(CertStoreTest, TwoSessionsKeepEachOthersEntries) {
    const std::string fpA = kFpA;
    const std::string fpB = kFpB;
    writeAll(path_, fpA + "\t001\tshared:1\n" + fpA + "\t000\tdropped-by-b:2\n" + fpA + "\t000\tmine:3\n");
    CertStore a(path_);
    CertStore b(path_);
    ASSERT_TRUE(a.load());
    ASSERT_TRUE(b.load());

    // b accepts a changed certificate, a new server and drops an entry.
    ASSERT_TRUE(b.put("shared:1", fpB, 4));
    ASSERT_TRUE(b.put("from-b:4", fpB, 2));
    b.remove("dropped-by-b:2");
    ASSERT_TRUE(b.save());
    // a, still holding the file as it was at start, answers for its own.
    a.remove("mine:3");
    ASSERT_TRUE(a.put("mine:3", fpB, 1));
    ASSERT_TRUE(a.put("from-a:5", fpA, 7));
    ASSERT_TRUE(a.save());

    const std::string both =
        fpA + "\t111\tfrom-a:5\n" + fpB + "\t010\tfrom-b:4\n" + fpB + "\t001\tmine:3\n" + fpB + "\t100\tshared:1\n";
    EXPECT_EQ(readAll(path_), both);
    // a now knows b's answers; b's next save keeps a's.
    EXPECT_TRUE(a.matches("from-b:4", fpB));
    ASSERT_TRUE(b.save());
    EXPECT_EQ(readAll(path_), both);

    // A large file another session wrote is kept whole, not cut to the one
    // entry this session knows.
    std::string large;
    std::size_t lines = 0;
    for (; large.size() < 1024 * 1024; ++lines) large += fpA + "\t001\tserver-" + std::to_string(lines) + ":1\n";
    writeAll(path_, large);
    CertStore c(path_);
    ASSERT_TRUE(c.put("new:1", fpB, 0));
    ASSERT_TRUE(c.save());
    CertStore check(path_);
    ASSERT_TRUE(check.load());
    EXPECT_EQ(check.entries().size(), lines + 1);
    EXPECT_EQ(check.entries(), c.entries());
    EXPECT_TRUE(check.contains("server-0:1"));
}

// A save that finds the file unreadable writes nothing; once the file is
// mended the next save lays this session's answers over it.
TEST_F(CertStoreTest, SaveRefusesAnUnreadableFileAndRetriesAfterItIsMended) {
    ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
    CertStore store(path_);
    EXPECT_FALSE(store.load());
    EXPECT_EQ(store.lastError(), CertStore::kReadFailed);
    EXPECT_EQ(store.lastErrno(), EISDIR);
    ASSERT_TRUE(store.put("answer:1", kFpB, 1));
    EXPECT_FALSE(store.save());
    EXPECT_EQ(store.lastError(), CertStore::kSaveFailed);
    EXPECT_EQ(store.lastErrno(), EISDIR);

    ASSERT_EQ(::rmdir(path_.c_str()), 0);
    writeAll(path_, std::string(kFpA) + "\t000\tmended:1\n");
    ASSERT_TRUE(store.save());
    EXPECT_EQ(readAll(path_), std::string(kFpB) + "\t001\tanswer:1\n" + kFpA + "\t000\tmended:1\n");
}

// While another session saves (holds the lock file) a save waits; when the
// lock stays held it fails and the file is not touched.
TEST_F(CertStoreTest, SaveWaitsForAnotherSessionsLock) {
    const std::string old = std::string(kFpA) + "\t001\told:1\n";
    writeAll(path_, old);
    CertStore store(path_, std::chrono::milliseconds(200));
    ASSERT_TRUE(store.put("new:1", kFpB, 0));
    utils::UniqueFd held(::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    EXPECT_FALSE(store.save());
    EXPECT_EQ(store.lastError(), CertStore::kSaveFailed);
    EXPECT_EQ(store.lastErrno(), EWOULDBLOCK);
    EXPECT_EQ(readAll(path_), old);

    held.reset();
    ASSERT_TRUE(store.save());
    EXPECT_EQ(readAll(path_), std::string(kFpB) + "\t000\tnew:1\n" + old);
}

}  // namespace
}  // namespace vantrel::vpnclient::certs
