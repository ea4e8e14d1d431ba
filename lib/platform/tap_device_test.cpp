/*
 * Tests for the Linux TAP device layer against real kernel interfaces, each run inside a private
 * network namespace so that created adapters, addresses and lock files stay out of the host.
 * TapDeviceTest gives every test a NetnsThread, and its helpers create a TAP with a chosen
 * description and open it through makeLinuxTapDevice. All interface work runs inside ns_.run.
 * TapOffloadTest builds two such namespaces and runs two threads that copy each read batch from
 * one device into a write on the other while a TCP transfer crosses between them. cancelRead makes
 * those reads return so the threads can be joined before the counters are checked.
 */
#include "platform/tap_device.h"
#include "platform/testing/addresses.h"

#include <gtest/gtest.h>

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ip_helper.h"
#include "platform/ip_helper_internal.h"
#include "platform/testing/links.h"
#include "platform/testing/netns_fixture.h"
#include "platform/testing/ones_sum.h"
#include "platform/testing/tcp_transfer.h"
#include "platform/vnet_offload.h"
#include "utils/testing/program_path.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::platform {
namespace {

using testing::ip;

using namespace std::chrono_literals;
using testing::KernelPort;
using testing::NetnsThread;
using testing::waitKernelSends;

class TapDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A non-empty error means the namespace thread could not be set up, so the whole test is
        // skipped rather than failed.
        if (!ns_.error().empty()) GTEST_SKIP() << "no network namespace: " << ns_.error();
    }

    // Creates a TAP with the adapter description inside the namespace.
    uint32_t makeAdapter(std::string& name, const std::string& alias = kAdapterDescription) {
        name = testing::uniqueName("vvt");
        std::string why;
        // createTap returns 0 on failure and fills why. EXPECT rather than ASSERT lets the caller
        // see the 0 and decide, as openNewAdapter does.
        const uint32_t index = testing::createTap(name, alias, &why);
        EXPECT_NE(index, 0u) << why;
        return index;
    }

    // Finds and opens the adapter; false (with a failure recorded) otherwise.
    bool openAdapter(TapDevice& dev, AdapterId& id) {
        // TapStatus converts to bool. On failure its error code is printed as an int, and open is
        // never tried.
        const TapStatus found = dev.findAdapter(kAdapterDescription, id);
        EXPECT_TRUE(found) << static_cast<int>(found.error);
        if (!found) return false;
        const TapStatus opened = dev.open(id);
        EXPECT_TRUE(opened) << static_cast<int>(opened.error) << " " << opened.sysError;
        return static_cast<bool>(opened);
    }

    // A new adapter with the description, opened through the layer; null
    // (with a failure recorded) when that fails.
    std::unique_ptr<TapDevice> openNewAdapter(uint32_t* index = nullptr) {
        std::string name;
        const uint32_t created = makeAdapter(name);
        auto dev = makeLinuxTapDevice();
        AdapterId id;
        // When creation failed, openAdapter is not attempted and the unopened device is destroyed
        // here.
        if (created == 0 || !openAdapter(*dev, id)) return nullptr;
        // The index is reported only when both creation and opening succeeded.
        if (index) *index = created;
        return dev;
    }

    // Each test object owns its namespace thread, so adapters made in one test vanish with it.
    NetnsThread ns_;
};

// What the device and the fake share is in tap_device_contract_test.cpp;
// here is what only the real device shows.

