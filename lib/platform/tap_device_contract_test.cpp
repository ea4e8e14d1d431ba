// What every TapDevice does alike, run over the fake that the layers above
// are tested on and over the real TAP device in a network namespace of the
// test's own: where they part, the tests above prove nothing.

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/tap_device.h"
#include "platform/testing/fake_tap_device.h"
#include "platform/testing/links.h"
#include "platform/testing/netns_fixture.h"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kTestEtherType = 0x88B5;  // local experimental

std::vector<uint8_t> testFrame(uint8_t tag, std::size_t payload = 46) {
    // clang-format off
    std::vector<uint8_t> f = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02,
                              0,    0,    0,    0,    tag,  0x88, 0xB5};
    // clang-format on
    f.resize(14 + payload, tag);
    return f;
}

FrameBuffer bufferOf(const std::vector<uint8_t>& frame) {
    FrameBuffer b;
    std::copy(frame.begin(), frame.end(), b.data.begin());
    b.length = static_cast<uint32_t>(frame.size());
    return b;
}

std::vector<uint8_t> bytesOf(const FrameBuffer& b) { return {b.data.begin(), b.data.begin() + b.length}; }

// The in-memory adapter: the test plays the system's side itself. A deleted
// adapter is what the fake can show of it: every read fails with ENODEV.
class FakeTap {
public:
    FakeTap() {
        dev_.setAdapters({});
        dev_.offerReadyDescriptor(true);
    }
    std::string unavailable() const { return {}; }
    void run(const std::function<void()>& fn) { fn(); }

    bool createAdapter(bool multiQueue = false) {
        dev_.setAdapters({{kIndex, kDefaultAdapterName, kAdapterDescription}});
        dev_.setDeviceQueues(multiQueue ? 8 : 1);
        return true;
    }
    AdapterId adapter() const { return {kIndex, kDefaultAdapterName}; }
    TapDevice& device() { return dev_; }
    std::optional<bool> carrier() const { return dev_.carrier(); }
    // Cable in, the system ready to take and send frames.
    bool plugIn() { return dev_.setCarrier(true) == 0; }
    // A frame from the system to the adapter.
    bool send(std::span<const uint8_t> frame) {
        dev_.pushFrame(frame);
        return true;
    }
    // The next test frame the adapter wrote to the system.
    std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds timeout) {
        if (received_.empty()) {
            if (!dev_.waitWritten(1, timeout)) return std::nullopt;
            for (std::vector<uint8_t>& f : dev_.takeWritten()) received_.push_back(std::move(f));
        }
        std::vector<uint8_t> f = std::move(received_.front());
        received_.pop_front();
        return f;
    }
    bool removeAdapter() {
        dev_.failReads(INT_MAX, ENODEV);
        return true;
    }
    // Whether `reader` sits in a read, one of `readers` that should.
    template <typename T>
    bool blocked(std::future<T>& reader, std::size_t readers = 1) {
        return dev_.waitReadBlocked(30s, readers) && reader.wait_for(0s) == std::future_status::timeout;
    }

private:
    static constexpr uint32_t kIndex = 7;
    testing::FakeTapDevice dev_;
    std::deque<std::vector<uint8_t>> received_;
};

// The TAP device over /dev/net/tun; the system's side is the kernel of the
// namespace, seen through a packet socket on the interface.
class LinuxTap {
public:
    std::string unavailable() const { return ns_.error(); }
    void run(const std::function<void()>& fn) { ns_.run(fn); }

    bool createAdapter(bool multiQueue = false) {
        name_ = testing::uniqueName("vvc");
        std::string why;
        index_ = testing::createTap(name_, kAdapterDescription, &why, 1500, multiQueue);
        EXPECT_NE(index_, 0u) << why;
        return index_ != 0;
    }
    AdapterId adapter() const { return {index_, name_}; }
    // Made on first use, in the namespace (run).
    TapDevice& device() {
        if (!dev_) dev_ = makeLinuxTapDevice();
        return *dev_;
    }
    std::optional<bool> carrier() const { return testing::linkCarrier(index_); }
    bool plugIn() {
        if (device().setCarrier(true) != 0) return false;
        EXPECT_TRUE(testing::waitKernelSends(index_)) << "the kernel never took the carrier";
        port_.emplace(index_);
        return port_->valid();
    }
    bool send(std::span<const uint8_t> frame) { return port_->send(frame); }
    std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds timeout) {
        return port_->receive(kTestEtherType, timeout);
    }
    bool removeAdapter() {
        std::string why;
        const bool removed = testing::deleteLink(name_, &why);
        EXPECT_TRUE(removed) << why;
        return removed;
    }
    template <typename T>
    bool blocked(std::future<T>& reader, std::size_t = 1) {
        return reader.wait_for(200ms) == std::future_status::timeout;
    }

