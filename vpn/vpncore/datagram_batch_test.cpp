#include "vpncore/datagram_batch.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "utils/unique_fd.h"

namespace vantrel::vpncore {
namespace {

struct Received {
    std::vector<std::vector<uint8_t>> datagrams;
};

// Two UDP sockets on 127.0.0.1 of the calling thread's network namespace.
struct Pair {
    Pair() : sender(::socket(AF_INET, SOCK_DGRAM, 0)), receiver(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
void fill(DatagramBatch& batch, const std::vector<std::size_t>& lengths, uint16_t port) {
    batch.clear();
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        std::span<uint8_t> room = batch.next();
        std::memset(room.data(), static_cast<int>(i + 1), lengths[i]);
        batch.commit(htonl(INADDR_LOOPBACK), port, lengths[i]);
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
    bool offload = true;
    EXPECT_EQ(batch.send(pair.sender.get(), 0, lengths.size(), offload), lengths.size());
    EXPECT_TRUE(offload);
    expectArrived(pair.receive(lengths.size()), lengths);

    // A full batch of one size, as bulk traffic gives.
    const std::vector<std::size_t> bulk(DatagramBatch::kCapacity, 1517);
    fill(batch, bulk, pair.port);
    EXPECT_EQ(batch.send(pair.sender.get(), 0, bulk.size(), offload), bulk.size());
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
        bool offload = true;
        EXPECT_EQ(batch.send(pair.sender.get(), 0, lengths.size(), offload), lengths.size());
        EXPECT_FALSE(offload);
        expectArrived(pair.receive(lengths.size()), lengths);
    }).join();
    if (skipped) GTEST_SKIP() << "no network namespace of our own here (unshare refused)";
}

}  // namespace
}  // namespace vantrel::vpncore