TEST_F(TapDeviceTest, FindsAdapterByDescriptionAndAnswersItsInformation) {
    ns_.run([&] {
        auto dev = makeLinuxTapDevice();
        AdapterId id;
        std::string other, mine;
        // A decoy with a different description, and a match whose description carries a " #2"
        // suffix: the lookup must still land on the second.
        makeAdapter(other, "Some Other Adapter");
        const uint32_t index = makeAdapter(mine, std::string(kAdapterDescription) + " #2");
        ASSERT_TRUE(dev->findAdapter(kAdapterDescription, id));
        EXPECT_EQ(id.ifIndex, index);
        EXPECT_EQ(id.name, mine);

        ASSERT_TRUE(dev->open(id));
        DriverInfo info;
        ASSERT_EQ(dev->queryInfo(info), 0);
        // The version the driver reports for a TAP begins with "tun".
        EXPECT_EQ(std::string(info.version.data()).substr(0, 3), "tun");
        internal::NlSockPtr sock = internal::connectRoute();
        rtnl_link* raw = nullptr;
        // The MAC the layer reports is compared with the one the kernel holds for the same index,
        // read over a route netlink socket. LinkPtr takes ownership of raw.
        ASSERT_GE(rtnl_link_get_kernel(sock.get(), static_cast<int>(index), nullptr, &raw), 0);
        internal::LinkPtr link(raw);
        const nl_addr* mac = rtnl_link_get_addr(link.get());
        ASSERT_EQ(nl_addr_get_len(mac), 6u);
        EXPECT_EQ(std::memcmp(nl_addr_get_binary_addr(mac), info.mac.data(), 6), 0);
    });
}

// A plain TEST with no namespace: a missing path, an existing path that is a directory, and the
// real TUN node must each map to their own error. The last case needs /dev/net/tun on the host.
TEST(TapDriverTest, DriverChecksNameTheCause) {
    struct Case {
        const char* path;
        TapError expected;
    };
    const Case cases[] = {
        {"/nonexistent/net/tun", TapError::kDriverMissing},
        {"/", TapError::kDriverUnusable},
        {"/dev/net/tun", TapError::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto dev = makeLinuxTapDevice({c.path, {}});
        EXPECT_EQ(dev->checkDriver().error, c.expected);
    }
}

TEST_F(TapDeviceTest, OpenRefusesAnAdapterThatVanished) {
    ns_.run([&] {
        auto dev = makeLinuxTapDevice();
        const std::string name = testing::uniqueName("gone");
        // Index 4242 with a name nothing has, so open must fail rather than create an interface of
        // that name.
        const TapStatus s = dev->open({4242, name});
        EXPECT_EQ(s.error, TapError::kOpenFailed);
        EXPECT_FALSE(dev->isOpen());
        // No stray device was left behind under that name.
        EXPECT_EQ(if_nametoindex(name.c_str()), 0u);
    });
}

// An IPv4/UDP frame from source port `port`: flows the kernel spreads over
// the queues of a multi-queue adapter by their addresses and ports.
std::vector<uint8_t> udpTestFrame(uint16_t port) {
    // clang-format off
    std::vector<uint8_t> f = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00,
                              0x45, 0, 0, 36, 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 66, 0, 1, 10, 66, 0, 2,
                              static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 0x13, 0x89, 0, 16, 0, 0};
    // clang-format on
    f.resize(f.size() + 8, static_cast<uint8_t>(port));
    f.resize(60, 0);  // Ethernet minimum
    return f;
}

