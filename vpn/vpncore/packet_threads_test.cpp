#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/testing/commands.h"
#include "platform/testing/fake_tap_device.h"
#include "utils/clock.h"
#include "utils/testing/fake_clock.h"
#include "utils/testing/thread_sleeps.h"
#include "utils/unique_fd.h"
#include "vpnapi/vvpn_api.h"
#include "vpncore/packet_loop.h"
#include "vpncore/testing/core_test_support.h"
#include "vpncore/testing/udp_run.h"
#include "vpncore/timer.h"
#include "vpncore/udp_socket_list.h"

namespace vantrel::vpncore {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Collects what the threads hand over and lets the test wait for it.
template <typename T>
class Recorder {
public:
    void add(T value) {
        std::lock_guard lock(mu_);
        items_.push_back(std::move(value));
        changed_.notify_all();
    }
    // The default is a deadline only a fault reaches, also on a loaded
    // two-core machine.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
    }
    std::vector<T> items() {
        std::lock_guard lock(mu_);
        return items_;
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

struct FrameConsumer : IDriverPacketConsumer {
    void onDriverFrame(FrameBuffer& frame) override {
        frames.add(std::vector<uint8_t>(frame.data.begin(), frame.data.begin() + frame.length));
    }
    Recorder<std::vector<uint8_t>> frames;
};

// A driver over the in-memory adapter, opened.
struct FakeDriver {
    FakeDriver() {
        auto device = std::make_unique<platform::testing::FakeTapDevice>();
        fake = device.get();
        api = std::make_unique<vpnapi::VVpnApi>(std::move(device));
        uint32_t ifIndex = 0;
        EXPECT_EQ(api->open(&ifIndex), 0);
    }
    platform::testing::FakeTapDevice* fake;
    std::unique_ptr<vpnapi::VVpnApi> api;
};

// Waits until the loop has just begun a back-off step of the longest kind
// (500 ms), so that a stop that waited it out would show.
bool justBegunALongBackOff(const platform::testing::FakeTapDevice& fake, const PacketLoop& loop) {
    using platform::testing::eventually;
    if (!eventually([&] { return loop.failedReadsInARowForTest() >= 11; }, 30s)) return false;
    const uint64_t calls = fake.readCalls();
    return eventually([&] { return fake.readCalls() != calls; }, 30s);
}

std::vector<uint8_t> frameOf(std::size_t length, uint8_t tag) {
    std::vector<uint8_t> f(length, 0);
    f[0] = tag;
    return f;
}

TEST(PacketLoop, ReadsFramesInOrder) {
    FakeDriver driver;
    FrameConsumer consumer;
    PacketLoop loop(*driver.api, consumer);
    loop.start();
    for (int i = 0; i < 40; ++i) driver.fake->pushFrame(frameOf(60 + i, static_cast<uint8_t>(i)));
    ASSERT_TRUE(consumer.frames.waitFor(40));
    const auto frames = consumer.frames.items();
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(frames[i].size(), 60u + i);
        EXPECT_EQ(frames[i][0], i);
    }
}

// Keeps every frame's buffer, putting a free one of its own into the
// reader's slot, and looks at the frames only later.
struct SwappingConsumer : IDriverPacketConsumer {
    SwappingConsumer() : spare(std::make_unique<FrameBuffer[]>(kSpares)) {
        for (std::size_t i = 0; i < kSpares; ++i) free.push_back(&spare[i]);
    }
    void onDriverFrame(FrameBuffer&) override { ADD_FAILURE() << "the reader offers its slot"; }
    void onDriverFrameSlot(FrameBuffer*& slot) override {
        std::lock_guard lock(mu);
        ASSERT_FALSE(free.empty());
        kept.push_back(slot);
        slot = free.back();
        free.pop_back();
        cv.notify_all();
    }
    bool waitFor(std::size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 30s, [&] { return kept.size() >= n; });
    }
    static constexpr std::size_t kSpares = 200;
    std::unique_ptr<FrameBuffer[]> spare;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<FrameBuffer*> free;
    std::vector<FrameBuffer*> kept;
};

