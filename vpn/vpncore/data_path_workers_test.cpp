// The data path with its cipher workers forced on (every batch handed off):
// order, packet ids, replay refusals, key changes and stopping under load.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/testing/commands.h"
#include "vpncore/connection_list_impl.h"
#include "vpncore/testing/blowfish_reference.h"
#include "vpncore/testing/core_test_support.h"

namespace vantrel::vpncore {
namespace {

using namespace testing;

constexpr std::size_t kWorkers = 3;
constexpr std::size_t kNoInline = 0;

// Opens a data packet with OpenSSL's own Blowfish as the wire defines it:
// the frame bytes 12 on and the packet id, or false.
bool openByReference(const std::vector<uint8_t>& record, const std::vector<uint8_t>& packet,
                     std::vector<uint8_t>& payload, uint32_t& id) {
    if (packet.size() < 4 + 9 + 8 || packet[0] != 0x56 || packet[2] != 0 || packet[4] != 8) return false;
    const BF_KEY key = testing::makeBlowfishKey(std::vector<uint8_t>(record.begin() + 2, record.begin() + 18));
    std::array<uint8_t, 8> c;
    for (int i = 0; i < 8; ++i) c[i] = packet[5 + i] ^ record[18 + i];
    std::vector<uint8_t> inner(packet.size() - 13);
    testing::referenceCtr(key, c, packet.data() + 13, inner.data(), inner.size());
    const std::size_t length = (std::size_t{inner[0]} << 8) | inner[1];  // EtherType to checksum
    if (length + 2 > inner.size() || length < 8) return false;
    const uint8_t* p = inner.data() + 2;
    id = (uint32_t{p[length - 6]} << 24) | (uint32_t{p[length - 5]} << 16) | (uint32_t{p[length - 4]} << 8) |
         p[length - 3];
    uint16_t sum;
    std::memcpy(&sum, p + length - 2, 2);
    if (sum != internetChecksum(std::span<const uint8_t>(p, length - 2))) return false;
    payload.assign(p, p + length - 6);
    return true;
}

// The next packet the peer gets, opened by the reference: its frame bytes 12
// on; its id must follow `lastId`, which moves on.
bool receiveNext(Connected& c, std::vector<uint8_t>& payload, uint32_t& lastId) {
    uint32_t id = 0;
    if (!openByReference(c.record, c.peer.receive(), payload, id)) return false;
    EXPECT_EQ(id, lastId + 1);
    lastId = id;
    return true;
}

TEST(DataPathWorkers, FramesLeaveInReadOrderWithRisingIdsAndTheBytesSent) {
    Connected c(2, makeRecord(), kWorkers, kNoInline);
    constexpr int kFrames = 400;
    constexpr int kChunk = 80;  // within the peer socket's receive buffer
    uint32_t lastId = 0;
    for (int first = 0; first < kFrames; first += kChunk) {
        std::vector<std::vector<uint8_t>> sent;
        for (int i = first; i < first + kChunk; ++i) {
            std::vector<uint8_t> f =
                ipv4Frame(ip("10.99.0.2"), ip("10.1.2.3"), 40 + (i * 37) % 1400, 17, static_cast<uint8_t>(i));
            f[40] = static_cast<uint8_t>(i >> 8);
            f[41] = static_cast<uint8_t>(i);
            c.t.fake->pushFrame(f);
            sent.push_back(std::move(f));
        }
        for (int i = 0; i < kChunk; ++i) {
            SCOPED_TRACE(first + i);
            std::vector<uint8_t> payload;
            ASSERT_TRUE(receiveNext(c, payload, lastId));
            ASSERT_EQ(payload.size(), sent[i].size() - 12);
            ASSERT_TRUE(std::equal(payload.begin(), payload.end(), sent[i].begin() + 12));
        }
    }
    EXPECT_EQ(c.t.core->framesToTunnel(), static_cast<uint64_t>(kFrames));
}

// Pushes `count` numbered frames into the adapter: each reaches the peer
// once, with ids rising one by one, and in read order when `ordered`.
void expectEachFrameOnceWithRisingIds(Connected& c, int count, bool ordered) {
    constexpr int kChunk = 80;  // within the peer socket's receive buffer
    std::vector<int> seen(count, 0);
    uint32_t lastId = 0;
    for (int first = 0; first < count; first += kChunk) {
        for (int i = first; i < first + kChunk; ++i) {
            std::vector<uint8_t> f = ipv4Frame(ip("10.99.0.2"), ip("10.1.2.3"), 200 + i % 900);
            f[40] = static_cast<uint8_t>(i >> 8);
            f[41] = static_cast<uint8_t>(i);
            c.t.fake->pushFrame(f);
        }
        for (int i = 0; i < kChunk; ++i) {
            std::vector<uint8_t> payload;
            ASSERT_TRUE(receiveNext(c, payload, lastId));
            const int index = (payload[40 - 12] << 8) | payload[41 - 12];
            ASSERT_LT(index, count);
            EXPECT_EQ(payload.size(), 14u + 20u + 200u + index % 900 - 12u);
            if (ordered) {
                EXPECT_EQ(index, first + i);
            }
            ++seen[index];
        }
    }
    for (int i = 0; i < count; ++i) EXPECT_EQ(seen[i], 1) << i;
}

// One reader per adapter queue: the readers take turns at the core, so the
// packet ids still rise one by one on the wire and every frame arrives once.
TEST(DataPathWorkers, ReadersOfSeveralAdapterQueuesKeepIdsRising) {
    Connected c(2, makeRecord(), kWorkers, kNoInline, 4);
    EXPECT_EQ(c.log->count("PacketLoop: reader thread started"), 4);
    expectEachFrameOnceWithRisingIds(c, 320, false);
}

// The adapter's first queue served by the UDP receiver's thread (as on the
// TAP), with and without the other queues' readers and the workers: frames
// go out in read order with ids rising one by one, each once, and answers
// reach the adapter in arrival order.
TEST(DataPathWorkers, TheReceiverThreadServesTheFirstAdapterQueue) {
    struct Case {
        std::size_t queues;
        std::size_t inlineBatch;
    };
    for (const Case& k : {Case{1, 4}, Case{1, kNoInline}, Case{4, 4}, Case{4, kNoInline}}) {
        SCOPED_TRACE(::testing::Message() << k.queues << " queue(s), inline batch " << k.inlineBatch);
        Connected c(2, makeRecord(), kWorkers, k.inlineBatch, k.queues, true);
        EXPECT_EQ(c.log->count("PacketLoop: 1 queue(s) read by the UDP receiver thread"), 1);
        EXPECT_EQ(c.log->count("PacketLoop: reader thread started"), static_cast<int>(k.queues) - 1);
        // One reader keeps the read order; several keep only ids.
        expectEachFrameOnceWithRisingIds(c, 240, k.queues == 1);

        // The answers, one at a time as in request/response, then a burst.
        std::vector<std::vector<uint8_t>> frames;
        for (uint32_t id = 1; id <= 100; ++id) {
            frames.push_back(ipv4Frame(ip("10.1.2.3"), ip("10.99.0.2"), 20 + id % 700, 17, static_cast<uint8_t>(id)));
            c.peer.sendTo(c.corePort, c.sealer.seal(frames.back(), id));
            if (id <= 20) {
                ASSERT_TRUE(c.t.fake->waitWritten(id, 3s));
            }
        }
        ASSERT_TRUE(c.t.fake->waitWritten(frames.size(), 3s));
        const auto written = c.t.fake->takeWritten();
        ASSERT_EQ(written.size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(written[i].size(), frames[i].size()) << i;
            EXPECT_TRUE(std::equal(frames[i].begin() + 12, frames[i].end(), written[i].begin() + 12)) << i;
        }
    }
}

TEST(DataPathWorkers, FramesReachTheAdapterInArrivalOrderAndReplaysAndCorruptionAreRefused) {
    Connected c(2, makeRecord(), kWorkers, kNoInline);
    constexpr uint32_t kPackets = 300;
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t id = 1; id <= kPackets; ++id) {
        std::vector<uint8_t> f =
            ipv4Frame(ip("10.1.2.3"), ip("10.99.0.2"), 20 + id % 700, 17, static_cast<uint8_t>(id));
        c.peer.sendTo(c.corePort, c.sealer.seal(f, id));
        frames.push_back(std::move(f));
        // Keep within the loopback socket buffer.
        if (id % 50 == 0) {
            ASSERT_TRUE(c.t.fake->waitWritten(id, 3s));
        }
    }
    ASSERT_TRUE(c.t.fake->waitWritten(kPackets, 3s));
    const auto written = c.t.fake->takeWritten();
    ASSERT_EQ(written.size(), kPackets);
    for (uint32_t i = 0; i < kPackets; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(written[i].size(), frames[i].size());
        EXPECT_TRUE(std::equal(frames[i].begin() + 12, frames[i].end(), written[i].begin() + 12));
    }