TEST_F(TapDeviceTest, FlowsSpreadOverTheQueuesOfAMultiQueueAdapter) {
    ns_.run([&] {
        std::string name;
        name = testing::uniqueName("vvq");
        std::string why;
        // Same creation call as in the lock test below, whose comment says any number of queues
        // may attach.
        const uint32_t index = testing::createTap(name, kAdapterDescription, &why, 1500, true);
        ASSERT_NE(index, 0u) << why;
        auto dev = makeLinuxTapDevice();
        // The limit is set before open; after open the device reports exactly four queues.
        dev->setQueueLimit(4);
        AdapterId id;
        ASSERT_TRUE(openAdapter(*dev, id));
        ASSERT_EQ(dev->queueCount(), 4u);
        ASSERT_EQ(dev->setCarrier(true), 0);
        // Carrier up, then a wait until the kernel will send on the link, before KernelPort
        // injects frames into it.
        ASSERT_TRUE(waitKernelSends(index));
        KernelPort port(index);
        ASSERT_TRUE(port.valid());

        // Sixty-four flows with source ports 20000 to 20063, so hashing has many distinct tuples
        // to spread over four queues.
        constexpr int kFlows = 64;
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::vector<uint8_t>> got;
        std::vector<int> perQueue(4, 0);
        std::vector<std::future<int>> readers;
        for (std::size_t q = 0; q < 4; ++q) {
            // One reader per queue. Each returns the first read result that is zero or negative,
            // which is what cancelRead produces.
            readers.push_back(std::async(std::launch::async, [&, q] {
                std::vector<FrameBuffer> storage(8);
                std::vector<FrameBuffer*> batch;
                for (FrameBuffer& b : storage) batch.push_back(&b);
                for (;;) {
                    // Every length is reset to full capacity before each read, because a read
                    // leaves each length at the size of the frame it received.
                    for (FrameBuffer& b : storage) b.length = kFrameCapacity;
                    const int n = dev->read(q, batch);
                    if (n <= 0) return n;
                    std::lock_guard lock(mu);
                    for (int i = 0; i < n; ++i) {
                        // Frames and per-queue counts are shared by all readers, so both are
                        // updated under mu.
                        got.emplace_back(storage[i].data.begin(), storage[i].data.begin() + storage[i].length);
                        ++perQueue[q];
                    }
                    cv.notify_all();
                }
            }));
        }
        std::vector<std::vector<uint8_t>> sent;
        for (int i = 0; i < kFlows; ++i) {
            sent.push_back(udpTestFrame(static_cast<uint16_t>(20000 + i)));
            ASSERT_TRUE(port.send(sent.back()));
        }
        {
            std::unique_lock lock(mu);
            // Bounded wait: on timeout the comparison below fails on the mismatched contents
            // instead of hanging.
            cv.wait_for(lock, 5s, [&] { return got.size() >= sent.size(); });
            // Queues deliver in interleaved order. Frames for different ports differ, so after
            // sorting the two lists match only if each frame arrived exactly once.
            std::sort(got.begin(), got.end());
            std::sort(sent.begin(), sent.end());
            EXPECT_EQ(got, sent);
            // At least two of the four queues must have carried some flow.
            EXPECT_GE(std::count_if(perQueue.begin(), perQueue.end(), [](int n) { return n > 0; }), 2)
                << "the flows all came through one queue";
        }
        ASSERT_EQ(dev->cancelRead(), 0);
        // The readers hold dev, mu and got by reference, so they must have finished before this
        // lambda's locals go out of scope.
        for (auto& r : readers) r.wait();
    });
}

TEST_F(TapDeviceTest, PullingTheCableDropsLeasedAddresses) {
    ns_.run([&] {
        uint32_t index = 0;
        auto dev = openNewAdapter(&index);
        ASSERT_TRUE(dev);
        ASSERT_EQ(dev->setCarrier(true), 0);

        // The fixed address is added with no lifetime. The leased one is added through netlink
        // with a 3600-second lifetime.
        const uint32_t fixed = ip(10, 55, 0, 2), leased = ip(10, 56, 0, 2);
        ASSERT_EQ(addAdapterAddress(index, fixed, maskFromPrefix(24)), 0);
        internal::NlSockPtr sock = internal::connectRoute();
        ASSERT_EQ(internal::addAddress(sock.get(), index, leased, 24, 3600), 0);

        // After the carrier drops, only the fixed address may remain on this adapter; the leased
        // one must be gone.
        ASSERT_EQ(dev->setCarrier(false), 0);
        std::vector<AdapterAddress> addrs;
        ASSERT_EQ(readAdapterAddresses(addrs), 0);
        std::vector<uint32_t> onAdapter;
        // The readout covers every interface, so it is filtered by index.
        for (const AdapterAddress& a : addrs) {
            if (a.ifIndex == index) onAdapter.push_back(a.address);
        }
        EXPECT_EQ(onAdapter, std::vector<uint32_t>{fixed});
    });
}

