// Data-channel throughput: OpenSSL's Blowfish one block per call (the naive
// rate), the counter-mode cipher per frame size, and the whole path per frame
// through two packet cores over loopback UDP. Every rate is also shown as a
// multiple of the naive rate ("x_naive"), the path rates also as a multiple
// of the cipher's own rate at 1500 bytes ("x_cipher1500"); "allocs_per_frame"
// counts heap allocations in all threads while frames flow; "null_syscall"
// is the machine's cost of the cheapest system call.
//
//   build/release/bench/data_path/data_path_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/tap_device.h"
#include "platform/testing/fake_ip_helper.h"
#include "utils/unique_fd.h"
#include "vpncore/blowfish_ctr.h"
#include "vpncore/checksum.h"
#include "vpncore/cipher_blowfish.h"
#include "vpncore/connection_list_impl.h"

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

// Allocations per frame of a benchmark loop, counted from its `warmUp`th
// iteration on: the framework's own set-up stays out, and so does the packet
// core's growth to what the traffic needs (its frame pool, its cipher
// workers); from then on a frame must allocate nothing.
class AllocationMeter {
public:
    explicit AllocationMeter(uint64_t warmUp = 1) : warmUp_(warmUp) {}
    void tick() {
        if (++ticks_ == warmUp_) start_ = gAllocations.load(std::memory_order_relaxed);
    }
    // Call first after the loop: adding counters allocates.
    // `framesPerIteration`: how many frames one iteration moves.
    void report(benchmark::State& state, uint64_t framesPerIteration = 1) const {
        const uint64_t counted = ticks_ >= warmUp_ ? ticks_ - warmUp_ + 1 : 0;
        const uint64_t n = counted ? gAllocations.load(std::memory_order_relaxed) - start_ : 0;
        const uint64_t frames = counted * framesPerIteration;
        state.counters["allocs_per_frame"] =
            benchmark::Counter(frames ? static_cast<double>(n) / static_cast<double>(frames) : 0.0);
    }

private:
    const uint64_t warmUp_;
    uint64_t ticks_ = 0;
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

// CPU time of the calling thread: other programs on the machine preempt it.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The core clock, from a chain of dependent adds (one cycle each on every
// x86-64 since the P6): perf's cycle counter is not always there (guests).
double cyclesPerSecond() {
    static const double hz = [] {
#if defined(__x86_64__)
        constexpr uint64_t kLoops = 20'000'000;  // 20 adds each
        double best = 0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            uint64_t x = 0;
            const double start = threadSeconds();
            for (uint64_t i = 0; i < kLoops; ++i) {
                asm volatile(
                    "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                    "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                    "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                    "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                    : "+r"(x));
            }
            best = std::max(best, static_cast<double>(x) / (threadSeconds() - start));
        }
        return best;
#else
        return 0.0;
#endif
    }();
    return hz;
}

// "cycles_per_byte": the loop's CPU time per byte at the clock measured
// above (CPU time: other programs on the machine preempt the loop). Start it
// just before the benchmark loop, report just after.
class CycleMeter {
public:
    CycleMeter() : start_(threadSeconds()) {}
    void report(benchmark::State& state, std::size_t bytesPerIteration) const {
        const double s = threadSeconds() - start_;
        const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(bytesPerIteration);
        const double hz = cyclesPerSecond();
        if (hz > 0 && bytes > 0) state.counters["cycles_per_byte"] = benchmark::Counter(s * hz / bytes);
    }

private:
    double start_;
};

