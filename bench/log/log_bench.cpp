// Lines per second into one file log, from 1 and 8 threads, next to the bare
// stdio pattern the file format needs: a line and its 8-byte index entry
// written and both flushed. "Plain" is the same log writing to a stream that
// keeps no index and no prefixes, next to a bare flushed line.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "log/log.h"
#include "log/log_man.h"
#include "log/log_stream.h"

namespace {

using vantrel::log::Log;
using vantrel::log::LogMan;
using vantrel::log::LogMessage;
using vantrel::log::LogStream;
using vantrel::log::LogTarget;
using vantrel::utils::Url;

constexpr uint32_t kServiceFlags = 0x47000000;
// As long as the log's lines: "[dd/Mon/yyyy hh:mm:ss] {info} bench line NNNNNNN of writer N\r\n".
constexpr char kBareLine[] = "[13/Dec/2026 21:07:18] {info} bench line 0001234 of writer 0\r\n";

class Folder {
public:
    Folder() {
        std::string templ = (std::filesystem::temp_directory_path() / "vantrel-log-bench-XXXXXX").string();
        if (::mkdtemp(templ.data())) path_ = templ;
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const char* name) const { return path_ + "/" + name; }
    std::string folder() const { return path_ + "/"; }

private:
    std::string path_;
};

// Text plus a line ending, flushed: a log without the index.
class PlainStream : public LogStream {
public:
    PlainStream(const LogTarget& target, Log& owner) : LogStream(target, owner) {
        file_ = std::fopen((owner.manager().getLogDirectory() + "plain.log").c_str(), "ab");
        if (!file_) enabled_ = false;
    }
    ~PlainStream() override {
        if (file_) std::fclose(file_);
    }
    bool write(const LogMessage& message) override {
        std::fwrite(message.text.data(), 1, message.text.size(), file_);
        std::fwrite("\r\n", 1, 2, file_);
        return std::fflush(file_) == 0;
    }

private:
    std::FILE* file_ = nullptr;
};

// One log shared by the benchmark's threads.
struct Shared {
    Shared(const char* url, uint32_t flags) : man(dir.folder(), {}) {
        man.registerFactory("plain", std::make_shared<LogMan::ProtocolFactory<PlainStream>>());
        log = std::make_unique<Log>(man, "debug", 256, LogTarget(Url(url), flags, 1, 0));
        log->registerCategory({"info", "Global information", 2, 0, false});
        log->setCategory(2u, true);
        man.start();
    }
    Folder dir;
    LogMan man;
    std::unique_ptr<Log> log;
};

std::unique_ptr<Shared> shared;

void runLog(benchmark::State& state, const char* url, uint32_t flags) {
    if (state.thread_index() == 0) shared = std::make_unique<Shared>(url, flags);
    const int writer = state.thread_index();
    unsigned line = 0;
    for (auto _ : state) shared->log->log(2u, "bench line %07u of writer %d", ++line, writer);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) shared.reset();
}

void BM_FileLog(benchmark::State& state) { runLog(state, "file:///debug.log", kServiceFlags); }
void BM_PlainLog(benchmark::State& state) { runLog(state, "plain:///", 0); }

void BM_BareLineAndIndex(benchmark::State& state) {
    Folder dir;
    std::FILE* log = std::fopen(dir.file("bare.log").c_str(), "ab");
    std::FILE* idx = std::fopen(dir.file("bare.log.idx").c_str(), "ab");
    uint64_t offset = 1;
    for (auto _ : state) {
        std::fwrite(kBareLine, 1, sizeof kBareLine - 1, log);
        std::fwrite(&offset, 1, sizeof offset, idx);
        std::fflush(log);
        std::fflush(idx);
        offset += sizeof kBareLine - 1;
    }
    std::fclose(log);
    std::fclose(idx);
    state.SetItemsProcessed(state.iterations());
}

void BM_BareLine(benchmark::State& state) {
    Folder dir;
    std::FILE* log = std::fopen(dir.file("bare.log").c_str(), "ab");
    for (auto _ : state) {
        std::fwrite(kBareLine, 1, sizeof kBareLine - 1, log);
        std::fflush(log);
    }
    std::fclose(log);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareLineAndIndex)->UseRealTime();
BENCHMARK(BM_FileLog)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareLine)->UseRealTime();
BENCHMARK(BM_PlainLog)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
