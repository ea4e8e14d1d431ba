#include "vpncore/datagram_batch.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "platform/testing/addresses.h"
#include "platform/testing/links.h"
#include "platform/testing/netns_fixture.h"
#include "utils/unique_fd.h"

namespace vantrel::vpncore {
namespace {

struct Received {
    std::vector<std::vector<uint8_t>> datagrams;
};

// Two UDP sockets on 127.0.0.1 of the calling thread's network namespace, or
// made by the caller where they should live.
struct Pair {
    Pair()
        : Pair(utils::UniqueFd(::socket(AF_INET, SOCK_DGRAM, 0)), utils::UniqueFd(::socket(AF_INET, SOCK_DGRAM, 0)),
               htonl(INADDR_LOOPBACK)) {}
    Pair(utils::UniqueFd s, utils::UniqueFd r, uint32_t receiverAddress)
        : sender(std::move(s)), receiver(std::move(r)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = receiverAddress;
        EXPECT_EQ(::bind(receiver.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        ::getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&sa), &len);
        port = sa.sin_port;
    }
    std::vector<std::vector<uint8_t>> receive(std::size_t count) {
        std::vector<std::vector<uint8_t>> out;
        std::vector<uint8_t> buf(70000);
        while (out.size() < count) {
            pollfd p{receiver.get(), POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            const ssize_t n = ::recv(receiver.get(), buf.data(), buf.size(), 0);
            if (n < 0) break;
            out.emplace_back(buf.begin(), buf.begin() + n);
        }
        return out;
    }
    utils::UniqueFd sender;
    utils::UniqueFd receiver;
    uint16_t port = 0;
};

// Fills the batch with datagrams of these lengths, each byte tagged with its index.
void fill(DatagramBatch& batch, const std::vector<std::size_t>& lengths, uint16_t port,
          uint32_t address = htonl(INADDR_LOOPBACK)) {
    batch.clear();
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        std::span<uint8_t> room = batch.next();
        std::memset(room.data(), static_cast<int>(i + 1), lengths[i]);
        batch.commit(address, port, lengths[i]);
    }
}

void expectArrived(const std::vector<std::vector<uint8_t>>& got, const std::vector<std::size_t>& lengths) {
    ASSERT_EQ(got.size(), lengths.size());
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        EXPECT_EQ(got[i].size(), lengths[i]) << i;
        EXPECT_EQ(got[i].front(), static_cast<uint8_t>(i + 1)) << i;
    }
}

TEST(DatagramBatch, RunsOfEqualAndMixedLengthsArriveAsSeparateDatagrams) {
    Pair pair;
    DatagramBatch batch;
    // Equal runs, a shorter tail, a longer one starting a new group, a frame
    // of the largest size, and singles.
    const std::vector<std::size_t> lengths = {1517, 1517, 1517, 301, 1517, 8195, 8195, 8195, 13, 13, 700};
    fill(batch, lengths, pair.port);
    SendPath path{true, routeSegmentLimit(htonl(INADDR_LOOPBACK))};
    EXPECT_EQ(path.maxSegment, 65535u - 28);  // the loopback's MTU, as IP caps it
    EXPECT_EQ(batch.send(pair.sender.get(), 0, lengths.size(), path).sent, lengths.size());
    EXPECT_TRUE(path.offload);
    expectArrived(pair.receive(lengths.size()), lengths);

    // A full batch of one size, as bulk traffic gives.
    const std::vector<std::size_t> bulk(DatagramBatch::kCapacity, 1517);
    fill(batch, bulk, pair.port);
    EXPECT_EQ(batch.send(pair.sender.get(), 0, bulk.size(), path).sent, bulk.size());
    expectArrived(pair.receive(bulk.size()), bulk);
}

TEST(DatagramBatch, APathThatRefusesOffloadGetsSingleDatagrams) {
    // A loopback whose MTU is below the datagrams: the kernel refuses the
    // segmented send and fragments single datagrams. Runs in a network
    // namespace of its own thread.
    bool skipped = false;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            skipped = true;
            return;
        }
        utils::UniqueFd control(::socket(AF_INET, SOCK_DGRAM, 0));
        ifreq req{};
        std::strcpy(req.ifr_name, "lo");
        req.ifr_mtu = 1200;
        ASSERT_EQ(::ioctl(control.get(), SIOCSIFMTU, &req), 0);
        ASSERT_EQ(::ioctl(control.get(), SIOCGIFFLAGS, &req), 0);
        req.ifr_flags |= IFF_UP;
        ASSERT_EQ(::ioctl(control.get(), SIOCSIFFLAGS, &req), 0);