// A consumer that keeps the buffers it is handed: the reader reads on into
// the buffers put in their place, and no kept frame is written over.
TEST(PacketLoop, ReadsIntoTheBuffersAConsumerSwapsIn) {
    FakeDriver driver;
    SwappingConsumer consumer;
    PacketLoop loop(*driver.api, consumer);
    loop.start();
    constexpr int kFrames = 150;  // more than two read batches
    for (int i = 0; i < kFrames; ++i) driver.fake->pushFrame(frameOf(60 + i, static_cast<uint8_t>(i)));
    ASSERT_TRUE(consumer.waitFor(kFrames));
    loop.stop();
    std::set<FrameBuffer*> distinct(consumer.kept.begin(), consumer.kept.end());
    EXPECT_EQ(distinct.size(), consumer.kept.size()) << "a kept buffer was handed out again";
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(consumer.kept[i]->length, 60u + i);
        EXPECT_EQ(consumer.kept[i]->data[0], i);
    }
    // Past the first batch the frames came in the consumer's own buffers.
    const FrameBuffer* first = consumer.spare.get();
    EXPECT_TRUE(first <= consumer.kept.back() && consumer.kept.back() < first + SwappingConsumer::kSpares);
}

// The UDP receiver takes a pool buffer per datagram while a completion step
// writes to the adapter: the write must not hold the pool.
TEST(PacketLoop, ABufferIsHandedOutWhileAWriteIsUnderway) {
    FakeDriver driver;
    FrameConsumer consumer;
    PacketLoop loop(*driver.api, consumer);
    loop.start();
    driver.fake->holdWrites(true);
    FrameBuffer* frame = loop.getBuffer();
    ASSERT_NE(frame, nullptr);
    frame->length = 64;
    loop.queue(frame);
    std::thread writer([&] { loop.flush(); });
    ASSERT_TRUE(driver.fake->waitWriteHeld(30s));
    auto taken = std::async(std::launch::async, [&] { return loop.getBuffer(); });
    const bool handedOut = taken.wait_for(30s) == std::future_status::ready;
    driver.fake->holdWrites(false);
    writer.join();
    EXPECT_TRUE(handedOut) << "the pool waited for the write";
    EXPECT_NE(taken.get(), nullptr);
    EXPECT_EQ(driver.fake->takeWritten().size(), 1u);
}

TEST(PacketLoop, WriteQueueFlushesWhenFullAndBuffersReturn) {
    FakeDriver driver;
    FrameConsumer consumer;
    PacketLoop loop(*driver.api, consumer);
    loop.start();
    EXPECT_EQ(loop.poolSizeForTest(), 0u);
    constexpr std::size_t kFrames = PacketLoop::kWriteBatch + 1;
    for (std::size_t i = 0; i < kFrames; ++i) {
        FrameBuffer* frame = loop.getBuffer();
        ASSERT_NE(frame, nullptr);
        frame->data[0] = static_cast<uint8_t>(i);
        frame->length = 64;
        loop.queue(frame);
    }
    // The last frame found a full batch and pushed it out first.
    EXPECT_EQ(driver.fake->takeWritten().size(), PacketLoop::kWriteBatch);
    loop.flush();
    const auto rest = driver.fake->takeWritten();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0][0], PacketLoop::kWriteBatch);
    EXPECT_EQ(rest[0].size(), 64u);
    EXPECT_EQ(loop.poolSizeForTest(), kFrames);

    // Queued as a run, in order, one write per full batch.
    std::vector<FrameBuffer*> run(kFrames);
    ASSERT_EQ(loop.getBuffers(run), kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) {
        run[i]->data[0] = static_cast<uint8_t>(i);
        run[i]->length = 60;
    }
    loop.queue(std::span<FrameBuffer* const>(run));
    loop.flush();
    const auto all = driver.fake->takeWritten();
    ASSERT_EQ(all.size(), kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) EXPECT_EQ(all[i][0], i);
    EXPECT_EQ(loop.poolSizeForTest(), kFrames);

    // A failed write loses the frames but not their buffers.
    driver.fake->setWriteError(EIO);
    FrameBuffer* frame = loop.getBuffer();
    frame->length = 64;
    loop.queue(frame);
    loop.flush();
    EXPECT_EQ(loop.poolSizeForTest(), kFrames);
}