    // A replay of an accepted packet and a corrupted one, among good ones.
    c.peer.sendTo(c.corePort, c.sealer.seal(frames[4], 5));
    c.peer.sendTo(c.corePort, c.sealer.seal(frames[0], kPackets + 1, 0, true));
    c.peer.sendTo(c.corePort, c.sealer.seal(frames[1], kPackets + 2));
    ASSERT_TRUE(c.t.fake->waitWritten(1, 3s));
    platform::testing::eventually([&] { return c.t.core->dropped(Drop::kBadChecksum) != 0; });
    EXPECT_EQ(c.t.fake->takeWritten().size(), 1u);
    EXPECT_EQ(c.t.core->dropped(Drop::kReplayed), 1u);
    EXPECT_EQ(c.t.core->dropped(Drop::kBadChecksum), 1u);
    EXPECT_TRUE(c.log->contains("dropping duplicate packet with id 0x00000005"));
}

// Two cores wired over loopback, each with handed-off batches, keys
// switching back and forth while frames flow both ways; then the core is
// stopped with frames still moving. Run under ASan and TSan this catches a
// key freed or a window raced while a batch still uses it.
TEST(DataPathWorkers, KeyChangesAndStopWhileBatchesAreInFlight) {
    auto t = std::make_unique<Tunnel>(kWorkers, kNoInline);
    TestCore& a = t->a;
    TestCore& b = t->b;
    std::atomic<bool> stop{false};
    std::thread pump([&] {
        const std::vector<uint8_t> ab = ipv4Frame(ip("10.1.0.5"), ip("10.2.0.9"), 1200);
        const std::vector<uint8_t> ba = ipv4Frame(ip("10.2.0.9"), ip("10.1.0.5"), 300);
        while (!stop.load()) {
            for (int i = 0; i < 8; ++i) {
                a.fake->pushFrame(ab);
                b.fake->pushFrame(ba);
            }
            a.fake->takeWritten();
            b.fake->takeWritten();
            std::this_thread::sleep_for(1ms);
        }
    });
    struct Joiner {  // also when an assertion ends the test early
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner() {
            stop.store(true);
            if (thread.joinable()) thread.join();
        }
    } joiner{stop, pump};
    // Each round replaces the key of the slot not in use, switches to it,
    // and waits until frames made it through both ways under the new key
    // (packets still under a replaced key are refused, not delivered).
    for (int round = 0; round < 20; ++round) {
        const uint8_t next = static_cast<uint8_t>((round + 1) % 2);
        t->key(next, false, makeRecord());
        std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(a.core->setPrimaryCipher(kLoopback, t->bPort, next));
        ASSERT_TRUE(b.core->setPrimaryCipher(kLoopback, t->aPort, next));
        const uint64_t toA = a.core->framesFromTunnel(), toB = b.core->framesFromTunnel();
        for (int i = 0; i < 1000 && (a.core->framesFromTunnel() < toA + 16 || b.core->framesFromTunnel() < toB + 16);
             ++i)
            std::this_thread::sleep_for(2ms);
        ASSERT_GE(a.core->framesFromTunnel(), toA + 16);
        ASSERT_GE(b.core->framesFromTunnel(), toB + 16);
    }
    stop.store(true);
    pump.join();
    // Both cores stop while both directions are busy.
    const std::vector<uint8_t> frame = ipv4Frame(ip("10.1.0.5"), ip("10.2.0.9"), 1400);
    const std::vector<uint8_t> back = ipv4Frame(ip("10.2.0.9"), ip("10.1.0.5"), 1400);
    for (int i = 0; i < 200; ++i) {
        a.fake->pushFrame(frame);
        b.fake->pushFrame(back);
    }
    t.reset();
}

}  // namespace
}  // namespace vantrel::vpncore
