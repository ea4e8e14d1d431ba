#include "utils/vfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "utils/locked_file_access.h"
#include "utils/testing/fake_clock.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::utils {
namespace {

using namespace std::chrono_literals;

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A child process that holds `path` through LockedFileAccess (a writer or a
// reader) until told to let go.
class Holder {
public:
    Holder(const std::string& path, bool write) {
        int up[2];
        int down[2];
        if (pipe(up) != 0 || pipe(down) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            char c = 0;
            {
                LockedFileAccess access(write, path);
                c = access.opened() ? 'y' : 'n';
                if (::write(up[1], &c, 1) != 1) _exit(1);
                if (::read(down[0], &c, 1) != 1) _exit(1);
            }
            c = 'r';  // released
            _exit(::write(up[1], &c, 1) == 1 ? 0 : 1);
        }
        ::close(up[1]);
        ::close(down[0]);
        fromChild_ = UniqueFd(up[0]);
        toChild_ = UniqueFd(down[1]);
        char c = 0;
        held_ = ::read(fromChild_.get(), &c, 1) == 1 && c == 'y';
    }
    ~Holder() { release(); }

    bool held() const { return held_; }
    // Returns once the child has closed the file.
    void release() {
        if (pid_ <= 0) return;
        char c = 'x';
        if (::write(toChild_.get(), &c, 1) == 1) {
            [[maybe_unused]] const ssize_t n = ::read(fromChild_.get(), &c, 1);
        }
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    UniqueFd fromChild_;
    UniqueFd toChild_;
    bool held_ = false;
};

class VFileTest : public ::testing::Test {
protected:
    utils::testing::TempFolder folder_;
    std::string path_ = folder_ / "known_hosts.cfg";
};

TEST_F(VFileTest, OpenModes) {
    VFile f;
    EXPECT_FALSE(f.open(VFile::kRead, VFile::kOpenExisting, path_));
    EXPECT_FALSE(f.open(VFile::kReadWrite, VFile::kTruncateExisting, path_));
    EXPECT_FALSE(f.open(VFile::kReadWrite, 6, path_));
    EXPECT_EQ(errno, EINVAL);
    ASSERT_TRUE(f.open(VFile::kWrite, VFile::kCreateNew, path_));
    EXPECT_EQ(f.write("hello world"), 11u);
    f.close();
    EXPECT_TRUE(f.isClosed());
    EXPECT_EQ(contents(path_), "hello world");
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_FALSE(f.open(VFile::kWrite, VFile::kCreateNew, path_));
    EXPECT_EQ(errno, EEXIST);

    ASSERT_TRUE(f.open(VFile::kReadWrite, VFile::kOpenAlways, path_));
    EXPECT_EQ(f.write("J"), 1u);
    f.close();
    EXPECT_EQ(contents(path_), "Jello world");
    ASSERT_TRUE(f.open(VFile::kReadWrite, VFile::kCreateAlways, path_));
    f.close();
    EXPECT_EQ(contents(path_), "");
}

TEST_F(VFileTest, AppendModeWritesAtTheEndWherever) {
    std::ofstream(path_) << "abc";
    VFile f;
    ASSERT_TRUE(f.open(VFile::kReadWrite, VFile::kAppend, path_));
    ASSERT_EQ(f.seek(0, SEEK_SET), 0);
    f.write("1");
    ASSERT_EQ(f.flush(), 0);
    ASSERT_EQ(f.seek(1, SEEK_SET), 0);
    f.write("2");
    f.close();
    EXPECT_EQ(contents(path_), "abc12");
}

TEST_F(VFileTest, Tell64PastFourGiB) {
    VFile f;
    ASSERT_TRUE(f.open(VFile::kReadWrite, VFile::kCreateAlways, path_));
    const int64_t kFar = (int64_t{5} << 30) + 3;
    ASSERT_EQ(f.seek64(kFar, SEEK_SET), 0);
    f.write("x");
    ASSERT_EQ(f.flush(), 0);
    EXPECT_EQ(f.tell64(), kFar + 1);
    EXPECT_EQ(f.tell(), static_cast<uint32_t>(kFar + 1));
    EXPECT_EQ(f.seek64(-1, SEEK_SET), -1);
}

TEST_F(VFileTest, ReadersShareAndAWriterIsAlone) {
    std::ofstream(path_) << "data";
    VInterLockedFile reader1;
    VInterLockedFile reader2;
    VInterLockedFile writer;
    ASSERT_TRUE(reader1.open(VFile::kRead, VFile::kOpenExisting, path_));
    ASSERT_TRUE(reader2.open(VFile::kRead, VFile::kOpenExisting, path_));
    EXPECT_FALSE(writer.open(VFile::kReadWrite, VFile::kCreateAlways, path_));
    EXPECT_EQ(errno, kSharingViolation);
    // The refused writer truncated nothing.
    EXPECT_EQ(contents(path_), "data");
    reader1.close();
    reader2.close();
    ASSERT_TRUE(writer.open(VFile::kWrite, VFile::kOpenAlways, path_));
    EXPECT_FALSE(reader1.open(VFile::kRead, VFile::kOpenExisting, path_));
    EXPECT_EQ(errno, kSharingViolation);
    // A plain VFile shares everything.
    VFile plain;
    EXPECT_TRUE(plain.open(VFile::kReadWrite, VFile::kOpenExisting, path_));
}

TEST_F(VFileTest, MissingFileFailsAtOnce) {
    int sleeps = 0;
    testing::FakeClock clock;
    const LockedFileAccess access(false, path_, clock, [&](std::chrono::milliseconds) { ++sleeps; });
    EXPECT_FALSE(access.opened());
    EXPECT_FALSE(access.timedOut());
    EXPECT_EQ(access.lastError(), ENOENT);
    EXPECT_EQ(sleeps, 0);
}

TEST_F(VFileTest, BlockedReaderRetriesEvery100msFor30s) {
    std::ofstream(path_) << "x";
    Holder writer(path_, true);
    ASSERT_TRUE(writer.held());
    testing::FakeClock clock;
    int sleeps = 0;
    const LockedFileAccess access(false, path_, clock, [&](std::chrono::milliseconds d) {
        EXPECT_EQ(d, 100ms);
        ++sleeps;
        clock.advance(d);
    });
    EXPECT_FALSE(access.opened());
    EXPECT_TRUE(access.timedOut());
    EXPECT_EQ(access.lastError(), kSharingViolation);
    EXPECT_EQ(sleeps, 300);
}

TEST_F(VFileTest, BlockedWriterGetsTheFileWhenTheReaderLetsGo) {
    std::ofstream(path_) << "old";
    Holder reader(path_, false);
    ASSERT_TRUE(reader.held());
    testing::FakeClock clock;
    int sleeps = 0;
    LockedFileAccess access(true, path_, clock, [&](std::chrono::milliseconds d) {
        clock.advance(d);
        if (++sleeps == 3) reader.release();
    });
    ASSERT_TRUE(access.opened());
    EXPECT_FALSE(access.timedOut());
    EXPECT_EQ(sleeps, 3);
    EXPECT_TRUE(access.writeAt(false, 0, "new"));
    EXPECT_TRUE(access.writeAt(true, 0, "!"));
    std::ostringstream text;
    EXPECT_TRUE(access.readAll(text));
    EXPECT_EQ(text.str(), "new!");
}

TEST_F(VFileTest, RealWaitEndsSoonAfterTheHolderCloses) {
    std::ofstream(path_) << "x";
    auto writer = std::make_unique<Holder>(path_, true);
    ASSERT_TRUE(writer->held());
    std::thread releaser([&] {
        std::this_thread::sleep_for(350ms);
        writer->release();
    });
    const auto start = std::chrono::steady_clock::now();
    const LockedFileAccess access(false, path_);
    const auto waited = std::chrono::steady_clock::now() - start;
    releaser.join();
    EXPECT_TRUE(access.opened());
    EXPECT_GE(waited, 350ms);
    EXPECT_LT(waited, 5s);
}

TEST_F(VFileTest, ReadAllReadsLargeFilesWhole) {
    std::string big;
    for (int i = 0; i < 20000; ++i) big += static_cast<char>('a' + i % 26);
    std::ofstream(path_) << big;
    LockedFileAccess access(false, path_);
    ASSERT_TRUE(access.opened());
    std::ostringstream text;
    ASSERT_TRUE(access.readAll(text));
    EXPECT_EQ(text.str(), big);
    // A second read starts from the beginning again.
    std::ostringstream again;
    ASSERT_TRUE(access.readAll(again));
    EXPECT_EQ(again.str(), big);
    LockedFileAccess missing(false, folder_ / "none");
    std::ostringstream nothing;
    EXPECT_TRUE(missing.readAll(nothing));
    EXPECT_EQ(nothing.str(), "");
}

}  // namespace
}  // namespace vantrel::utils