private:
    testing::NetnsThread ns_;
    std::unique_ptr<TapDevice> dev_;
    std::string name_;
    uint32_t index_ = 0;
    std::optional<testing::KernelPort> port_;
};

template <typename Tap>
class TapContractTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tap_.unavailable().empty()) GTEST_SKIP() << "no network namespace: " << tap_.unavailable();
    }

    // Makes the adapter, then finds and opens it; false (with a failure
    // recorded) when that fails.
    static bool openNew(Tap& tap, bool multiQueue = false, std::size_t queues = 1) {
        if (!tap.createAdapter(multiQueue)) return false;
        TapDevice& dev = tap.device();
        AdapterId id;
        const TapStatus found = dev.findAdapter(kAdapterDescription, id);
        EXPECT_TRUE(found) << static_cast<int>(found.error);
        if (!found) return false;
        dev.setQueueLimit(queues);
        const TapStatus opened = dev.open(id);
        EXPECT_TRUE(opened) << static_cast<int>(opened.error) << " " << opened.sysError;
        return static_cast<bool>(opened);
    }

    Tap tap_;
};

class TapNames {
public:
    template <typename T>
    static std::string GetName(int) {
        return std::is_same_v<T, FakeTap> ? "Fake" : "Linux";
    }
};

using Taps = ::testing::Types<FakeTap, LinuxTap>;
TYPED_TEST_SUITE(TapContractTest, Taps, TapNames);

TYPED_TEST(TapContractTest, FindsOpensOnceAndAnswersItsInformation) {
    TypeParam& tap = this->tap_;
    tap.run([&] {
        TapDevice& dev = tap.device();
        AdapterId id;
        EXPECT_EQ(dev.findAdapter(kAdapterDescription, id).error, TapError::kNoAdapter);

        ASSERT_TRUE(tap.createAdapter());
        ASSERT_TRUE(dev.findAdapter(kAdapterDescription, id));
        EXPECT_EQ(id.ifIndex, tap.adapter().ifIndex);
        EXPECT_EQ(id.name, tap.adapter().name);
        EXPECT_FALSE(dev.isOpen());
        ASSERT_TRUE(dev.open(id));
        EXPECT_TRUE(dev.isOpen());
        EXPECT_EQ(tap.carrier(), false) << "the cable starts out";
        const TapStatus again = dev.open(id);
        EXPECT_EQ(again.error, TapError::kOpenFailed);
        EXPECT_EQ(again.sysError, EBUSY);

        DriverInfo info;
        ASSERT_EQ(dev.queryInfo(info), 0);
        EXPECT_EQ(info.apiVersion, 2u);
        EXPECT_EQ(info.apiVersionMinor, 1u);

        dev.close();
        EXPECT_FALSE(dev.isOpen());
        EXPECT_EQ(dev.queryInfo(info), -1);
    });
}

TYPED_TEST(TapContractTest, CarrierFollowsTheCable) {
    TypeParam& tap = this->tap_;
    tap.run([&] {
        ASSERT_TRUE(this->openNew(tap));
        TapDevice& dev = tap.device();
        ASSERT_EQ(dev.setCarrier(true), 0);
        EXPECT_EQ(tap.carrier(), true);
        ASSERT_EQ(dev.setCarrier(false), 0);
        EXPECT_EQ(tap.carrier(), false);

        dev.close();
        EXPECT_EQ(dev.setCarrier(true), -1);
        EXPECT_EQ(errno, EBADF);
    });
}