// The pool starts empty and grows to what the traffic needs: a buffer is
// made only when none is free, and every one comes back for reuse.
TEST(PacketLoop, ThePoolGrowsToWhatTheTrafficNeedsAndThenReusesItsBuffers) {
    FakeDriver driver;
    FrameConsumer consumer;
    PacketLoop loop(*driver.api, consumer);
    loop.start();
    EXPECT_EQ(loop.buffersMadeForTest(), 0u);
    auto takeAndWrite = [&](std::size_t n) {
        std::vector<FrameBuffer*> taken;
        for (std::size_t i = 0; i < n; ++i) {
            FrameBuffer* f = loop.getBuffer();
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->length, kFrameCapacity);
            taken.push_back(f);
        }
        EXPECT_EQ(loop.poolSizeForTest(), 0u);
        for (FrameBuffer* f : taken) {
            f->length = 60;
            loop.queue(f);
        }
        loop.flush();
        EXPECT_EQ(driver.fake->takeWritten().size(), n);
    };
    takeAndWrite(PacketLoop::kPoolSize + 1);
    EXPECT_EQ(loop.buffersMadeForTest(), PacketLoop::kPoolSize + 1);
    EXPECT_EQ(loop.poolSizeForTest(), PacketLoop::kPoolSize + 1);
    takeAndWrite(PacketLoop::kPoolSize + 1);
    EXPECT_EQ(loop.buffersMadeForTest(), PacketLoop::kPoolSize + 1) << "made more while buffers were free";
}

TEST(PacketLoop, FailingReadsBackOffAndRecover) {
    FakeDriver driver;
    FrameConsumer consumer;
    driver.fake->failReads(1'000'000, EIO);
    PacketLoop loop(*driver.api, consumer);
    loop.start();
    ASSERT_TRUE(platform::testing::eventually([&] { return loop.failedReadsInARowForTest() > 2; }, 30s));
    std::this_thread::sleep_for(300ms);
    // Without a back-off this is hundreds of thousands of calls; a slow
    // machine only makes fewer.
    EXPECT_LT(driver.fake->readCalls(), 40u);
    driver.fake->failReads(0, 0);
    driver.fake->pushFrame(frameOf(60, 7));
    ASSERT_TRUE(consumer.frames.waitFor(1));
    EXPECT_EQ(loop.failedReadsInARowForTest(), 0u);
}

TEST(PacketLoop, AReadThatSaysTheAdapterIsGoneEndsReadingAtOnce) {
    struct GoneConsumer : FrameConsumer {
        void onDriverGone(int error) override { gone.add(error); }
        Recorder<int> gone;
    };
    for (int error : {ENODEV, ENXIO, EBADFD}) {
        SCOPED_TRACE(error);
        FakeDriver driver;
        GoneConsumer consumer;
        driver.fake->failReads(1'000'000, error);
        PacketLoop loop(*driver.api, consumer);
        loop.start();
        ASSERT_TRUE(consumer.gone.waitFor(1));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(consumer.gone.items(), std::vector<int>{error});
        EXPECT_EQ(driver.fake->readCalls(), 1u) << "a vanished adapter is not read again";
    }
}

TEST(PacketLoop, StopsAtOnceWhileTheReadBlocksOrBacksOff) {
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing);
        FakeDriver driver;
        FrameConsumer consumer;
        if (failing) driver.fake->failReads(1'000'000, EIO);
        auto loop = std::make_unique<PacketLoop>(*driver.api, consumer);
        loop->start();
        if (failing) {
            ASSERT_TRUE(justBegunALongBackOff(*driver.fake, *loop));
        } else {
            ASSERT_TRUE(driver.fake->waitReadBlocked(30s));
        }
        const auto start = Clock::now();
        loop.reset();
        EXPECT_LT(Clock::now() - start, 400ms);
    }
}

struct Datagram {
    std::size_t length;
    uint8_t first;
    uint32_t address;
    uint16_t port;
};

struct DatagramConsumer : IUdpPacketConsumer {
    void onUdpPacket(const uint8_t* data, std::size_t length, uint32_t address, uint16_t port) override {
        datagrams.add({length, length ? data[0] : uint8_t{0}, address, port});
        if (slow) std::this_thread::sleep_for(20us);
    }
    std::atomic<bool> slow{false};  // each datagram takes a while
    void onUdpBatchEnd() override { batches.add(1); }
    Recorder<Datagram> datagrams;
    Recorder<int> batches;
};

using testing::kLoopback;

