#pragma once

// Shared by the tests of this folder only.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/log_man.h"
#include "log/log_stream.h"
#include "utils/mutex.h"
#include "utils/testing/fake_clock.h"

namespace vantrel::log::testing {

// 13/Dec/2026 21:07:18 UTC.
inline constexpr uint64_t kDecember13Ms = 1797196038000ull;

// Records the texts it is given.
class RecordingStream : public LogStream {
public:
    RecordingStream(const LogTarget& target, Log& owner) : LogStream(target, owner) {}
    bool write(const LogMessage& message) override {
        texts_.push_back(message.text);
        return true;
    }
    std::vector<std::string> texts() {
        MutexRWGuard guard(this, MutexRWGuard::kBoth);
        return texts_;
    }

private:
    std::vector<std::string> texts_;  // guarded by writeMutex_
};

// Scheme "rec"; keeps every stream it made, in order.
class RecordingFactory : public LogMan::ProtocolFactoryBase {
public:
    std::shared_ptr<LogStream> create(Log& owner, const LogTarget& target) override {
        auto stream = std::make_shared<RecordingStream>(target, owner);
        made.push_back(stream);
        return stream;
    }
    std::vector<std::shared_ptr<RecordingStream>> made;
};

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "vantrel-log-XXXXXX").string();
        if (!::mkdtemp(templ.data())) ADD_FAILURE() << "mkdtemp failed";
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // With a trailing "/", as a log folder is given.
    std::string folder() const { return path_ + "/"; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<uint64_t> readIndex(const std::string& path) {
    const std::string bytes = readFile(path);
    std::vector<uint64_t> entries;
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        uint64_t v = 0;
        for (int k = 7; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(bytes[i + k]);
        entries.push_back(v);
    }
    return entries;
}

// Local time is UTC, so that date prefixes and schedules are fixed.
inline void useUtc() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

// A manager on fake clocks without a housekeeping thread, with the "rec"
// scheme registered.
struct Fixture {
    explicit Fixture(const std::string& folder = "", std::chrono::milliseconds housekeep = {},
                     FreeSpaceSource freeSpace = {})
        : man(folder, LogManOptions{&clock, &calendar, std::move(freeSpace), housekeep}),
          recorder(std::make_shared<RecordingFactory>()) {
        useUtc();
        man.registerFactory("rec", recorder);
    }
    utils::testing::FakeClock clock{1'000'000};
    utils::testing::FakeClock calendar{kDecember13Ms};
    LogMan man;
    std::shared_ptr<RecordingFactory> recorder;
};

}  // namespace vantrel::log::testing
