// The test server's data channel with a client written here: datagrams on
// 127.0.0.1 and the server's real TAP device, in a network namespace the
// test makes; the kernel behind the TAP is the other end of the traffic.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "utils/unique_fd.h"
#include "vpn_server/data_codec.h"
#include "vpn_server/tunnel_data_channel.h"
#include "vpncore/checksum.h"
#include "vpncore/testing/udp_run.h"
#include "vpncore/tunnel_packet.h"

namespace vantrel::vpn_server {
namespace {

using namespace vantrel::vpncore;
using namespace std::chrono_literals;

constexpr uint32_t kGateway = 0x0A630001;  // 10.99.0.1, the server's TAP
constexpr uint32_t kClient = 0x0A630002;   // 10.99.0.2, the client's VPN address
constexpr uint16_t kServerUdpPort = 7001;  // on the TAP side, in the namespace
constexpr uint16_t kClientUdpPort = 7002;
constexpr std::size_t kSession = 7;

std::vector<uint8_t> keyRecord() {
    std::vector<uint8_t> r = {16, 8};
    for (int i = 0; i < 24; ++i) r.push_back(static_cast<uint8_t>(0x31 + i * 5));
    return r;
}

// A deadline only a fault reaches, also on a loaded two-core machine.
bool eventually(const auto& condition, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

utils::UniqueFd udpSocket(uint32_t address, uint16_t port) {
    utils::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    const int size = 4 << 20;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    return fd;
}

void sendTo(int fd, std::span<const uint8_t> bytes, uint32_t address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(bytes.size()));
}

// A datagram within `wait`, or empty.
std::vector<uint8_t> receive(int fd, std::chrono::milliseconds wait = 30s) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return {};
    std::vector<uint8_t> bytes(9000);
    const ssize_t n = recv(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

// An Ethernet frame from the client to the gateway carrying IPv4 with
// `protocol` and `payload`, in a frame buffer (its size is the capacity).
std::vector<uint8_t> ipFrame(uint8_t protocol, std::span<const uint8_t> payload) {
    std::vector<uint8_t> f(kFrameCapacity, 0);
    const std::size_t ipLength = 20 + payload.size();
    f[12] = 0x08;
    f[13] = 0x00;
    uint8_t* ip = f.data() + 14;
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>(ipLength >> 8);
    ip[3] = static_cast<uint8_t>(ipLength);
    ip[8] = 64;
    ip[9] = protocol;
    const uint32_t source = htonl(kClient), destination = htonl(kGateway);
    std::memcpy(ip + 12, &source, 4);
    std::memcpy(ip + 16, &destination, 4);
    const uint16_t sum = internetChecksum(std::span<const uint8_t>(ip, 20));
    std::memcpy(ip + 10, &sum, 2);
    std::memcpy(ip + 20, payload.data(), payload.size());
    f.resize(14 + ipLength);
    return f;
}

// A UDP datagram (no checksum) from the client's port to the gateway's.
std::vector<uint8_t> udpFrame(uint32_t sequence) {
    std::array<uint8_t, 12> udp{};
    udp[0] = kClientUdpPort >> 8;
    udp[1] = kClientUdpPort & 0xFF;
    udp[2] = kServerUdpPort >> 8;
    udp[3] = kServerUdpPort & 0xFF;
    udp[5] = udp.size();
    const uint32_t s = htonl(sequence);
    std::memcpy(udp.data() + 8, &s, 4);
    return ipFrame(17, udp);
}

uint32_t sequenceOf(std::span<const uint8_t> bytes, std::size_t at) {
    uint32_t s;
    std::memcpy(&s, bytes.data() + at, 4);
    return ntohl(s);
}

// The server with its data channel in a network namespace of this thread,
// and a registered client: a UDP socket on 127.0.0.1 that holds the same
// key as the server.
class DataChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace: " << std::strerror(errno);
    }

    void start(DataChannelOptions data = {}) {
        utils::UniqueFd f(::open("/proc/sys/net/ipv6/conf/default/disable_ipv6", O_WRONLY | O_CLOEXEC));
        if (f) (void)!::write(f.get(), "1", 1);  // no IPv6 chatter on the TAP
        ASSERT_TRUE(interfaceUp("lo"));
        data.tapName = "vdt" + std::to_string(getpid());
        data.tapAddress = kGateway;
        data.tapMask = 0xFFFFFF00;
        server_ = std::make_unique<TunnelServer>(ServerOptions{}, data);
        ASSERT_EQ(server_->start(), "");

        client_ = udpSocket(0x7F000001, 0);
        ASSERT_TRUE(client_);
        const std::vector<uint8_t> record = keyRecord();
        ASSERT_TRUE(keys_[0].configure(record));
        vpn::IpConfigReply config;
        config.address = kClient;
        config.mask = 0xFFFFFF00;
        for (std::size_t i = 0; i < config.secret.size(); ++i) config.secret[i] = static_cast<uint8_t>(i * 3 + 1);
        server_->data().onConfigured(kSession, 3, config, 0, crypto::SecretBytes(record.begin(), record.end()));

        std::array<uint8_t, kConnectPacketSize> connect{kPacketMagic, 0, VPNPACKET_CONNECT, 0, 0};
        std::memcpy(connect.data() + 5, config.secret.data(), config.secret.size());
        sendTo(client_.get(), connect, 0x7F000001, server_->control().port());
        ASSERT_TRUE(eventually([&] { return server_->data().stats().registrations == 1; }));
    }