// Sends `length` bytes, the first one `first`, to `to` from `peer`.
void sendTo(testing::Peer& peer, const UdpSocket& to, std::size_t length, uint8_t first) {
    std::vector<uint8_t> data(length, 0);
    if (length) data[0] = first;
    peer.sendTo(to.port(), data);
}

TEST(UdpSocketList, DeliversDatagramsAndDropsOversizedOnes) {
    DatagramConsumer consumer;
    UdpSocketList list(consumer);
    list.start();
    UdpSocket* socket = list.get(kLoopback, 0);
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(socket->address(), kLoopback);
    EXPECT_NE(socket->port(), 0);
    testing::Peer sender;
    sendTo(sender, *socket, 100, 1);
    sendTo(sender, *socket, UdpSocketList::kDatagramCapacity + 1, 2);
    sendTo(sender, *socket, UdpSocketList::kDatagramCapacity, 3);
    sendTo(sender, *socket, 9000, 4);
    sendTo(sender, *socket, 0, 5);
    sendTo(sender, *socket, 50, 6);
    ASSERT_TRUE(consumer.datagrams.waitFor(4));
    const auto got = consumer.datagrams.items();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].length, 100u);
    EXPECT_EQ(got[1].length, UdpSocketList::kDatagramCapacity);
    EXPECT_EQ(got[1].first, 3);
    EXPECT_EQ(got[2].length, 0u);
    EXPECT_EQ(got[3].length, 50u);
    EXPECT_EQ(got[3].address, kLoopback);
    EXPECT_EQ(got[3].port, sender.port());
    EXPECT_EQ(list.oversizedDropped(), 2u);
    EXPECT_TRUE(consumer.batches.waitFor(1));
    list.release(socket);
}

// Sends `data` to `port` on loopback as one run of `segment`-byte datagrams.
void sendRun(uint16_t port, const std::vector<uint8_t>& data, uint16_t segment) {
    utils::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = kLoopback;
    to.sin_port = port;
    ASSERT_EQ(testing::sendUdpRun(fd.get(), to, data, segment), static_cast<ssize_t>(data.size())) << errno;
}

// A run of datagrams that arrives as one message is handed on datagram by
// datagram; a run of datagrams too long for a tunnel packet is dropped whole
// and counted per datagram.
TEST(UdpSocketList, ARunOfDatagramsArrivingAsOneIsHandedOnOneByOne) {
    DatagramConsumer consumer;
    UdpSocketList list(consumer);
    list.start();
    UdpSocket* socket = list.get(kLoopback, 0);
    ASSERT_NE(socket, nullptr);
    std::vector<uint8_t> run(3 * 1400 + 500);
    for (std::size_t i = 0; i < run.size(); ++i) run[i] = static_cast<uint8_t>(1 + i / 1400);
    sendRun(socket->port(), run, 1400);
    std::vector<uint8_t> large(2 * 8200 + 100, 9);
    sendRun(socket->port(), large, 8200);
    sendRun(socket->port(), std::vector<uint8_t>(60, 7), 1400);
    ASSERT_TRUE(consumer.datagrams.waitFor(5));
    const auto got = consumer.datagrams.items();
    ASSERT_EQ(got.size(), 5u);
    const std::size_t lengths[] = {1400, 1400, 1400, 500, 60};
    const uint8_t firsts[] = {1, 2, 3, 4, 7};
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].length, lengths[i]) << i;
        EXPECT_EQ(got[i].first, firsts[i]) << i;
    }
    EXPECT_EQ(list.oversizedDropped(), 3u);
    list.release(socket);
}

TEST(UdpSocketList, SharesASocketByAddressAndPortAndClosesItAfterTheLastRelease) {
    DatagramConsumer consumer;
    UdpSocketList list(consumer, 50);
    list.start();
    UdpSocket* first = list.get(kLoopback, 0);
    ASSERT_NE(first, nullptr);
    UdpSocket* again = list.get(kLoopback, first->port());
    UdpSocket* other = list.get(kLoopback, 0);
    EXPECT_EQ(again, first);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, first);
    EXPECT_EQ(list.socketCount(), 2u);

    list.release(first);
    list.release(other);
    // The shared socket still has a user and still receives.
    testing::Peer sender;
    sendTo(sender, *first, 10, 9);
    ASSERT_TRUE(consumer.datagrams.waitFor(1));
    EXPECT_TRUE(platform::testing::eventually([&] { return list.socketCount() == 1; }, 30s)) << list.socketCount();
    list.release(again);
    EXPECT_TRUE(platform::testing::eventually([&] { return list.socketCount() == 0; }, 30s)) << list.socketCount();
}

