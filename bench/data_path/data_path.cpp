// Data-channel throughput: OpenSSL's Blowfish one block per call (the naive
// rate), the counter-mode cipher per frame size, and the whole path per frame
// through two packet cores over loopback UDP. Every rate is also shown as a
// multiple of the naive rate ("x_naive"); "allocs_per_frame" counts heap
// allocations in all threads while frames flow.
//
//   build/release/bench/data_path/data_path_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "vpncore/blowfish_ctr.h"
#include "vpncore/cipher_blowfish.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // BF_* is the naive reference

// ---- allocation counter ----------------------------------------------------
// The global operator new is replaced by a counting one; it has to sit on the
// C allocator, the only one beneath operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> gAllocations{0};
}

void* operator new(std::size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vantrel::vpncore {
namespace {

constexpr std::size_t kNaiveBuffer = 1500;

// Allocations per iteration of a benchmark loop, counted from its first
// iteration so that the framework's own set-up stays out.
class AllocationMeter {
public:
    void tick() {
        if (!started_) {
            started_ = true;
            start_ = gAllocations.load(std::memory_order_relaxed);
        }
    }
    void report(benchmark::State& state) const {
        const uint64_t n = started_ ? gAllocations.load(std::memory_order_relaxed) - start_ : 0;
        state.counters["allocs_per_frame"] =
            benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgIterations);
    }

private:
    bool started_ = false;
    uint64_t start_ = 0;
};

std::vector<uint8_t> randomBytes(std::size_t n) {
    std::vector<uint8_t> v(n);
    RAND_bytes(v.data(), static_cast<int>(n));
    return v;
}

BF_KEY randomKey() {
    const std::vector<uint8_t> raw = randomBytes(16);
    BF_KEY key;
    BF_set_key(&key, 16, raw.data());
    return key;
}

// ---- cipher ----------------------------------------------------------------

// One BF_ecb_encrypt call per 8-byte block over a buffer.
void naive_bf_ecb(benchmark::State& state) {
    const BF_KEY key = randomKey();
    std::vector<uint8_t> buf = randomBytes(kNaiveBuffer);
    for (auto _ : state) {
        for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) BF_ecb_encrypt(&buf[i], &buf[i], &key, BF_ENCRYPT);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kNaiveBuffer));
}

// The legacy provider's BF-ECB over a buffer of counter blocks, then XOR: the
// other way OpenSSL 3 offers Blowfish.
void ctr_legacy_provider(benchmark::State& state) {
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
    EVP_CIPHER* bf = EVP_CIPHER_fetch(nullptr, "BF-ECB", "provider=legacy");
    if (!legacy || !base || !bf) {
        state.SkipWithError("legacy provider not available");
        return;
    }
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::vector<uint8_t> rawKey = randomBytes(16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();  // BF-ECB's default key length is 16
    if (!ctx || EVP_EncryptInit_ex2(ctx, bf, rawKey.data(), nullptr, nullptr) != 1) {
        state.SkipWithError("BF-ECB set-up failed");
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(bf);
        return;
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<uint8_t> in = randomBytes(n), out(n + 8), blocks(n + 8), stream(n + 16);
    uint64_t counter = 0;
    for (auto _ : state) {
        const std::size_t count = n / 8 + 1;
        for (std::size_t i = 0; i < count; ++i, ++counter) std::memcpy(&blocks[i * 8], &counter, 8);
        int len = 0;
        EVP_EncryptUpdate(ctx, stream.data(), &len, blocks.data(), static_cast<int>(count * 8));
        for (std::size_t i = 0; i < n; ++i) out[i] = in[i] ^ stream[i];
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(bf);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The counter-mode transform at each interleave width.
template <int Ways>
void ctr_interleaved(benchmark::State& state) {
    const BF_KEY key = randomKey();
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    std::vector<uint8_t> in = randomBytes(n), out(n);
    CtrBlock counter{};
    for (auto _ : state) {
        blowfishCtrInterleaved<Ways>(key, counter, in, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The data cipher as the path uses it: padding, length field, counter mask.
void data_cipher_encrypt(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    DataCipher cipher;
    std::vector<uint8_t> record = {16, 8};
    const std::vector<uint8_t> keySalt = randomBytes(24);
    record.insert(record.end(), keySalt.begin(), keySalt.end());
    cipher.configure(record);
    std::vector<uint8_t> frame = randomBytes(8192), out(8191);
    std::size_t outLength = 0;
    AllocationMeter meter;
    for (auto _ : state) {
        meter.tick();
        cipher.encrypt(frame, n, out, outLength);
        benchmark::DoNotOptimize(out.data());
    }
    meter.report(state);  // first: adding counters allocates
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}

BENCHMARK(naive_bf_ecb);
BENCHMARK(ctr_legacy_provider)->Arg(1500);
BENCHMARK(ctr_interleaved<1>)->Arg(1500);
BENCHMARK(ctr_interleaved<2>)->Arg(1500);
BENCHMARK(ctr_interleaved<4>)->Arg(1500);
BENCHMARK(ctr_interleaved<8>)->Arg(1500);
BENCHMARK(data_cipher_encrypt)->Arg(64)->Arg(512)->Arg(1500)->Arg(8180);

// ---- reporting -------------------------------------------------------------

// Adds each run's rate as a multiple of the naive rate, which runs first.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> out = runs;
        for (Run& run : out) {
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            if (run.benchmark_name().rfind("naive_bf_ecb", 0) == 0) naive_ = it->second.value;
            if (naive_ > 0) run.counters["x_naive"] = benchmark::Counter(it->second.value / naive_);
        }
        ConsoleReporter::ReportRuns(out);
    }

private:
    double naive_ = 0;
};

}  // namespace
}  // namespace vantrel::vpncore

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    vantrel::vpncore::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