        Pair pair;
        DatagramBatch batch;
        const std::vector<std::size_t> lengths = {1400, 1400, 1400, 900};
        fill(batch, lengths, pair.port);
        EXPECT_EQ(routeSegmentLimit(htonl(INADDR_LOOPBACK)), 1200u - 28);
        // A limit learnt before the MTU went down: the kernel refuses the
        // segmented send, and the same datagrams leave one by one.
        SendPath path{true, 65507};
        const SendResult result = batch.send(pair.sender.get(), 0, lengths.size(), path);
        EXPECT_EQ(result.sent, lengths.size());
        EXPECT_EQ(result.error, 0);
        EXPECT_FALSE(path.offload);
        expectArrived(pair.receive(lengths.size()), lengths);
    }).join();
    if (skipped) GTEST_SKIP() << "no network namespace of our own here (unshare refused)";
}

// Two namespaces joined by a veth pair with a 1500-byte MTU: the sender's
// datagrams really cross a link, as the tunnel's do on their way to the server.
class OverVeth : public ::testing::Test {
protected:
    void SetUp() override {
        if (!near_.error().empty() || !far_.error().empty()) GTEST_SKIP() << "no network namespace: " << near_.error();
        pid_t farTid = 0;
        far_.run([&] { farTid = ::gettid(); });
        const std::string nearName = platform::testing::uniqueName("db");
        const std::string farName = platform::testing::uniqueName("db");
        std::string why;
        bool made = false;
        near_.run([&] {
            made = platform::testing::createVethPair(nearName, farName, farTid, &why) &&
                   platform::testing::configureLink(nearName, kNear, 24, 1500, &why) != 0;
        });
        ASSERT_TRUE(made) << why;
        far_.run([&] { made = platform::testing::configureLink(farName, kFar, 24, 1500, &why) != 0; });
        ASSERT_TRUE(made) << why;
        utils::UniqueFd sender, receiver;
        near_.run([&] { sender.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)); });
        far_.run([&] { receiver.reset(::socket(AF_INET, SOCK_DGRAM, 0)); });
        pair_.emplace(std::move(sender), std::move(receiver), kFar);
    }

    const uint32_t kNear = platform::testing::ip(10, 77, 0, 1);
    const uint32_t kFar = platform::testing::ip(10, 77, 0, 2);
    platform::testing::NetnsThread near_;
    platform::testing::NetnsThread far_;
    std::optional<Pair> pair_;
};

TEST_F(OverVeth, MixedBatchesArriveWhole) {
    // A small datagram, then full-size ones whose segments (1525 bytes, 1553
    // on the wire) exceed the link: each batch must arrive whole, in order.
    struct Case {
        const char* name;
        std::vector<std::size_t> lengths;
    };
    const std::vector<std::size_t> run10(10, 1525);
    std::vector<std::size_t> smallThenRun = {120};
    smallThenRun.insert(smallThenRun.end(), run10.begin(), run10.end());
    std::vector<std::size_t> interleaved;
    for (int i = 0; i < 4; ++i) interleaved.insert(interleaved.end(), {90, 1525, 1525, 1525, 1400, 1400});
    std::vector<std::size_t> full = {60};
    full.resize(DatagramBatch::kCapacity, 1472);  // exactly the link's payload
    const Case cases[] = {{"small then a run", smallThenRun}, {"interleaved", interleaved}, {"fitting run", full}};
    DatagramBatch batch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fill(batch, c.lengths, pair_->port, kFar);
        SendPath path;
        near_.run([&] { path.maxSegment = routeSegmentLimit(kFar); });
        EXPECT_EQ(path.maxSegment, 1472u);
        const SendResult result = batch.send(pair_->sender.get(), 0, c.lengths.size(), path);
        EXPECT_EQ(result.sent, c.lengths.size());
        EXPECT_EQ(result.error, 0);
        EXPECT_TRUE(path.offload) << "segments that fit never meet a refusal";
        expectArrived(pair_->receive(c.lengths.size()), c.lengths);
    }
}

TEST_F(OverVeth, DatagramsThatCannotLeaveAreReportedNotHidden) {
    // No route to 10.78.0.0/24 in the sender's namespace: every datagram is
    // refused, one by one, and the result says so and why.
    DatagramBatch batch;
    const std::vector<std::size_t> lengths = {100, 1400, 1400, 1400};
    fill(batch, lengths, pair_->port, platform::testing::ip(10, 78, 0, 1));
    SendPath path{true, 1472};
    const SendResult result = batch.send(pair_->sender.get(), 0, lengths.size(), path);
    EXPECT_EQ(result.sent, 0u);
    EXPECT_EQ(result.error, ENETUNREACH);

    // A batch after it goes through whole.
    fill(batch, lengths, pair_->port, kFar);
    EXPECT_EQ(batch.send(pair_->sender.get(), 0, lengths.size(), path).sent, lengths.size());
    expectArrived(pair_->receive(lengths.size()), lengths);
}

}  // namespace
}  // namespace vantrel::vpncore