TEST(UdpSocketList, BindFailureGivesNoSocket) {
    DatagramConsumer consumer;
    UdpSocketList list(consumer);
    list.start();
    // 192.0.2.1 (TEST-NET-1) is on no interface here.
    EXPECT_EQ(list.get(inet_addr("192.0.2.1"), 0), nullptr);
    EXPECT_EQ(list.socketCount(), 0u);
}

// The adapter's first queue served by the receiver's thread.
struct PolledLoop {
    struct Consumer : FrameConsumer {
        void onDriverGone(int error) override { gone.add(error); }
        Recorder<int> gone;
    };
    // `queues`: the adapter's, every one offering a descriptor.
    explicit PolledLoop(int failures = 0, int error = 0, std::size_t queues = 1) {
        if (queues > 1) {
            driver.fake->setDeviceQueues(queues);
            driver.api->set_queue_limit(static_cast<uint32_t>(queues));
            driver.api->unload_module();
            uint32_t ifIndex = 0;
            EXPECT_EQ(driver.api->open(&ifIndex), 0);
        }
        driver.fake->offerReadyDescriptor(true, queues > 1);
        if (failures > 0) driver.fake->failReads(failures, error);
        loop = std::make_unique<PacketLoop>(*driver.api, frames, true);
        receiver = std::make_unique<UdpSocketList>(datagrams, 10000, loop.get(), 50us);
        loop->start();
        receiver->start();
    }
    ~PolledLoop() {
        loop->stop();
        receiver.reset();
    }
    FakeDriver driver;
    Consumer frames;
    DatagramConsumer datagrams;
    std::unique_ptr<PacketLoop> loop;
    std::unique_ptr<UdpSocketList> receiver;
};

// Every queue of the adapter is read by the receiver's thread, so that a
// lone frame on any of them wakes no other thread; a queue that fills a read
// batch (bulk traffic) gets a reader thread of its own, the first excepted.
TEST(PolledAdapterQueue, EveryQueueIsPolledUntilItCarriesBulkTraffic) {
    PolledLoop p(0, 0, 4);
    EXPECT_EQ(p.loop->polledQueuesForTest(), 4u);
    EXPECT_EQ(p.loop->readerCountForTest(), 0u);
    EXPECT_EQ(utils::testing::sleepsOfThreads("vpncore::Reader"), 0);
    for (int i = 0; i < 10; ++i) {
        p.driver.fake->pushFrame(frameOf(60 + i, static_cast<uint8_t>(i)));
        ASSERT_TRUE(p.frames.frames.waitFor(i + 1));
    }
    EXPECT_EQ(p.loop->readerCountForTest(), 0u) << "a thread for frames one at a time";

    // A burst on the third queue fills a batch: that queue gets a thread.
    constexpr int kBurst = 4 * PacketLoop::kReadBatch;
    std::vector<std::vector<uint8_t>> burst;
    for (int i = 0; i < kBurst; ++i) burst.push_back(frameOf(100, static_cast<uint8_t>(i)));
    p.driver.fake->pushFramesTo(2, burst);
    ASSERT_TRUE(p.frames.frames.waitFor(10 + kBurst));
    EXPECT_EQ(p.loop->readerCountForTest(), 1u);
    EXPECT_EQ(p.loop->polledQueuesForTest(), 3u);
    EXPECT_TRUE(p.loop->firstQueuePolledForTest());
    // A burst on the first queue leaves it with the receiver's thread.
    p.driver.fake->pushFramesTo(0, burst);
    ASSERT_TRUE(p.frames.frames.waitFor(10 + 2 * kBurst));
    EXPECT_EQ(p.loop->polledQueuesForTest(), 3u);
    // Nothing twice: every frame was read once, whichever queue read it.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(p.frames.frames.items().size(), static_cast<std::size_t>(10 + 2 * kBurst));

    // The threads stop with the loop.
    const auto start = Clock::now();
    p.loop->stop();
    EXPECT_LT(Clock::now() - start, 1s);
}