TEST_F(TapDeviceTest, AMultiQueueAdapterHasOneHolderAtATime) {
    utils::testing::TempFolder run;
    LinuxTapOptions options;
    // The lock folder is a subdirectory that does not exist yet. The stat below shows that opening
    // creates it.
    options.lockFolder = run.path() + "/run";
    ns_.run([&] {
        // As the adapter script makes it: any number may attach a queue.
        std::string why;
        const uint32_t index = testing::createTap(testing::uniqueName("vvl"), kAdapterDescription, &why, 1500, true);
        ASSERT_NE(index, 0u) << why;
        auto holder = makeLinuxTapDevice(options);
        holder->setQueueLimit(2);
        AdapterId id;
        ASSERT_TRUE(openAdapter(*holder, id));
        ASSERT_EQ(holder->setCarrier(true), 0);
        struct stat st {};
        // The lock path is derived from the folder and the interface index. The masks drop the
        // file-type bits, leaving the permission bits 0600 for the file and 0700 for the folder.
        const std::string lockFile = adapterLockPath(options.lockFolder, index);
        ASSERT_EQ(::stat(lockFile.c_str(), &st), 0) << lockFile;
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(::stat(options.lockFolder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);

        // A second holder is refused before it attaches a queue or touches the cable.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto second = makeLinuxTapDevice(options);
            second->setQueueLimit(2);
            const TapStatus refused = second->open(id);
            EXPECT_EQ(refused.error, TapError::kOpenFailed);
            EXPECT_EQ(refused.sysError, EBUSY);
            EXPECT_EQ(refused.holder, ::getpid());
            EXPECT_FALSE(second->isOpen());
        }
        // One that keeps its lock elsewhere, or none, sees the queues attached.
        utils::testing::TempFolder elsewhere;
        // Without the shared lock file, the refusal still comes as EBUSY because the queues are
        // already attached. No holder pid is known, so it is 0.
        for (const std::string& folder : {elsewhere.path(), std::string()}) {
            LinuxTapOptions other;
            other.lockFolder = folder;
            auto second = makeLinuxTapDevice(other);
            const TapStatus refused = second->open(id);
            EXPECT_EQ(refused.error, TapError::kOpenFailed);
            EXPECT_EQ(refused.sysError, EBUSY);
            EXPECT_EQ(refused.holder, 0);
        }
        // The refused opens must not have disturbed the holder: carrier still up and both queues
        // still held.
        EXPECT_EQ(testing::linkCarrier(index), true);
        EXPECT_EQ(holder->queueCount(), 2u);

        // Let go, the adapter is free for the next holder.
        holder->close();
        auto next = makeLinuxTapDevice(options);
        EXPECT_TRUE(next->open(id));
        next->close();

        // A lock folder others may write to could hold a planted lock: refused.
        ASSERT_EQ(::chmod(options.lockFolder.c_str(), 0777), 0);
        const TapStatus untrusted = next->open(id);
        EXPECT_EQ(untrusted.error, TapError::kOpenFailed);
        EXPECT_EQ(untrusted.sysError, EPERM);
    });
}

TEST_F(TapDeviceTest, AdapterScriptCreatesAndRemovesTheAdapter) {
    const std::filesystem::path script =
        std::filesystem::path(utils::testing::fromThisProgram(VANTREL_SOURCE_DIR)) / "scripts" / "adapter";
    // The script is looked up in the source tree. The test is skipped when it is absent.
    if (!std::filesystem::exists(script)) GTEST_SKIP() << "no " << script;
    ns_.run([&] {
        const std::string name = testing::uniqueName("vvs");
        const std::string create = script.string() + " create " + name + " >/dev/null";
        // std::system returns 0 only for a clean exit; output is discarded.
        ASSERT_EQ(std::system(create.c_str()), 0);
        auto dev = makeLinuxTapDevice();
        AdapterId id;
        ASSERT_TRUE(dev->findAdapter(kAdapterDescription, id));
        EXPECT_EQ(id.name, name);
        // Made with several queues: each may get its reader.
        dev->setQueueLimit(2);
        ASSERT_TRUE(dev->open(id));
        EXPECT_EQ(dev->queueCount(), 2u);
        dev->close();

        const std::string remove = script.string() + " remove " + name + " >/dev/null";
        ASSERT_EQ(std::system(remove.c_str()), 0);
        // After removal, no adapter with the description is left to find.
        EXPECT_EQ(dev->findAdapter(kAdapterDescription, id).error, TapError::kNoAdapter);

        // What it refuses, each with a message and without touching a device.
        const std::string other = testing::uniqueName("vvo");
        std::string why;
        // A TAP with another description, which the script must refuse to touch.
        ASSERT_NE(testing::createTap(other, "not the adapter", &why), 0u) << why;
        struct Case {
            std::string args;
            const char* message;
        };
        const Case cases[] = {
            {"remove " + name, "no device named"},
            {"remove " + other, "is not the VPN adapter"},
            {"create " + other, "exists and is not the VPN adapter"},
            {"create ''", "invalid interface name"},
            {"create -x", "invalid interface name"},
            {"remove --help", "invalid interface name"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.args);
            // stderr is folded into the pipe so the refusal message can be searched.
            const std::string command = script.string() + " " + c.args + " 2>&1";
            std::unique_ptr<FILE, decltype(&pclose)> p(popen(command.c_str(), "r"), &pclose);
            ASSERT_TRUE(p);
            std::string text;
            char buffer[512];
            while (fgets(buffer, sizeof buffer, p.get())) text += buffer;
            // release() hands the stream to this pclose, so the unique_ptr does not close it a
            // second time. A non-zero exit status is required.
            EXPECT_NE(WEXITSTATUS(pclose(p.release())), 0) << text;
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
        }
        // The refusals above left the foreign TAP in place.
        EXPECT_NE(if_nametoindex(other.c_str()), 0u) << "another's TAP stays";
    });
}

