/*
 * Drives VVpnApi against a FakeTapDevice that the API owns, recording what reaches the hooks in
 * RecordingApi so that each test can check a call's result, the last logged line and the device's
 * counters. The cases cover each failure of open, argument and closed-device checks, batched and
 * queued frame transfer, cancelling blocked reads, polled reads, and the MAC, version and carrier
 * calls. The final test opens a real TAP adapter inside a network namespace and is skipped when no
 * namespace can be made.
 */
#include "vpnapi/vvpn_api.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/fake_tap_device.h"
#include "platform/testing/netns_fixture.h"

namespace vantrel::vpnapi {
namespace {

using namespace std::chrono_literals;
using platform::TapError;
using platform::TapStatus;
using platform::testing::FakeTapDevice;

// One hook call: `error` tells errorHook from infoHook, and `code` and `sysError` are filled only
// for errors.
struct Line {
    bool error = false;
    int code = 0;
    int sysError = 0;
    std::string text;
};

// Records what the hooks receive.
class RecordingApi : public VVpnApi {
public:
    using VVpnApi::VVpnApi;
    std::vector<Line> lines;

    // Returns a static empty line when nothing was logged, so tests can call last() without
    // checking first; that line has `error` false and `code` 0.
    const Line& last() const {
        static const Line none;
        return lines.empty() ? none : lines.back();
    }

protected:
    void infoHook(const char* format, va_list args) override { lines.push_back({false, 0, 0, text(format, args)}); }
    void errorHook(int code, int sysError, const char* format, va_list args) override {
        lines.push_back({true, code, sysError, text(format, args)});
    }

private:
    // Formats into a 512-byte buffer; vsnprintf cuts longer text short and always terminates it.
    static std::string text(const char* format, va_list args) {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, format, args);
        return buf;
    }
};

struct Fixture {
    // The raw pointer is taken before ownership moves into the API; it stays valid as long as
    // `api` holds the device.
    Fixture() {
        auto dev = std::make_unique<FakeTapDevice>();
        fake = dev.get();
        api = std::make_unique<RecordingApi>(std::move(dev));
    }
    FakeTapDevice* fake;
    std::unique_ptr<RecordingApi> api;
};

// Each case makes one step of open fail and checks that open returns -1, resets the index from 99
// to 0, leaves both the API and the fake closed, and logs one error with the expected code and
// text.
TEST(VVpnApiTest, OpenFailuresNameTheirCause) {
    struct Case {
        const char* name;
        std::function<void(FakeTapDevice&)> setUp;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"driver missing",
         [](FakeTapDevice& f) {
             f.setDriverStatus({TapError::kDriverMissing, ENOENT});
         },
         kDrvNotInstalled, "VPN driver isn't installed."},
        {"driver unusable",
         [](FakeTapDevice& f) {
             // An unusable driver has no case of its own in load_module, so it falls through to
             // kDrvCantOpenDriver.
             f.setDriverStatus({TapError::kDriverUnusable, EACCES});
         },
         kDrvCantOpenDriver, "Couldn't open VPN driver."},
        {"driver not running",
         [](FakeTapDevice& f) {
             f.setDriverStatus({TapError::kDriverNotRunning, ENODEV});
         },
         kDrvNotRunning, "VPN driver is not running. (VPN device is disabled?)"},
        {"no adapter",
         [](FakeTapDevice& f) {
             // The only adapter's description does not match, so the lookup finds nothing and
             // reports the adapter description in quotes.
             f.setAdapters({{3, "eth0", "Some Ethernet"}});
         },
         kDrvAdapterNotFound, "Couldn't find \"Vantrel Virtual Network Adapter\""},
        {"enumeration without memory",
         [](FakeTapDevice& f) {
             f.setFindStatus({TapError::kNoMemory, ENOMEM});
         },
         kDrvNoMemory, "Not enough memory for enumerating network adapters."},
        {"enumeration failed",
         [](FakeTapDevice& f) {
             f.setFindStatus({TapError::kEnumFailed, EIO});
         },
         kDrvCantEnumerate, "Couldn't enumerate network adapters."},
        {"no cancel event",
         [](FakeTapDevice& f) {
             f.setOpenStatus({TapError::kCancelInitFailed, EMFILE});
         },
         kDrvCantInitReading, "Couldn't initialize reading from VPN device."},
        {"device not opened",
         [](FakeTapDevice& f) {
             f.setOpenStatus({TapError::kOpenFailed, EBUSY});
         },
         kDrvCantOpenDevice, "Couldn't open VPN device."},
        {"information fails", [](FakeTapDevice& f) { f.setInfoError(EIO); }, kDrvCantCheckApiVersion,
         "Couldn't check API version of VPN driver."},
        {"wrong API version",
         [](FakeTapDevice& f) {
             // Version 3.1 fails the exact match with the required 2.1.
             platform::DriverInfo info;
             info.apiVersion = 3;
             info.apiVersionMinor = 1;
             f.setInfo(info);
         },
         kDrvInvalidApiVersion, "Invalid API version of VPN driver."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx;
        c.setUp(*fx.fake);
        // Starts at 99 so the test can see open reset it to 0.
        uint32_t index = 99;
        EXPECT_EQ(fx.api->open(&index), -1);
        EXPECT_EQ(index, 0u);
        EXPECT_FALSE(fx.api->isOpen());
        EXPECT_FALSE(fx.fake->isOpen()) << "a device opened on the way is closed again";
        EXPECT_TRUE(fx.api->last().error);
        EXPECT_EQ(fx.api->last().code, c.code);
        EXPECT_EQ(fx.api->last().text, c.text);
    }
}

TEST(VVpnApiTest, OpensTheAdapterFoundByDescriptionOnce) {
    Fixture fx;
    // The second description contains the adapter description followed by extra text and is still
    // matched, giving index 12.
    fx.fake->setAdapters({{3, "eth0", "Some Ethernet"}, {12, "vvnet1", "Vantrel Virtual Network Adapter #2"}});
    // A null index pointer is rejected before the device is looked at.
    EXPECT_EQ(fx.api->open(nullptr), -1);
    EXPECT_EQ(fx.api->last().code, kDrvInvalidParameters);

    uint32_t index = 0;
    ASSERT_EQ(fx.api->open(&index), 0);
    EXPECT_EQ(index, 12u);
    EXPECT_EQ(fx.api->ifIndex(), 12u);
    EXPECT_EQ(fx.fake->openedAdapter().name, "vvnet1");
    // On success the last line logged is get_if_index's info line.
    EXPECT_EQ(fx.api->last().text, "VVpnApi::get_if_index: if_index=12");

    // A second open fails with kDrvAlreadyOpen and leaves the open device alone.
    uint32_t again = 0;
    EXPECT_EQ(fx.api->open(&again), -1);
    EXPECT_EQ(fx.api->last().code, kDrvAlreadyOpen);
    EXPECT_EQ(fx.api->last().text, "VPN device is already opened.");
    EXPECT_TRUE(fx.api->isOpen()) << "the open device is untouched";

    fx.api->unload_module();
    EXPECT_FALSE(fx.fake->isOpen());
}

TEST(VVpnApiTest, CallsOnAClosedDeviceOrWithBadArgumentsReachNoDriver) {
    // On a closed device each call logs "Device isn't opened." as info; after open, bad arguments
    // log "Invalid parameters.", and neither kind reaches the fake's read or write.
    Fixture fx;
    FrameBuffer buf;
    FrameBuffer* frames[] = {&buf};
    uint32_t count = 1;
    EXPECT_EQ(fx.api->read(frames, &count), -1);
    EXPECT_EQ(fx.api->last().text, "VVpnApi::read(): Device isn't opened.");
    EXPECT_EQ(fx.api->set_cable_status(1), -1);
    EXPECT_EQ(fx.api->last().text, "VVpnApi::set_cable_status(): Device isn't opened.");
    EXPECT_FALSE(fx.api->last().error);
    EXPECT_EQ(fx.api->cancel_pending_read(), -1);

    uint32_t index = 0;
    ASSERT_EQ(fx.api->open(&index), 0);
    count = 0;
    EXPECT_EQ(fx.api->read(frames, &count), -1);
    EXPECT_EQ(fx.api->last().text, "VVpnApi::read(): Invalid parameters.");
    count = 1;
    EXPECT_EQ(fx.api->read(nullptr, &count), -1);
    EXPECT_EQ(fx.api->write(0, frames), -1);
    EXPECT_EQ(fx.api->last().text, "VVpnApi::write(): Invalid parameters.");
    // One byte over the capacity is enough for writeBlock to refuse the frame.
    buf.length = kFrameCapacity + 1;
    EXPECT_EQ(fx.api->write(1, frames), -1);
    EXPECT_EQ(fx.fake->readCalls(), 0u);
    EXPECT_EQ(fx.fake->writeCalls(), 0u);
}

TEST(VVpnApiTest, FramesGoThroughInBatches) {
    Fixture fx;
    uint32_t index = 0;
    ASSERT_EQ(fx.api->open(&index), 0);
    std::vector<FrameBuffer> storage(4);
    std::vector<FrameBuffer*> frames;
    for (FrameBuffer& b : storage) {
        // Lengths start at 10 to show that read sets them back to the capacity.
        b.length = 10;  // read restores the capacity
        frames.push_back(&b);
    }
    // Frames of 100, 200 and 300 bytes filled with 1, 2 and 3; a read for four buffers returns 600
    // bytes and a count of 3.
    for (uint8_t n = 1; n <= 3; ++n) fx.fake->pushFrame(std::vector<uint8_t>(100 * n, n));
    uint32_t count = 4;
    EXPECT_EQ(fx.api->read(frames.data(), &count), 600);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(storage[2].length, 300u);
    EXPECT_EQ(storage[2].data[299], 3);

    // Writes the first two frames, 100 plus 200 bytes, in a single device call.
    EXPECT_EQ(fx.api->write(2, frames.data()), 300);
    EXPECT_EQ(fx.fake->writeCalls(), 1u) << "one call to the adapter for the block";
    const auto written = fx.fake->takeWritten();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1], std::vector<uint8_t>(200, 2));

    // The logged number is the errno set by the fake's injected write error.
    fx.fake->setWriteError(EIO);
    EXPECT_EQ(fx.api->write(1, frames.data()), -1);
    EXPECT_EQ(fx.api->last().text, "VVpnApi::do_write(): WriteFile(): 5");
    // The next read fails, so the count comes back as 0 and the read's errno is logged.
    fx.fake->failReads(1, EIO);
    count = 4;
    EXPECT_EQ(fx.api->read(frames.data(), &count), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(fx.api->last().text, "VVpnApi::do_read(): ReadFile(): 5");
}