// After a round of one frame the receiver's thread looks for the answer
// before it sleeps; after a round of bulk traffic it sleeps at once.
TEST(PolledAdapterQueue, TheThreadLooksBeforeSleepingOnlyAfterSmallRounds) {
    PolledLoop p;
    p.driver.fake->pushFrame(frameOf(60, 1));
    ASSERT_TRUE(p.frames.frames.waitFor(1));
    ASSERT_TRUE(platform::testing::eventually([&] { return p.receiver->looksForTest() >= 1; }, 30s));
    std::this_thread::sleep_for(20ms);  // the look is over

    const uint64_t before = p.receiver->looksForTest();
    std::vector<std::vector<uint8_t>> burst;
    for (uint32_t i = 0; i < PacketLoop::kReadBatch; ++i) burst.push_back(frameOf(100, static_cast<uint8_t>(i)));
    p.driver.fake->pushFramesTo(0, burst);
    ASSERT_TRUE(p.frames.frames.waitFor(1 + PacketLoop::kReadBatch));
    std::this_thread::sleep_for(20ms);
    // The burst's round does not look; the round that follows it at once
    // (the batch was full) does not either, unless it came only after the
    // bulk memory ran out.
    EXPECT_LE(p.receiver->looksForTest() - before, 1u);
}

TEST(PolledAdapterQueue, FramesAndDatagramsShareTheReceiversThreadInOrder) {
    PolledLoop p;
    EXPECT_TRUE(p.loop->firstQueuePolledForTest());
    EXPECT_EQ(p.loop->readerCountForTest(), 0u);
    UdpSocket* socket = p.receiver->get(kLoopback, 0);
    ASSERT_NE(socket, nullptr);
    testing::Peer sender;
    // More than a read batch at once: the rest is read before polling again.
    for (int i = 0; i < 70; ++i) p.driver.fake->pushFrame(frameOf(60 + i, static_cast<uint8_t>(i)));
    sendTo(sender, *socket, 30, 1);
    ASSERT_TRUE(p.frames.frames.waitFor(70));
    ASSERT_TRUE(p.datagrams.datagrams.waitFor(1));
    const auto frames = p.frames.frames.items();
    for (int i = 0; i < 70; ++i) EXPECT_EQ(frames[i][0], i);
    // No read was left blocked: the queue is only ever read when it has something.
    EXPECT_EQ(p.driver.fake->waitReadBlocked(50ms), false);
    p.receiver->release(socket);
}

// Datagrams arriving faster than they are handled (a flood): the adapter is
// still read between them.
TEST(PolledAdapterQueue, AFloodOfDatagramsDoesNotKeepTheAdapterUnread) {
    PolledLoop p;
    p.datagrams.slow = true;
    UdpSocket* socket = p.receiver->get(kLoopback, 0);
    ASSERT_NE(socket, nullptr);
    std::atomic<bool> flooding{true};
    std::thread flooder([&] {
        testing::Peer sender;
        const std::vector<uint8_t> junk(20, 1);
        const auto end = Clock::now() + 60s;
        while (flooding && Clock::now() < end) sender.sendTo(socket->port(), junk);
    });
    const bool flooded = p.datagrams.datagrams.waitFor(200);
    p.driver.fake->pushFrame(frameOf(60, 3));
    const bool read = p.frames.frames.waitFor(1, 30s);
    flooding = false;
    flooder.join();
    ASSERT_TRUE(flooded);
    EXPECT_TRUE(read) << "the adapter was not read during the flood";
    p.receiver->release(socket);
}

TEST(PolledAdapterQueue, AGoneAdapterIsToldOnceAndDatagramsStillArrive) {
    PolledLoop p(1'000'000, ENODEV);
    ASSERT_TRUE(p.frames.gone.waitFor(1));
    UdpSocket* socket = p.receiver->get(kLoopback, 0);
    ASSERT_NE(socket, nullptr);
    testing::Peer sender;
    sendTo(sender, *socket, 30, 7);
    ASSERT_TRUE(p.datagrams.datagrams.waitFor(1));
    EXPECT_EQ(p.frames.gone.items(), std::vector<int>{ENODEV});
    EXPECT_EQ(p.driver.fake->readCalls(), 1u) << "a vanished adapter is not read again";
    EXPECT_EQ(p.loop->pollDescriptor(), -1);
    p.receiver->release(socket);
}

