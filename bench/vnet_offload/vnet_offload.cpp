// What the adapter's offload work costs per byte: cutting a 64 KB TCP
// segment into tunnel-sized frames (as one read brings it) and checking and
// coalescing 32 such frames back into one write.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/vnet_offload.h"

namespace vantrel::platform {
namespace {

constexpr std::size_t kHeaders = 14 + 20 + 32;  // Ethernet, IPv4, TCP with timestamps

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// A TCP/IPv4 packet of `payload` bytes with DF, ACK and timestamps; its TCP
// checksum field holds the pseudo header sum when `partial`, else whatever
// finishChecksum computes from it.
std::vector<uint8_t> tcpPacket(std::size_t payload, bool partial) {
    std::vector<uint8_t> p(kHeaders + payload, 0x5A);
    std::memset(p.data(), 0, kHeaders);
    put16(&p[12], 0x0800);
    p[14] = 0x45;
    put16(&p[16], static_cast<uint16_t>(20 + 32 + payload));
    put16(&p[20], 0x4000);
    p[22] = 64;
    p[23] = 6;
    const uint8_t addrs[8] = {10, 99, 0, 2, 10, 99, 0, 1};
    std::memcpy(&p[26], addrs, 8);
    p[46] = 8 << 4;
    p[47] = 0x10;  // ACK
    const uint8_t ts[12] = {1, 1, 8, 10, 0, 0, 1, 0, 0, 0, 2, 0};
    std::memcpy(&p[54], ts, 12);
    // IP header checksum and a TCP checksum that holds, through the code
    // under measure (the partial form is the pseudo header sum).
    finishChecksum(std::span(p).subspan(14, 20), 0, 10);
    // clang-format off
    const uint8_t pseudo[12] = {10, 99, 0, 2, 10, 99, 0, 1, 0, 6,
                                static_cast<uint8_t>((32 + payload) >> 8), static_cast<uint8_t>(32 + payload)};
    // clang-format on
    uint32_t sum = 0;
    for (std::size_t i = 0; i < 12; i += 2) sum += static_cast<uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    put16(&p[50], static_cast<uint16_t>(sum));
    if (!partial) finishChecksum(p, 34, 16);
    return p;
}

void segment_64k(benchmark::State& state) {
    const std::size_t mss = static_cast<std::size_t>(state.range(0));
    const std::size_t payload = 65535 - 20 - 32;
    const std::vector<uint8_t> packet = tcpPacket(payload, true);
    VnetHeader h;
    h.flags = kVnetNeedsCsum;
    h.gsoType = kGsoTcpV4;
    h.gsoSize = static_cast<uint16_t>(mss);
    h.csumStart = 34;
    h.csumOffset = 16;
    std::vector<uint8_t> out(kFrameCapacity);
    for (auto _ : state) {
        SegmentPlan plan;
        planSegments(h, packet, plan);
        for (std::size_t i = 0; i < plan.count; ++i) benchmark::DoNotOptimize(writeSegment(plan, packet, i, out));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload));
}
BENCHMARK(segment_64k)->Arg(1388);

void coalesce_32(benchmark::State& state) {
    const std::size_t mss = static_cast<std::size_t>(state.range(0));
    std::vector<FrameBuffer> storage(32);
    std::vector<FrameBuffer*> frames;
    for (std::size_t i = 0; i < storage.size(); ++i) {
        std::vector<uint8_t> f = tcpPacket(mss, false);
        // Consecutive ids and sequence numbers, checksums made again.
        put16(&f[18], static_cast<uint16_t>(i));
        const uint32_t seq = static_cast<uint32_t>(i * mss);
        put16(&f[38], static_cast<uint16_t>(seq >> 16));
        put16(&f[40], static_cast<uint16_t>(seq));
        f[24] = f[25] = 0;
        finishChecksum(std::span(f).subspan(14, 20), 0, 10);
        const std::vector<uint8_t> fresh = tcpPacket(mss, true);
        f[50] = fresh[50];
        f[51] = fresh[51];
        finishChecksum(f, 34, 16);
        std::memcpy(storage[i].data.data(), f.data(), f.size());
        storage[i].length = static_cast<uint32_t>(f.size());
        frames.push_back(&storage[i]);
    }
    if (coalescibleFrames(frames) != frames.size()) {
        state.SkipWithError("the frames do not coalesce");
        return;
    }
    std::vector<uint8_t> head(kMaxWriteHead);
    for (auto _ : state) {
        benchmark::DoNotOptimize(coalescibleFrames(frames));
        benchmark::DoNotOptimize(writeHead(frames, head));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames.size() * mss));
}
BENCHMARK(coalesce_32)->Arg(1388);

}  // namespace
}  // namespace vantrel::platform

BENCHMARK_MAIN();