TEST(VVpnApiTest, CancelEndsThePendingRead) {
    Fixture fx;
    uint32_t index = 0;
    ASSERT_EQ(fx.api->open(&index), 0);
    FrameBuffer buf;
    FrameBuffer* frames[] = {&buf};
    // The read runs on another thread and blocks; waiting until the fake reports it blocked makes
    // sure the cancel ends a pending read rather than a later one.
    auto reader = std::async(std::launch::async, [&] {
        uint32_t count = 1;
        const int bytes = fx.api->read(frames, &count);
        return std::make_pair(bytes, count);
    });
    ASSERT_TRUE(fx.fake->waitReadBlocked(30s));
    ASSERT_EQ(fx.api->cancel_pending_read(), 0);
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    // A cancelled read returns 0 bytes and 0 frames, not -1.
    EXPECT_EQ(reader.get(), std::make_pair(0, 0u));
}

// A queue read by a thread that polls: the descriptor comes from the device,
// and the read returns at once, with what waits or with nothing.
TEST(VVpnApiTest, APolledQueueIsReadWithoutBlocking) {
    Fixture fx;
    // Before open, ready_descriptor gives -1 and read_ready fails without reaching the device.
    fx.fake->offerReadyDescriptor(true);
    FrameBuffer buf;
    FrameBuffer* frames[] = {&buf};
    uint32_t count = 1;
    EXPECT_EQ(fx.api->ready_descriptor(0), -1) << "closed";
    EXPECT_EQ(fx.api->read_ready(0, frames, &count), -1);
    uint32_t index = 0;
    ASSERT_EQ(fx.api->open(&index), 0);
    const int fd = fx.api->ready_descriptor(0);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    // A poll timeout of 0 makes poll return 0 at once while nothing waits.
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    EXPECT_EQ(fx.api->read_ready(0, frames, &count), 0);
    EXPECT_EQ(count, 0u);
    fx.fake->pushFrame(std::vector<uint8_t>(60, 0x42));
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    count = 1;
    EXPECT_EQ(fx.api->read_ready(0, frames, &count), 60);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(buf.data[0], 0x42);
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    // Counts only the two read_ready calls made on the open device.
    EXPECT_EQ(fx.fake->readCalls(), 2u) << "the closed device's read reached no driver";
}