TYPED_TEST(TapContractTest, FramesTravelBothWaysInBatches) {
    TypeParam& tap = this->tap_;
    tap.run([&] {
        ASSERT_TRUE(this->openNew(tap));
        TapDevice& dev = tap.device();
        ASSERT_TRUE(tap.plugIn());
        // A lost frame ends a read with 0 after 30 s instead of hanging the test.
        std::jthread watchdog([&](std::stop_token stop) {
            std::mutex mu;
            std::condition_variable_any cv;
            std::unique_lock lock(mu);
            cv.wait_for(lock, stop, 30s, [] { return false; });
            if (!stop.stop_requested()) dev.cancelRead();
        });

        const std::vector<uint8_t> out = testFrame(0x11);
        ASSERT_EQ(dev.write(out), static_cast<int>(out.size()));
        const auto arrived = tap.receive(30s);
        ASSERT_TRUE(arrived);
        EXPECT_EQ(*arrived, out);

        // Several frames in one write go in their order.
        FrameBuffer first = bufferOf(testFrame(0x21)), second = bufferOf(testFrame(0x22, 80));
        FrameBuffer* both[] = {&first, &second};
        ASSERT_EQ(dev.write(both), static_cast<int>(first.length + second.length));
        EXPECT_EQ(tap.receive(30s), bytesOf(first));
        EXPECT_EQ(tap.receive(30s), bytesOf(second));

        // Three frames from the system come back in one batch of up to four,
        // then a batch of two takes two of the next three and leaves one.
        std::vector<FrameBuffer> storage(4);
        std::vector<FrameBuffer*> batch;
        for (FrameBuffer& b : storage) batch.push_back(&b);
        for (uint8_t tag = 1; tag <= 3; ++tag) ASSERT_TRUE(tap.send(testFrame(tag, 60 + tag)));
        ASSERT_EQ(dev.read(batch), 3);
        for (uint8_t tag = 1; tag <= 3; ++tag) {
            EXPECT_EQ(bytesOf(storage[tag - 1]), testFrame(tag, 60 + tag));
        }

        for (uint8_t tag = 4; tag <= 6; ++tag) ASSERT_TRUE(tap.send(testFrame(tag)));
        for (FrameBuffer& b : storage) b.length = kFrameCapacity;
        EXPECT_EQ(dev.read(std::span(batch).first(2)), 2);
        EXPECT_EQ(storage[1].data[11], 5);
        EXPECT_EQ(dev.read(batch), 1);
        EXPECT_EQ(storage[0].data[11], 6);
    });
}

TYPED_TEST(TapContractTest, CancelWakesABlockedReaderAtOnce) {
    TypeParam& tap = this->tap_;
    tap.run([&] {
        ASSERT_TRUE(this->openNew(tap));
        TapDevice& dev = tap.device();

        FrameBuffer buf;
        FrameBuffer* batch[] = {&buf};
        // A cancel with no read pending ends the next read at once.
        ASSERT_EQ(dev.cancelRead(), 0);
        EXPECT_EQ(dev.read(batch), 0);

        auto reader = std::async(std::launch::async, [&] {
            const int n = dev.read(batch);
            return std::make_pair(n, std::chrono::steady_clock::now());
        });
        EXPECT_TRUE(tap.blocked(reader)) << "read did not block";
        const auto cancelled = std::chrono::steady_clock::now();
        ASSERT_EQ(dev.cancelRead(), 0);
        ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
        const auto [n, returned] = reader.get();
        EXPECT_EQ(n, 0);
        EXPECT_LT(returned - cancelled, 2s);  // uncancelled, it waits for good
    });
}