TEST(PolledAdapterQueue, FailingReadsBackOffAndRecoverAndStopIsPrompt) {
    auto p = std::make_unique<PolledLoop>(1'000'000, EIO);
    ASSERT_TRUE(platform::testing::eventually([&] { return p->loop->failedReadsInARowForTest() > 2; }, 30s));
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(p->driver.fake->readCalls(), 40u);
    p->driver.fake->failReads(0, 0);
    p->driver.fake->pushFrame(frameOf(60, 9));
    ASSERT_TRUE(p->frames.frames.waitFor(1));
    EXPECT_EQ(p->loop->failedReadsInARowForTest(), 0u);

    // Stopped in the middle of a back-off, and while looking for more.
    auto stopTakes = [](std::unique_ptr<PolledLoop>& loop) {
        const auto start = Clock::now();
        loop.reset();
        return Clock::now() - start;
    };
    p->driver.fake->failReads(1'000'000, EIO);
    ASSERT_TRUE(justBegunALongBackOff(*p->driver.fake, *p->loop));
    EXPECT_LT(stopTakes(p), 400ms);
    p = std::make_unique<PolledLoop>();
    p->driver.fake->pushFrame(frameOf(60, 1));
    ASSERT_TRUE(p->frames.frames.waitFor(1));
    EXPECT_LT(stopTakes(p), 400ms);
}

struct TickConsumer : ITimerConsumer {
    int64_t onTimer(int64_t now) override {
        at.add(Clock::now());
        ticks.add(now);
        return due.load();
    }
    Recorder<Clock::time_point> at;  // when, in real time
    Recorder<int64_t> ticks;
    std::atomic<int64_t> due{kNothingDue};  // what each tick answers
};

// The timer sleeps through the seconds nobody asked for: without work due
// it ticks only when woken, and with work due at a later second it waits
// for that second (on a FakeClock: as long in real time).
TEST(Timer, SleepsUntilTheSecondAskedForOrAWakeUp) {
    utils::testing::FakeClock clock(5'000);
    TickConsumer consumer;
    std::optional<Timer> timer(std::in_place, consumer, clock);
    timer->start();
    std::this_thread::sleep_for(1200ms);  // longer than the old tick a second
    EXPECT_EQ(timer->ticksForTest(), 0u) << "ticked with nothing due";

    consumer.due = 6;  // one second after the clock's
    timer->wake();
    ASSERT_TRUE(consumer.ticks.waitFor(2));
    // Measured between the ticks themselves: this thread may see the first
    // one late on a loaded machine.
    const std::vector<Clock::time_point> at = consumer.at.items();
    EXPECT_GE(at[1] - at[0], 900ms) << "ticked before the second asked for";

    EXPECT_EQ(consumer.ticks.items().back(), 5);
}

TEST(Timer, TicksWithTheClockSeconds) {
    utils::testing::FakeClock clock(5'000);
    TickConsumer consumer;
    std::optional<Timer> timer(std::in_place, consumer, clock, 5ms);
    timer->start();
    ASSERT_TRUE(consumer.ticks.waitFor(2));
    clock.advance(3s);
    ASSERT_TRUE(consumer.ticks.waitFor(consumer.ticks.items().size() + 2));
    timer.reset();
    const auto ticks = consumer.ticks.items();
    EXPECT_EQ(ticks.front(), 5);
    EXPECT_EQ(ticks.back(), 8);
}

TEST(PacketThreads, AllThreeStopCleanlyAtOnce) {
    FakeDriver driver;
    FrameConsumer frames;
    DatagramConsumer datagrams;
    TickConsumer ticks;
    auto receiver = std::make_unique<UdpSocketList>(datagrams);
    auto reader = std::make_unique<PacketLoop>(*driver.api, frames);
    auto timer = std::make_unique<Timer>(ticks);
    receiver->start();
    reader->start();
    timer->start();
    UdpSocket* socket = receiver->get(kLoopback, 0);
    ASSERT_NE(socket, nullptr);
    ASSERT_TRUE(driver.fake->waitReadBlocked(30s));

    // Every one of them would otherwise wait without end.
    const auto start = Clock::now();
    timer.reset();
    reader.reset();
    receiver.reset();
    EXPECT_LT(Clock::now() - start, 2s);
    // The wait that stop ended is followed by one tick.
    EXPECT_EQ(ticks.ticks.items().size(), 1u);
}

}  // namespace
}  // namespace vantrel::vpncore