// Two namespaces, each with an adapter opened through the layer, joined by
// this test as the tunnel joins them: every batch read from one adapter is
// written to the other. A TCP stream between them leaves the sender's kernel
// as large segments, which the reads cut into frames that fit the tunnel,
// and reaches the receiver's kernel coalesced again.
class TapOffloadTest : public ::testing::Test {
protected:
    // Frames crossing the bridge may be at most this plus the 14-byte Ethernet header: 1454 bytes.
    static constexpr int kMtu = 1440;

    struct Side {
        NetnsThread ns;
        std::unique_ptr<TapDevice> dev;
        uint32_t index = 0;
        uint32_t address = 0;
    };

    // What one direction of the bridge saw.
    struct Seen {
        // Written by one bridge thread and read by the test after join.
        std::atomic<uint64_t> frames{0};
        std::atomic<uint64_t> largest{0};
        std::atomic<uint64_t> badChecksums{0};
        std::atomic<uint64_t> coalescible{0};  // batches that went with a coalesced write
        std::atomic<uint64_t> failedWrites{0};
    };

    void SetUp() override {
        // openSide asserts inside a run lambda, which only returns from that lambda. The test body
        // therefore checks HasFatalFailure first.
        if (!a_.ns.error().empty() || !b_.ns.error().empty()) GTEST_SKIP() << "no network namespace";
        openSide(a_, testing::ip(10, 89, 0, 1));
        openSide(b_, testing::ip(10, 89, 0, 2));
    }

    void openSide(Side& side, uint32_t address) {
        side.address = address;
        side.ns.run([&] {
            std::string why;
            side.index = testing::createTap(testing::uniqueName("vvo"), kAdapterDescription, &why, kMtu);
            ASSERT_NE(side.index, 0u) << why;
            side.dev = makeLinuxTapDevice();
            AdapterId id;
            ASSERT_TRUE(side.dev->findAdapter(kAdapterDescription, id));
            ASSERT_TRUE(side.dev->open(id));
            ASSERT_EQ(side.dev->setCarrier(true), 0);
            ASSERT_EQ(addAdapterAddress(side.index, address, maskFromPrefix(24)), 0);
            // Each side is up, carrying its address, and ready to send before any traffic starts.
            ASSERT_TRUE(testing::waitKernelSends(side.index));
        });
    }