TEST(VVpnApiTest, QueuesAsAskedForEachReadOnItsOwn) {
    Fixture fx;
    // The device offers four queues and the limit asks for two, so two are attached once open.
    fx.fake->setDeviceQueues(4);
    fx.api->set_queue_limit(2);
    EXPECT_EQ(fx.api->queue_count(), 0u) << "closed";
    uint32_t index = 0;
    ASSERT_EQ(fx.api->open(&index), 0);
    ASSERT_EQ(fx.api->queue_count(), 2u);

    std::vector<FrameBuffer> storage(2);
    FrameBuffer* first[] = {&storage[0]};
    FrameBuffer* second[] = {&storage[1]};
    fx.fake->pushFrame(std::vector<uint8_t>(60, 7));
    uint32_t count = 1;
    EXPECT_EQ(fx.api->read_queue(1, second, &count), 60);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(fx.api->write_queue(1, 1, second), 60);
    EXPECT_EQ(fx.fake->takeWritten().size(), 1u);

    // Queue 2 equals queue_count, so both read and write reject it.
    EXPECT_EQ(fx.api->read_queue(2, second, &count), -1);
    EXPECT_EQ(fx.api->last().text, "VVpnApi::read_queue(): Invalid parameters.");
    EXPECT_EQ(fx.api->write_queue(2, 1, second), -1);
    EXPECT_EQ(fx.api->last().text, "VVpnApi::write_queue(): Invalid parameters.");

    // One cancel ends the pending read of each queue.
    auto readOn = [&](uint32_t queue, FrameBuffer* const* frames) {
        // `queue` and `frames` are captured by value because the thread outlives readOn's
        // parameters.
        return std::async(std::launch::async, [&fx, queue, frames] {
            uint32_t n = 1;
            const int bytes = fx.api->read_queue(queue, frames, &n);
            return std::make_pair(bytes, n);
        });
    };
    auto r0 = readOn(0, first);
    auto r1 = readOn(1, second);
    // Waits until both queues have a blocked read, so that one cancel can be seen to end both.
    ASSERT_TRUE(fx.fake->waitReadBlocked(30s, 2));
    ASSERT_EQ(fx.api->cancel_pending_read(), 0);
    ASSERT_EQ(r0.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(r1.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(r0.get(), std::make_pair(0, 0u));
    EXPECT_EQ(r1.get(), std::make_pair(0, 0u));
}

TEST(VVpnApiTest, MacVersionAndCable) {
    Fixture fx;
    platform::DriverInfo info;
    // Version 2.1 passes the check, so open succeeds with this information.
    info.apiVersion = 2;
    info.apiVersionMinor = 1;
    info.mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // 32 characters with no terminator; get_version_string returns the first 31.
    info.version.fill('v');  // no terminator within the 32 bytes
    fx.fake->setInfo(info);
    uint32_t index = 0;
    ASSERT_EQ(fx.api->open(&index), 0);

    std::array<uint8_t, 6> mac{};
    ASSERT_EQ(fx.api->get_mac(mac), 0);
    EXPECT_EQ(mac, info.mac);
    std::array<char, 32> version{};
    ASSERT_EQ(fx.api->get_version_string(version), 0);
    EXPECT_EQ(std::string(version.data()), std::string(31, 'v'));

    ASSERT_EQ(fx.api->set_cable_status(1), 0);
    EXPECT_TRUE(fx.fake->carrier());
    // An injected carrier error makes set_cable_status fail and log the errno.
    fx.fake->setCarrierError(EIO);
    EXPECT_EQ(fx.api->set_cable_status(0), -1);
    EXPECT_EQ(fx.api->last().text, "VVpnApi::do_set_cable_status(): DeviceIoControl(): 5");

    fx.fake->setInfoError(EIO);
    // Filled with 0xAA so the test can see get_mac zero the buffer when the query fails.
    mac.fill(0xAA);
    EXPECT_EQ(fx.api->get_mac(mac), -1);
    EXPECT_EQ(mac, (std::array<uint8_t, 6>{})) << "zeroed on failure";
}

TEST(VVpnApiTest, OpensTheRealAdapterByItsDescription) {
    platform::testing::NetnsThread ns;
    // Needs a network namespace; the test is skipped when one cannot be set up.
    if (!ns.error().empty()) GTEST_SKIP() << "no network namespace: " << ns.error();
    ns.run([&] {
        RecordingApi api;
        uint32_t index = 0;
        // Before any matching adapter exists, open fails with kDrvAdapterNotFound.
        EXPECT_EQ(api.open(&index), -1);
        EXPECT_EQ(api.last().code, kDrvAdapterNotFound);

        std::string why;
        const std::string name = platform::testing::uniqueName("vva");
        // Creates a TAP interface with the adapter description; open must then find it and return
        // its index.
        const uint32_t created = platform::testing::createTap(name, platform::kAdapterDescription, &why);
        ASSERT_NE(created, 0u) << why;
        ASSERT_EQ(api.open(&index), 0) << api.last().text;
        EXPECT_EQ(index, created);
        std::array<char, 32> version{};
        ASSERT_EQ(api.get_version_string(version), 0);
        // rfind with a start of 0 tests only whether the version text begins with "tun".
        EXPECT_EQ(std::string(version.data()).rfind("tun", 0), 0u) << version.data();
        std::array<uint8_t, 6> mac{};
        ASSERT_EQ(api.get_mac(mac), 0);
        EXPECT_NE(mac, (std::array<uint8_t, 6>{}));
        ASSERT_EQ(api.set_cable_status(1), 0);
        EXPECT_EQ(platform::testing::linkCarrier(created), true);
    });
}

}  // namespace
}  // namespace vantrel::vpnapi