TYPED_TEST(TapContractTest, EachQueueHasItsReaderAndOneCancelWakesThemAll) {
    // Which adapter gives how many queues: the limit asked for on one made
    // with several, one on an adapter made with one.
    struct Case {
        bool multiQueue;
        std::size_t limit;
        std::size_t queues;
    };
    const Case cases[] = {{true, 4, 4}, {true, 1, 1}, {false, 4, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.multiQueue << " " << c.limit);
        TypeParam tap;
        tap.run([&] {
            ASSERT_TRUE(this->openNew(tap, c.multiQueue, c.limit));
            EXPECT_EQ(tap.device().queueCount(), c.queues);
            tap.device().close();
            EXPECT_EQ(tap.device().queueCount(), 0u);
        });
    }

    TypeParam& tap = this->tap_;
    tap.run([&] {
        ASSERT_TRUE(this->openNew(tap, true, 4));
        TapDevice& dev = tap.device();
        ASSERT_EQ(dev.queueCount(), 4u);
        ASSERT_TRUE(tap.plugIn());

        std::vector<FrameBuffer> storage(4);
        std::vector<std::future<int>> readers;
        for (std::size_t q = 0; q < 4; ++q) {
            readers.push_back(std::async(std::launch::async, [&, q] {
                FrameBuffer* batch[] = {&storage[q]};
                return dev.read(q, batch);
            }));
        }
        for (auto& r : readers) EXPECT_TRUE(tap.blocked(r, readers.size())) << "read did not block";
        const auto cancelled = std::chrono::steady_clock::now();
        ASSERT_EQ(dev.cancelRead(), 0);
        for (auto& r : readers) {
            ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
            EXPECT_EQ(r.get(), 0);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s);

        // Any queue writes toward the system; a queue beyond the count is refused.
        FrameBuffer out = bufferOf(testFrame(0x33));
        FrameBuffer* frames[] = {&out};
        ASSERT_EQ(dev.write(3, frames), static_cast<int>(out.length));
        EXPECT_EQ(tap.receive(30s), bytesOf(out));
        EXPECT_EQ(dev.write(4, frames), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(dev.read(4, frames), -1);
        EXPECT_EQ(errno, EINVAL);
    });
}

TYPED_TEST(TapContractTest, ADeletedAdapterFailsTheBlockedReadAtOnce) {
    TypeParam& tap = this->tap_;
    tap.run([&] {
        ASSERT_TRUE(this->openNew(tap));
        TapDevice& dev = tap.device();

        FrameBuffer buf;
        FrameBuffer* batch[] = {&buf};
        auto reader = std::async(std::launch::async, [&] {
            const int n = dev.read(batch);
            return std::make_tuple(n, errno, std::chrono::steady_clock::now());
        });
        EXPECT_TRUE(tap.blocked(reader)) << "read did not block";
        const auto deleted = std::chrono::steady_clock::now();
        ASSERT_TRUE(tap.removeAdapter());
        ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
        const auto [n, err, returned] = reader.get();
        EXPECT_EQ(n, -1);
        EXPECT_TRUE(isAdapterGone(err)) << err;
        EXPECT_LT(returned - deleted, 2s);
        // And so does every later read: nothing is retried into a vanished device.
        EXPECT_EQ(dev.read(batch), -1);
        EXPECT_TRUE(isAdapterGone(errno)) << errno;
    });
}

// A thread that polls the adapter among other descriptors: the descriptor
// shows frames, a cancel and the adapter's removal, and readReady never
// blocks.
TYPED_TEST(TapContractTest, APolledQueueShowsFramesCancelAndRemovalWithoutBlocking) {
    TypeParam& tap = this->tap_;
    tap.run([&] {
        ASSERT_TRUE(this->openNew(tap));
        TapDevice& dev = tap.device();
        ASSERT_TRUE(tap.plugIn());
        const int fd = dev.readyDescriptor(0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(dev.readyDescriptor(1), -1);
        auto readable = [&](int timeoutMs) {
            pollfd p{fd, POLLIN, 0};
            return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
        };
        std::vector<FrameBuffer> storage(2);
        std::vector<FrameBuffer*> batch;
        auto fresh = [&] {
            for (FrameBuffer& b : storage) b.length = kFrameCapacity;
            batch = {&storage[0], &storage[1]};
            return std::span<FrameBuffer* const>(batch);
        };
        // Kernel chatter from the carrier change (IPv6 router solicitations)
        // comes first: take it.
        while (readable(300)) (void)dev.readReady(0, fresh());

        EXPECT_FALSE(readable(0));
        EXPECT_EQ(dev.readReady(0, fresh()), 0);

        // Three frames: a full batch of two, the third read again before
        // polling, then nothing.
        for (uint8_t tag = 1; tag <= 3; ++tag) ASSERT_TRUE(tap.send(testFrame(tag)));
        ASSERT_TRUE(readable(2000));
        ASSERT_EQ(dev.readReady(0, fresh()), 2);
        EXPECT_EQ(storage[0].data[11], 1);
        EXPECT_EQ(storage[1].data[11], 2);
        ASSERT_EQ(dev.readReady(0, fresh()), 1);
        EXPECT_EQ(storage[0].data[11], 3);
        EXPECT_EQ(dev.readReady(0, fresh()), 0);
        EXPECT_FALSE(readable(0));

        // A cancel shows and is taken by the read, which returns 0.
        ASSERT_EQ(dev.cancelRead(), 0);
        EXPECT_TRUE(readable(0));
        EXPECT_EQ(dev.readReady(0, fresh()), 0);
        EXPECT_FALSE(readable(0));

        // The adapter's removal shows and fails the read as gone.
        ASSERT_TRUE(tap.removeAdapter());
        ASSERT_TRUE(readable(2000));
        EXPECT_EQ(dev.readReady(0, fresh()), -1);
        EXPECT_TRUE(isAdapterGone(errno)) << errno;
    });
}

// The fake's own knob: the queues it was made with bound the limit, as an
// adapter made with one queue gives one.
TEST(FakeTapDeviceTest, ItsQueuesBoundTheLimit) {
    testing::FakeTapDevice dev;
    dev.setDeviceQueues(3);
    dev.setQueueLimit(4);
    AdapterId id;
    ASSERT_TRUE(dev.findAdapter(kAdapterDescription, id));
    ASSERT_TRUE(dev.open(id));
    EXPECT_EQ(dev.queueCount(), 3u);
}

}  // namespace
}  // namespace vantrel::platform