    // Carries frames from `from` to `to` until a read returns 0 or fails.
    static void bridge(TapDevice& from, TapDevice& to, Seen& seen) {
        // Up to 32 frames per read, each buffer reused for every batch.
        std::vector<FrameBuffer> storage(32);
        std::vector<FrameBuffer*> batch;
        for (FrameBuffer& b : storage) batch.push_back(&b);
        for (;;) {
            for (FrameBuffer& b : storage) b.length = kFrameCapacity;
            const int n = from.read(batch);
            if (n <= 0) return;
            // Only the first n buffers hold frames from this read.
            const std::span<FrameBuffer* const> got = std::span(batch).first(static_cast<std::size_t>(n));
            for (const FrameBuffer* f : got) {
                seen.frames.fetch_add(1);
                // The load and store are not one atomic step, which is enough here because only
                // this thread writes the counter.
                if (f->length > seen.largest.load()) seen.largest.store(f->length);
                // Checksums are checked on every frame, so a segmentation step that left them
                // wrong shows up here.
                if (!testing::ipv4ChecksumsHold(std::span(f->data.data(), f->length))) seen.badChecksums.fetch_add(1);
            }
            // coalescibleFrames gives the length of the run that can be merged starting at i, and
            // the loop steps by that length. For example, runs of 3, 1 and 1 in five frames count
            // one coalescible batch.
            for (std::size_t i = 0; i < got.size(); i += coalescibleFrames(got.subspan(i))) {
                if (coalescibleFrames(got.subspan(i)) > 1) seen.coalescible.fetch_add(1);
            }
            // The whole batch goes out in one write. A failure is counted and bridging continues.
            if (to.write(got) < 0) seen.failedWrites.fetch_add(1);
        }
    }

    Side a_, b_;
};

TEST_F(TapOffloadTest, TcpCrossesAsFramesThatFitTheTunnelAndIsCoalescedOnTheWayIn) {
    // Stops here if SetUp recorded a fatal failure inside a namespace lambda.
    ASSERT_FALSE(HasFatalFailure());
    // The sender's adapter takes large segments from its kernel.
    a_.ns.run([&] {
        internal::UniqueFd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq ifr{};
        ASSERT_NE(if_indextoname(a_.index, ifr.ifr_name), nullptr);
        // An ethtool ioctl on a plain datagram socket reads whether TCP segmentation offload is on
        // for the sender's adapter.
        ethtool_value tso{ETHTOOL_GTSO, 0};
        ifr.ifr_data = reinterpret_cast<char*>(&tso);
        ASSERT_EQ(::ioctl(ctl.get(), SIOCETHTOOL, &ifr), 0);
        EXPECT_EQ(tso.data, 1u) << "TCP segmentation offload is off";
    });

    Seen toB, toA;
    std::jthread ab([&] { bridge(*a_.dev, *b_.dev, toB); });
    std::jthread ba([&] { bridge(*b_.dev, *a_.dev, toA); });

    constexpr std::size_t kBytes = 1 << 20;
    const std::vector<uint8_t> sent = testing::streamPattern(kBytes);
    // A 1 MiB stream is sent from A to B's address, and the bytes B received are returned.
    const std::vector<uint8_t> received = testing::transferTcp(a_.ns, b_.ns, b_.address, sent);

    // Cancelling makes both bridges' reads return, so their loops end and the joins below complete
    // before the counters are read.
    a_.dev->cancelRead();
    b_.dev->cancelRead();
    ab.join();
    ba.join();
    EXPECT_EQ(received.size(), kBytes);
    EXPECT_TRUE(received == sent) << "the stream arrived altered";
    // No frame larger than 1440 + 14 bytes crossed in either direction.
    EXPECT_LE(toB.largest.load(), static_cast<uint64_t>(kMtu + 14));
    EXPECT_LE(toA.largest.load(), static_cast<uint64_t>(kMtu + 14));
    // More frames than 1048576 / 1440 = 728 must have gone toward B, so the large segments were
    // cut up.
    EXPECT_GT(toB.frames.load(), kBytes / kMtu);
    EXPECT_EQ(toB.badChecksums.load(), 0u);
    EXPECT_EQ(toA.badChecksums.load(), 0u);
    // At least one batch arriving at B could be written coalesced.
    EXPECT_GT(toB.coalescible.load(), 0u) << "no write was coalesced";
    EXPECT_EQ(toB.failedWrites.load() + toA.failedWrites.load(), 0u);
}

}  // namespace
}  // namespace vantrel::platform