// The scalar transform at each interleave width.
template <int Ways>
void ctr_interleaved(benchmark::State& state) {
    const BF_KEY key = randomKey();
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    std::vector<uint8_t> in = randomBytes(n), out(n);
    CtrBlock counter{};
    cyclesPerSecond();  // calibrated outside the timed loop
    const CycleMeter cycles;
    for (auto _ : state) {
        blowfishCtrInterleaved<Ways>(key, counter, in, out);
        benchmark::DoNotOptimize(out.data());
    }
    cycles.report(state, n);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Each implementation the transform can pick, forced.
void ctr_impl(benchmark::State& state, BlowfishCtrImpl impl) {
    if (!blowfishCtrImplSupported(impl)) {
        state.SkipWithError("not on this CPU");
        return;
    }
    const BlowfishCtrKey key(randomKey());
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    std::vector<uint8_t> in = randomBytes(n), out(n);
    CtrBlock counter{};
    cyclesPerSecond();
    const CycleMeter cycles;
    for (auto _ : state) {
        blowfishCtrWith(impl, key, counter, in, out);
        benchmark::DoNotOptimize(out.data());
    }
    cycles.report(state, n);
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
    cyclesPerSecond();
    const CycleMeter cycles;
    for (auto _ : state) {
        meter.tick();
        cipher.encrypt(frame, n, out, outLength);
        benchmark::DoNotOptimize(out.data());
    }
    meter.report(state);  // first: adding counters allocates
    cycles.report(state, n);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(naive_bf_ecb);
BENCHMARK(ctr_legacy_provider)->Arg(1500);
BENCHMARK(ctr_interleaved<1>)->Arg(1500);
BENCHMARK(ctr_interleaved<2>)->Arg(1500);
BENCHMARK(ctr_interleaved<4>)->Arg(1500);
BENCHMARK(ctr_interleaved<6>)->Arg(1500);
BENCHMARK(ctr_interleaved<8>)->Arg(1500);
// ctr_impl/<implementation>/<bytes>
const bool kImplsRegistered = [] {
    for (BlowfishCtrImpl impl : kBlowfishCtrImpls) {
        benchmark::RegisterBenchmark((std::string("ctr_impl/") + blowfishCtrImplName(impl)).c_str(), ctr_impl, impl)
            ->Arg(64)
            ->Arg(128)
            ->Arg(256)
            ->Arg(512)
            ->Arg(1500)
            ->Arg(8180);
    }
    return true;
}();
BENCHMARK(data_cipher_encrypt)->Arg(64)->Arg(512)->Arg(1500)->Arg(8180);

// ---- the machine -----------------------------------------------------------

// The cost of the cheapest system call (getppid, which no library caches):
// what a data path pays per call on this machine, and what makes one that
// calls the kernel per packet fast or slow here. Real time: the entry and
// exit count, wherever the machine spends them.
void null_syscall(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(::syscall(SYS_getppid));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(null_syscall)->UseRealTime();

// ---- whole path ------------------------------------------------------------

constexpr std::size_t kPathFrame = 1500;
constexpr uint32_t kBatch = 32;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

uint32_t ip(const char* text) { return inet_addr(text); }

// An adapter that hands out copies of one frame as fast as it is granted
// them and counts what is written to it. Nothing in it allocates per frame.
class BenchTap final : public platform::TapDevice {
public:
    explicit BenchTap(std::vector<uint8_t> frame) : frame_(std::move(frame)) {}

    void grant(uint32_t frames) {
        {
            std::lock_guard lock(mu_);
            credits_ += frames;
        }
        readable_.notify_all();
    }
    bool waitWritten(uint64_t target) {
        std::unique_lock lock(mu_);
        target_ = target;
        return written_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return written_ >= target; });
    }

    platform::TapStatus checkDriver() override { return {}; }
    platform::TapStatus findAdapter(std::string_view, platform::AdapterId& out) override {
        out.ifIndex = 7;
        return {};
    }
    platform::TapStatus open(const platform::AdapterId&) override {
        open_ = true;
        return {};
    }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    int queryInfo(platform::DriverInfo& out) override {
        out.apiVersion = platform::kDriverApiVersion;
        out.apiVersionMinor = platform::kDriverApiVersionMinor;
        std::memcpy(out.version.data(), "bench", 6);
        out.mac = {0x02, 0x42, 0, 0, 0, 1};
        return 0;
    }
    int read(std::span<platform::FrameBuffer* const> batch) override {
        std::unique_lock lock(mu_);
        readable_.wait(lock, [&] { return credits_ > 0 || cancelled_; });
        if (cancelled_) {
            cancelled_ = false;
            return 0;
        }
        const uint32_t n = std::min<uint32_t>(credits_, static_cast<uint32_t>(batch.size()));
        credits_ -= n;
        lock.unlock();
        for (uint32_t i = 0; i < n; ++i) {
            std::memcpy(batch[i]->data.data(), frame_.data(), frame_.size());
            batch[i]->length = static_cast<uint32_t>(frame_.size());
        }
        return static_cast<int>(n);
    }
    int write(std::span<const uint8_t> frame) override {
        bool reached;
        {
            std::lock_guard lock(mu_);
            reached = ++written_ == target_;
        }
        if (reached) written_cv_.notify_all();  // wake the waiter once, not per frame
        return static_cast<int>(frame.size());
    }
    int write(std::span<platform::FrameBuffer* const> frames) override {
        int bytes = 0;
        for (platform::FrameBuffer* f : frames) bytes += write(std::span<const uint8_t>(f->data.data(), f->length));
        return bytes;
    }
    int cancelRead() override {
        {
            std::lock_guard lock(mu_);
            cancelled_ = true;
        }
        readable_.notify_all();
        return 0;
    }
    int setCarrier(bool) override { return 0; }

private:
    const std::vector<uint8_t> frame_;
    bool open_ = false;
    std::mutex mu_;  // guards the three below
    std::condition_variable readable_;
    std::condition_variable written_cv_;
    uint32_t credits_ = 0;
    bool cancelled_ = false;
    uint64_t written_ = 0;
    uint64_t target_ = 0;  // what the waiter waits for
};

std::vector<uint8_t> ipv4Frame(uint32_t source, uint32_t destination, std::size_t length) {
    std::vector<uint8_t> f(length, 0x5A);
    f[12] = 0x08;
    f[13] = 0x00;
    f[14] = 0x45;
    f[23] = 17;
    std::memcpy(&f[26], &source, 4);
    std::memcpy(&f[30], &destination, 4);
    return f;
}

// A packet core on a BenchTap.
struct BenchCore {
    explicit BenchCore(std::vector<uint8_t> frame) {
        auto device = std::make_unique<BenchTap>(std::move(frame));
        tap = device.get();
        CoreOptions options;
        options.device = std::move(device);
        options.ipHelper = &ipHelper;
        core = std::make_unique<ConnectionListImpl>(std::move(options));
    }
    platform::testing::FakeIpHelper ipHelper;
    BenchTap* tap = nullptr;
    std::unique_ptr<ConnectionListImpl> core;
};

std::array<uint8_t, kSecretSize> benchSecret() {
    std::array<uint8_t, kSecretSize> s;
    RAND_bytes(s.data(), static_cast<int>(s.size()));
    return s;
}

std::vector<uint8_t> benchRecord() {
    std::vector<uint8_t> r = {16, 8};
    r.resize(26);
    RAND_bytes(r.data() + 2, 24);
    return r;
}

// A plain UDP socket on 127.0.0.1 standing in for the server.
struct BenchPeer {
    BenchPeer() : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = kLoopback;
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
        port = sa.sin_port;
    }
    // Receives `count` datagrams, a batch per call. False after 5 s without one.
    bool receive(uint32_t count) {
        while (count > 0) {
            pollfd p{fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return false;
            const int n = ::recvmmsg(fd.get(), messages.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (n > 0) count -= std::min<uint32_t>(count, static_cast<uint32_t>(n));
        }
        return true;
    }
    void prepare() {
        buffers.resize(kBatch * 9000);
        for (uint32_t i = 0; i < kBatch; ++i) {
            vectors[i] = {buffers.data() + i * 9000, 9000};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
    }
    std::vector<uint8_t> buffers;
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> vectors{};
    utils::UniqueFd fd;
    uint16_t port = 0;
};

// A connection from `core` to the peer at `peerPort`, keyed with `record`,
// routing 10.2.0.0/16 into it. Returns the core's local port.
uint16_t connect(ConnectionListImpl& core, uint16_t peerPort, const std::array<uint8_t, kSecretSize>& secret,
                 const std::vector<uint8_t>& record) {
    ConnectionParams params;
    params.localAddress = kLoopback;
    params.peerAddress = kLoopback;
    params.peerPort = peerPort;
    params.secret = secret;
    core.addConnection({}, params, {2, 1, 2});
    core.configureCipher(kLoopback, peerPort, secret, 0, 0, true, record);
    core.addVpnRoute(ip("10.2.0.0"), ip("255.255.0.0"), kLoopback, peerPort, 0);
    uint32_t address = 0;
    uint16_t port = 0;
    core.connectionEndpointForTest(kLoopback, secret, address, port);
    return port;
}

// Path iterations before allocations count: the pool and the workers grow.
constexpr uint64_t kPathWarmUp = 16;

void reportPath(benchmark::State& state, const AllocationMeter& meter, uint64_t frames) {
    meter.report(state, kBatch);
    state.SetBytesProcessed(static_cast<int64_t>(frames * kPathFrame));
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

// Adapter -> reader thread -> encrypt -> UDP to a plain socket. One
// iteration is one batch of 32 frames, one more batch kept in flight.
void path_outbound(benchmark::State& state) {
    BenchCore a(ipv4Frame(ip("10.1.0.5"), ip("10.2.0.9"), kPathFrame));
    BenchPeer peer;
    peer.prepare();
    connect(*a.core, peer.port, benchSecret(), benchRecord());
    a.tap->grant(kBatch);
    AllocationMeter meter(kPathWarmUp);
    for (auto _ : state) {
        meter.tick();
        a.tap->grant(kBatch);
        if (!peer.receive(kBatch)) {
            state.SkipWithError("a datagram was lost");
            return;
        }
    }
    reportPath(state, meter, state.iterations() * kBatch);
}

// Plain socket -> receiver thread -> decrypt, checks -> adapter write queue.
// Packets are sealed ahead into a ring of batches, outside the timing; one
// batch is sent per iteration with one more in flight.
void path_inbound(benchmark::State& state) {
    constexpr uint32_t kRing = 64;  // batches sealed ahead
    BenchCore b(ipv4Frame(ip("10.2.0.9"), ip("10.1.0.5"), kPathFrame));
    BenchPeer peer;
    const std::vector<uint8_t> record = benchRecord();
    const uint16_t corePort = connect(*b.core, peer.port, benchSecret(), record);
    DataCipher sealer;
    sealer.configure(record);
    const std::vector<uint8_t> frame = ipv4Frame(ip("10.1.0.5"), ip("10.2.0.9"), kPathFrame);
    std::vector<uint8_t> ring(std::size_t{kRing} * kBatch * DatagramBatch::kDatagramSize);
    std::vector<std::size_t> lengths(std::size_t{kRing} * kBatch);
    std::vector<uint8_t> work(kFrameCapacity);
    uint32_t id = 0;
    auto sealRing = [&] {
        for (std::size_t p = 0; p < lengths.size(); ++p) {
            uint8_t* packet = ring.data() + p * DatagramBatch::kDatagramSize;
            std::memcpy(work.data(), frame.data(), frame.size());
            ++id;
            const uint8_t idBytes[4] = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                                        static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
            std::memcpy(&work[kPathFrame], idBytes, 4);
            const uint16_t sum = internetChecksum(std::span<const uint8_t>(work.data() + 12, kPathFrame + 4 - 12));
            std::memcpy(&work[kPathFrame + 4], &sum, 2);
            std::size_t body = 0;
            sealer.encrypt(
                work, kPathFrame + 6,
                std::span<uint8_t>(packet + kPacketHeaderSize, DatagramBatch::kDatagramSize - kPacketHeaderSize), body);
            packet[0] = kPacketMagic;
            packet[1] = 0;
            packet[2] = VPNPACKET_DATA;
            packet[3] = 0;
            lengths[p] = kPacketHeaderSize + body;
        }
    };
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = kLoopback;
    to.sin_port = corePort;
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> vectors{};
    auto sendBatch = [&](uint32_t slot) {
        for (uint32_t i = 0; i < kBatch; ++i) {
            const std::size_t p = std::size_t{slot} * kBatch + i;
            vectors[i] = {ring.data() + p * DatagramBatch::kDatagramSize, lengths[p]};
            messages[i].msg_hdr = msghdr{};
            messages[i].msg_hdr.msg_name = &to;
            messages[i].msg_hdr.msg_namelen = sizeof to;
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        ::sendmmsg(peer.fd.get(), messages.data(), kBatch, 0);
    };

    sealRing();
    uint32_t slot = 0;
    uint64_t sent = 0;
    AllocationMeter meter(kPathWarmUp);
    for (auto _ : state) {
        meter.tick();
        if (slot == kRing) {
            state.PauseTiming();
            if (!b.tap->waitWritten(sent)) break;
            sealRing();
            slot = 0;
            state.ResumeTiming();
        }
        sendBatch(slot++);
        sent += kBatch;
        if (!b.tap->waitWritten(sent - (slot > 1 ? kBatch : 0))) {
            state.SkipWithError("a datagram was lost");
            return;
        }
    }
    b.tap->waitWritten(sent);
    reportPath(state, meter, state.iterations() * kBatch);
}

// Adapter A -> encrypt -> UDP -> decrypt -> adapter B: two packet cores,
// the whole path of a frame. One batch in flight besides the one timed.
void path_two_cores(benchmark::State& state) {
    BenchCore a(ipv4Frame(ip("10.1.0.5"), ip("10.2.0.9"), kPathFrame));
    BenchCore b(ipv4Frame(ip("10.2.0.9"), ip("10.1.0.5"), kPathFrame));
    const auto secret = benchSecret();
    const std::vector<uint8_t> record = benchRecord();
    // B learns A's port from A's registration, as a server does.
    ConnectionParams toA;
    toA.localAddress = kLoopback;
    toA.peerAddress = kLoopback;
    toA.secret = secret;
    b.core->addConnection({}, toA, {2, 2, 2});
    uint32_t address = 0;
    uint16_t bPort = 0;
    b.core->connectionEndpointForTest(kLoopback, secret, address, bPort);
    connect(*a.core, bPort, secret, record);
    a.core->startSendingSecret(kLoopback, bPort);
    uint16_t aPort = 0;
    bool conflict = false;
    for (int i = 0; i < 1000 && aPort == 0; ++i) {
        b.core->checkConnection(kLoopback, secret, aPort, conflict);
        if (aPort == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    a.core->stopSendingSecret(kLoopback, bPort);
    b.core->configureCipher(kLoopback, aPort, secret, 0, 0, true, record);

    uint64_t granted = kBatch;
    a.tap->grant(kBatch);
    AllocationMeter meter(kPathWarmUp);
    for (auto _ : state) {
        meter.tick();
        a.tap->grant(kBatch);
        if (!b.tap->waitWritten(granted)) {
            state.SkipWithError("a datagram was lost");
            return;
        }
        granted += kBatch;
    }
    reportPath(state, meter, state.iterations() * kBatch);
}

BENCHMARK(path_outbound)->UseRealTime();
BENCHMARK(path_inbound)->UseRealTime();
BENCHMARK(path_two_cores)->UseRealTime();

// ---- reporting -------------------------------------------------------------

// Adds each run's rate as a multiple of the naive rate, which runs first.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> out = runs;
        for (Run& run : out) {
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            const std::string name = run.benchmark_name();
            if (name.rfind("naive_bf_ecb", 0) == 0) naive_ = it->second.value;
            if (name.rfind("data_cipher_encrypt/1500", 0) == 0) cipher_ = it->second.value;
            if (naive_ > 0) run.counters["x_naive"] = benchmark::Counter(it->second.value / naive_);
            if (cipher_ > 0 && name.rfind("path_", 0) == 0)
                run.counters["x_cipher1500"] = benchmark::Counter(it->second.value / cipher_);
        }
        ConsoleReporter::ReportRuns(out);
    }

private:
    double naive_ = 0;
    double cipher_ = 0;  // data_cipher_encrypt at 1500 bytes
};

}  // namespace
}  // namespace vantrel::vpncore

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    char clock[64];
    std::snprintf(clock, sizeof clock, "%.2f GHz (dependent adds)", vantrel::vpncore::cyclesPerSecond() / 1e9);
    benchmark::AddCustomContext("core_clock", clock);
    vantrel::vpncore::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