    void TearDown() override { server_.reset(); }

    static bool interfaceUp(const char* name) {
        utils::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
        if (!s || ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        return ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0;
    }

    // The frame sealed under the client's key, as a datagram to the server.
    std::vector<uint8_t> seal(std::vector<uint8_t> frame) {
        const std::size_t length = frame.size();
        frame.resize(kFrameCapacity);
        std::vector<uint8_t> packet(kFrameCapacity + kPacketHeaderSize);
        packet.resize(sealDataPacket(keys_, 0, true, frame, length, packet));
        return packet;
    }

    void sendToServer(std::span<const uint8_t> packet) {
        sendTo(client_.get(), packet, 0x7F000001, server_->control().port());
    }

    // Opens a datagram from the server; the frame in `frame`.
    OpenResult open(std::span<const uint8_t> packet, std::vector<uint8_t>& frame) {
        frame.assign(kFrameCapacity + 64, 0);
        std::size_t length = 0;
        const OpenResult r = openDataPacket(keys_, true, packet, frame, length);
        frame.resize(r == OpenResult::kFrame ? length : 0);
        return r;
    }

    std::unique_ptr<TunnelServer> server_;
    utils::UniqueFd client_;
    std::array<KeySlot, 2> keys_;
};

TEST_F(DataChannelTest, FramesReachTheTapInTheOrderSentAndAPingIsAnswered) {
    DataChannelOptions data;
    data.workers = 3;  // batches opened side by side, written in order
    start(data);
    utils::UniqueFd sink = udpSocket(kGateway, kServerUdpPort);
    ASSERT_TRUE(sink);
    // Sent back to back, so that the server takes them in batches.
    constexpr uint32_t kFrames = 300;
    for (uint32_t i = 0; i < kFrames; ++i) sendToServer(seal(udpFrame(i)));
    for (uint32_t i = 0; i < kFrames; ++i) {
        const std::vector<uint8_t> got = receive(sink.get());
        ASSERT_EQ(got.size(), 4u) << "datagram " << i << " missing";
        ASSERT_EQ(sequenceOf(got, 0), i);
    }
    // Counted once a batch is written.
    EXPECT_TRUE(eventually([&] { return server_->data().stats().framesToServer == kFrames; }));

    // An echo request: the kernel answers while the server writes it.
    std::array<uint8_t, 16> echo = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'v', 'a', 'n', 't', 'r', 'e', 'l', '!'};
    const uint16_t sum = internetChecksum(std::span<const uint8_t>(echo));
    std::memcpy(echo.data() + 2, &sum, 2);
    sendToServer(seal(ipFrame(1, echo)));
    const std::vector<uint8_t> packet = receive(client_.get());
    std::vector<uint8_t> reply;
    ASSERT_EQ(open(packet, reply), OpenResult::kFrame);
    ASSERT_EQ(reply.size(), 14u + 20 + echo.size());
    EXPECT_EQ(reply[14 + 9], 1);   // ICMP
    EXPECT_EQ(reply[14 + 20], 0);  // echo reply
    EXPECT_EQ(std::memcmp(reply.data() + 14 + 28, echo.data() + 8, 8), 0);
    EXPECT_EQ(sequenceOf(reply, 14 + 16), kClient);
}

TEST_F(DataChannelTest, ARunSentInOneGsoCallIsOpenedDatagramByDatagram) {
    // A client's UDP_SEGMENT send: on loopback the kernel hands it to the
    // server's socket whole, as one message of equal-sized datagrams and a
    // shorter last one, which the server cuts apart again.
    start();
    utils::UniqueFd sink = udpSocket(kGateway, kServerUdpPort);
    ASSERT_TRUE(sink);
    constexpr uint32_t kFrames = 40;
    std::vector<uint8_t> run;
    std::size_t segment = 0;
    for (uint32_t i = 0; i < kFrames; ++i) {
        std::vector<uint8_t> frame = udpFrame(i);
        if (i == kFrames - 1) frame = ipFrame(17, std::vector<uint8_t>{0x1B, 0x5A, 0x1B, 0x5A, 0, 8, 0, 0});  // shorter
        const std::vector<uint8_t> packet = seal(frame);
        if (i == 0) segment = packet.size();
        ASSERT_TRUE(i == kFrames - 1 ? packet.size() < segment : packet.size() == segment);
        run.insert(run.end(), packet.begin(), packet.end());
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x7F000001);
    to.sin_port = htons(server_->control().port());
    ASSERT_EQ(vpncore::testing::sendUdpRun(client_.get(), to, run, static_cast<uint16_t>(segment)),
              static_cast<ssize_t>(run.size()))
        << std::strerror(errno);

    for (uint32_t i = 0; i + 1 < kFrames; ++i) {
        const std::vector<uint8_t> got = receive(sink.get());
        ASSERT_EQ(got.size(), 4u) << "datagram " << i << " missing";
        EXPECT_EQ(sequenceOf(got, 0), i);
    }
    // The last one went to another port of the gateway: nothing else arrives.
    EXPECT_TRUE(receive(sink.get(), 100ms).empty());
    EXPECT_TRUE(eventually([&] { return server_->data().stats().framesToServer == kFrames; }));
    EXPECT_EQ(server_->data().stats().droppedFromClients, 0u);
}

TEST_F(DataChannelTest, ReplayedAndCorruptedCopiesFollowTheirCounts) {
    DataChannelOptions data;
    data.replayEvery = 3;
    data.corruptEvery = 4;
    start(data);
    utils::UniqueFd from = udpSocket(kGateway, kServerUdpPort);
    ASSERT_TRUE(from);
    constexpr uint32_t kFrames = 120;
    for (uint32_t i = 1; i <= kFrames; ++i) {
        const uint32_t s = htonl(i);
        sendTo(from.get(), std::span(reinterpret_cast<const uint8_t*>(&s), 4), kClient, kClientUdpPort);
    }
    // Per frame n: a corrupted copy first when n is a multiple of 4, the
    // packet, and the same packet again when n is a multiple of 3.
    std::vector<uint8_t> frame;
    for (uint32_t n = 1; n <= kFrames; ++n) {
        if (n % 4 == 0) {
            ASSERT_EQ(open(receive(client_.get()), frame), OpenResult::kBadChecksum) << "frame " << n;
        }
        ASSERT_EQ(open(receive(client_.get()), frame), OpenResult::kFrame) << "frame " << n;
        ASSERT_EQ(frame.size(), 14u + 20 + 8 + 4);
        EXPECT_EQ(sequenceOf(frame, 14 + 28), n);
        if (n % 3 == 0) {
            ASSERT_EQ(open(receive(client_.get()), frame), OpenResult::kReplayed) << "frame " << n;
        }
    }
    EXPECT_TRUE(receive(client_.get(), 100ms).empty());
    const DataChannelStats s = server_->data().stats();
    EXPECT_EQ(s.framesToClients, kFrames);
    EXPECT_EQ(s.replaysSent, kFrames / 3);
    EXPECT_EQ(s.corruptSent, kFrames / 4);
}

TEST_F(DataChannelTest, StopsWhileBothDirectionsAreBusy) {
    start();
    utils::UniqueFd from = udpSocket(kGateway, kServerUdpPort);
    utils::UniqueFd sink = udpSocket(kGateway, kServerUdpPort + 1);
    ASSERT_TRUE(from && sink);
    const std::vector<uint8_t> toGateway = udpFrame(1);
    // Both loops end on their jthread's stop request, so that a failed
    // assertion below leaves the test instead of joining a loop forever;
    // each yields after a burst, so that on two busy cores the server's own
    // threads still get their turns.
    std::jthread client([&](std::stop_token stop) {
        // Fresh ids each time; the sink is never read, so the kernel drops
        // what overflows it.
        while (!stop.stop_requested()) {
            for (int i = 0; i < 64; ++i) sendToServer(seal(toGateway));
            std::this_thread::yield();
        }
    });
    std::jthread kernel([&](std::stop_token stop) {
        const std::array<uint8_t, 1000> payload{};
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kClient);
        a.sin_port = htons(kClientUdpPort);
        while (!stop.stop_requested()) {
            for (int i = 0; i < 64; ++i) {
                (void)sendto(from.get(), payload.data(), payload.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a),
                             sizeof a);
            }
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(eventually([&] {
        const DataChannelStats s = server_->data().stats();
        return s.framesToServer > 1000 && s.framesToClients > 1000;
    }));
    // A stop that hangs is what this looks for; how long it takes on a
    // loaded machine is not.
    const auto before = std::chrono::steady_clock::now();
    server_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    const DataChannelStats stopped = server_->data().stats();
    std::this_thread::sleep_for(50ms);
    const DataChannelStats after = server_->data().stats();
    EXPECT_EQ(after.framesToServer, stopped.framesToServer);
    EXPECT_EQ(after.framesToClients, stopped.framesToClients);
}

}  // namespace
}  // namespace vantrel::vpn_server
