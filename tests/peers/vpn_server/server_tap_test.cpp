/*
 * Tests ServerTap's batch reads and writes over a real TCP stream between two network namespaces,
 * with a bridge thread in each direction. The devices are opened inside their namespace threads.
 * After that, the bridge threads and the test thread share only the ServerTap objects and the
 * atomic stop flag and counters. The A-to-B thread alone updates the counters, and the test checks
 * them once both threads have been joined.
 */
#include "vpn_server/server_tap.h"

#include <arpa/inet.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/testing/netns_fixture.h"
#include "platform/testing/ones_sum.h"
#include "platform/testing/tcp_transfer.h"

namespace vantrel::vpn_server {
namespace {

using namespace std::chrono_literals;
using platform::FrameBuffer;

// Two server TAPs in namespaces of their own, joined by this test as the
// data channel joins a TAP and the tunnel: batch reads from one, MACs set,
// batch writes to the other. One TAP has the offloads, the other not, so
// that a stream leaves the first as large segments cut on reading and
// enters the second coalesced although it offered none.
TEST(ServerTapTest, BatchReadsCutAndBatchWritesCoalesceWithOrWithoutOffloads) {
    constexpr int kMtu = 1440;
    platform::testing::NetnsThread nsA, nsB;
    // Without network namespaces there are no devices to bridge, so the test is skipped instead of
    // failing.
    if (!nsA.error().empty() || !nsB.error().empty()) GTEST_SKIP() << "no network namespace";
    ServerTap a, b;
    const uint32_t addressA = 0x0A5A0001, addressB = 0x0A5A0002;  // 10.90.0.1, .2 (host order)
    // Each open runs on its namespace's thread because the device lives in the namespace of the
    // thread that opens it. An ASSERT inside the lambda only leaves the lambda, which is why
    // HasFatalFailure is checked next.
    nsA.run([&] { ASSERT_EQ(a.open(platform::testing::uniqueName("vsa"), addressA, 0xFFFFFF00, kMtu, true), ""); });
    nsB.run([&] { ASSERT_EQ(b.open(platform::testing::uniqueName("vsb"), addressB, 0xFFFFFF00, kMtu, false), ""); });
    ASSERT_FALSE(HasFatalFailure());

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> largest{0}, badChecksums{0}, failedWrites{0}, fromA{0}, coalesced{0};
    std::atomic<uint64_t> withSum{0}, badSums{0};  // frames read with FrameBuffer::sum12
    auto bridge = [&](ServerTap& from, ServerTap& to, bool counted) {
        std::vector<FrameBuffer> storage(32);
        std::vector<FrameBuffer*> batch;
        for (FrameBuffer& f : storage) batch.push_back(&f);
        while (!stop.load()) {
            // Poll only when nothing is pending, because leftover frames never make the fd
            // readable. The 50 ms timeout lets the loop notice the stop flag.
            if (!from.pending()) {
                pollfd p{from.fd(), POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
            }
            // Every length is reset to the full capacity because read() takes each buffer's length
            // as its capacity on entry.
            for (FrameBuffer& f : storage) f.length = platform::kFrameCapacity;
            const int n = from.read(batch);
            if (n <= 0) continue;
            const std::span<FrameBuffer* const> got = std::span(batch).first(static_cast<std::size_t>(n));
            for (FrameBuffer* f : got) {
                // The destination MAC, the first 6 bytes, becomes the receiving TAP's own address
                // so that its kernel accepts the frame, since neither device does ARP.
                std::memcpy(f->data.data(), to.mac().data(), 6);
                if (!counted) continue;
                fromA.fetch_add(1);
                // This load-then-store maximum is not atomic as a whole, but only the counting
                // thread ever writes largest.
                if (f->length > largest.load()) largest.store(f->length);
                if (!platform::testing::ipv4ChecksumsHold(std::span(f->data.data(), f->length)))
                    badChecksums.fetch_add(1);
                // A nonzero sum12 means the read carried a sum. Its two bytes, read in memory
                // order as a big-endian value, must equal the ones' complement sum of the frame
                // from byte 12 onward.
                if (f->sum12 != 0) {
                    withSum.fetch_add(1);
                    uint8_t stored[2];
                    std::memcpy(stored, &f->sum12, 2);
                    const std::span<const uint8_t> from12(f->data.data() + 12, f->length - 12);
                    if (static_cast<uint16_t>(stored[0] << 8 | stored[1]) != platform::testing::onesSum({from12}))
                        badSums.fetch_add(1);
                }
            }
            // Steps through the batch one coalescible run at a time and counts each run of more
            // than one frame as a write the kernel can merge.
            for (std::size_t i = 0; counted && i < got.size(); i += platform::coalescibleFrames(got.subspan(i))) {
                if (platform::coalescibleFrames(got.subspan(i)) > 1) coalesced.fetch_add(1);
            }
            if (to.write(got) < 0) failedWrites.fetch_add(1);
        }
    };
    std::jthread ab([&] { bridge(a, b, true); });
    std::jthread ba([&] { bridge(b, a, false); });

    constexpr std::size_t kBytes = 1 << 20;
    const std::vector<uint8_t> sent = platform::testing::streamPattern(kBytes);
    const std::vector<uint8_t> received = platform::testing::transferTcp(nsA, nsB, htonl(addressB), sent);
    // transferTcp has returned with the whole stream, so the bridges can stop. Joining them makes
    // every counter final before the checks below.
    stop.store(true);
    ab.join();
    ba.join();

    EXPECT_EQ(received.size(), kBytes);
    EXPECT_TRUE(received == sent) << "the stream arrived altered";
    // Frames cut from large segments must fit MTU plus the 14-byte Ethernet header: 1440 + 14 =
    // 1454.
    EXPECT_LE(largest.load(), static_cast<uint64_t>(kMtu + 14));
    // 1048576 / 1440 gives 728, so more frames than that show the stream really passed through
    // this bridge in MTU-sized pieces.
    EXPECT_GT(fromA.load(), kBytes / kMtu);
    EXPECT_EQ(badChecksums.load(), 0u);
    EXPECT_EQ(failedWrites.load(), 0u);
    EXPECT_GT(coalesced.load(), 0u) << "no write was coalesced";
    EXPECT_GT(withSum.load(), 0u) << "no frame cut from a segment came with its sum";
    EXPECT_EQ(badSums.load(), 0u);
}

}  // namespace
}  // namespace vantrel::vpn_server
