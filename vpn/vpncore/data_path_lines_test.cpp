// The lines the data path writes about what arrives from outside: rationed
// per sender whatever thread writes them, counted for the owner of the
// tunnel whose server sent the packet, and written with none of the packet
// core's locks held.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/commands.h"
#include "utils/log_ration.h"
#include "vpncore/connection_list_impl.h"
#include "vpncore/testing/core_test_support.h"

namespace vantrel::vpncore {
namespace {

using namespace testing;
using platform::testing::eventually;

constexpr int64_t kOwner = 4321;  // the uid whose connect started tunnel 0

// A packet core with two tunnels' connections, one to a server at
// 127.0.0.1 that a user's connect started (its lines are his, as a whole),
// one to a server at 127.0.0.2 that is the service's own. Tunnel s takes
// 10.s.0.0/16 and registered from port 5000 + s.
struct TwoTunnels {
    TwoTunnels() {
        for (int s = 0; s < 2; ++s) {
            ConnectionParams params;
            params.peerAddress = server(s);
            params.peerPort = serverPort(s);
            params.secret = makeSecret(static_cast<uint8_t>(s + 1));
            std::optional<utils::LogCallerScope> scope;
            if (s == 0) scope.emplace(kOwner, true);
            EXPECT_TRUE(t.core->addConnection({}, params, {2, static_cast<uint16_t>(s + 1), 2}));
            scope.reset();
            EXPECT_TRUE(t.core->configureCipher(server(s), serverPort(s), params.secret, 0, 0, true, record));
            EXPECT_TRUE(t.core->addVpnRoute(network(s), ip("255.255.0.0"), server(s), serverPort(s), 0));
        }
    }
    static uint32_t server(int s) { return s == 0 ? kLoopback : ip("127.0.0.2"); }
    static uint16_t serverPort(int s) { return htons(static_cast<uint16_t>(5000 + s)); }
    static uint32_t network(int s) { return ip(s == 0 ? "10.0.0.0" : "10.1.0.0"); }

    void udp(const std::vector<uint8_t>& datagram, uint32_t address, uint16_t port) {
        t.core->onUdpPacket(datagram.data(), datagram.size(), address, port);
        t.core->onUdpBatchEnd();
    }
    void fromServer(int s, const std::vector<uint8_t>& datagram) { udp(datagram, server(s), serverPort(s)); }
    void registration(uint8_t secretSeed, uint32_t address, uint16_t port) {
        std::vector<uint8_t> packet = {0x56, 0, 1, 0, 0};
        const auto secret = makeSecret(secretSeed);
        packet.insert(packet.end(), secret.begin(), secret.end());
        udp(packet, address, port);
    }
    void frame(const std::vector<uint8_t>& bytes) {
        FrameBuffer buffer;
        std::copy(bytes.begin(), bytes.end(), buffer.data.begin());
        buffer.length = static_cast<uint32_t>(bytes.size());
        t.core->onDriverFrame(buffer);
    }
    // A frame from a local address of its own for each sender, into tunnel 0.
    static std::vector<uint8_t> localFrame(int s, std::size_t payload, uint8_t protocol = 17) {
        return ipv4Frame(s == 0 ? ip("10.99.0.2") : ip("10.99.0.3"), ip("10.0.1.1"), payload, protocol);
    }

    std::shared_ptr<LogRecorder> log = recordLog();
    TestCore t;
    std::vector<uint8_t> record = makeRecord();
    PacketSealer sealer{record};
    uint32_t nextId = 1;
};

std::vector<uint8_t> icmpRedirect(std::vector<uint8_t> frame) {
    frame[34] = 5;
    return frame;
}

// One kind of line: how one packet from sender s (0 or 1) causes it, the
// texts its lines hold (one line each a packet), the format its count
// quotes, the drop that counts the packet, whether it is about what a
// tunnel's server sent (then its lines are that tunnel's owner's) and
// whether its sender is always the same (a malformed frame names none).
struct LineCase {
    const char* name;
    std::vector<const char*> texts;
    const char* heldBack;
    Drop drop;
    bool fromTunnel;
    bool oneSender;
    std::function<void(TwoTunnels&, int s)> cause;
};

std::vector<LineCase> lineCases() {
    return {
        {"a datagram that is no tunnel packet",
         {"Invalid VPN packet from 127.0.0."},
         "Invalid VPN packet from %d.%d.%d.%d, ...",
         Drop::kBadMagic,
         false,
         false,
         [](TwoTunnels& f, int s) {
             f.udp({0x57, 0, 0, 0, 0, 0}, TwoTunnels::server(s), htons(9999));
         }},
        {"data from an address and port no connection has",
         {":9999: connection not found"},
         "Unable to handle VPN data packet from %d.%d.%d.%d:%d: connection not found",
         Drop::kNoConnection,
         false,
         false,
         [](TwoTunnels& f, int s) {
             f.udp({0x56, 0, 0, 0, 8, 0, 0, 0}, TwoTunnels::server(s), htons(9999));
         }},
        {"a registration with nobody's secret",
         {"Received unexpected secret from 127.0.0."},
         "Received unexpected secret from %d.%d.%d.%d:%d",
         Drop::kBadRegistration,
         false,
         false,
         [](TwoTunnels& f, int s) { f.registration(99, TwoTunnels::server(s), htons(9999)); }},
        {"a registration on a connection's port with another secret",
         {" - connection already exists"},
         "Unable to set port for VPN connection from %d.%d.%d.%d:%d - connection already exists",
         Drop::kBadRegistration,
         true,
         false,
         [](TwoTunnels& f, int s) { f.registration(99, TwoTunnels::server(s), TwoTunnels::serverPort(s)); }},
        {"a connection's secret from another port",
         {":6000: port is already set to "},
         "Received unexpected secret from %d.%d.%d.%d:%d: port is already set to %d",
         Drop::kBadRegistration,
         true,
         false,
         [](TwoTunnels& f, int s) { f.registration(static_cast<uint8_t>(s + 1), TwoTunnels::server(s), htons(6000)); }},
        {"a wrong checksum",
         {" is incorrect, should be "},
         "VPN[%d.%d.%d.%d:%d]: packet checksum 0x%04X is incorrect, should be 0x%04X",
         Drop::kBadChecksum,
         true,
         false,
         [](TwoTunnels& f, int s) { f.fromServer(s, f.sealer.seal(TwoTunnels::localFrame(s, 64), 1, 0, true)); }},
        {"a replayed packet id",
         {"VPN replay attack protection: duplicate ID received (0x00000000)",
          ": dropping duplicate packet with id 0x00000000"},
         "VPN replay attack protection: ...",
         Drop::kReplayed,
         true,
         false,
         [](TwoTunnels& f, int s) { f.fromServer(s, f.sealer.seal(TwoTunnels::localFrame(s, 64), 0)); }},
        {"an ICMP redirect from the tunnel",
         {"dropping ICMP redirect"},
         "dropping ICMP redirect",
         Drop::kIcmpRedirect,
         true,
         false,
         [](TwoTunnels& f, int s) {
             f.fromServer(s, f.sealer.seal(icmpRedirect(TwoTunnels::localFrame(s, 28, 1)), f.nextId++));
         }},
        {"an ICMP redirect into a tunnel",
         {"dropping ICMP redirect"},
         "dropping ICMP redirect",
         Drop::kIcmpRedirect,
         false,
         false,
         [](TwoTunnels& f, int s) { f.frame(icmpRedirect(TwoTunnels::localFrame(s, 28, 1))); }},
        {"a multicast frame, which no route takes",
         {" -> 224.0.0.251: no route to host"},
         "Unable to send IP packet, %d.%d.%d.%d -> %d.%d.%d.%d: no route to host",
         Drop::kNoRoute,
         false,
         false,
         [](TwoTunnels& f, int s) {
             f.frame(ipv4Frame(s == 0 ? ip("10.99.0.2") : ip("10.99.0.3"), ip("224.0.0.251"), 64));
         }},
        {"a frame too long for the packet trailer",
         {"packet too long (8187)"},
         "Unable to process packet from VPN driver - packet too long (%d)",
         Drop::kTooLong,
         false,
         false,
         [](TwoTunnels& f, int s) { f.frame(TwoTunnels::localFrame(s, 8187 - 34)); }},
        {"a malformed frame",
         {"Received driver packet is too short (13)"},
         "Received driver ... packet is ...",
         Drop::kDriverShort,
         false,
         true,
         [](TwoTunnels& f, int) { f.frame(std::vector<uint8_t>(13, 0)); }},
    };
}

// Each kind of line: one sender's flood writes its first ten lines (in 10 s),
// another sender still gets his, and once the window has passed one line
// says how many were held back. Lines about what a tunnel's server sent are
// that tunnel's owner's (the service's own for the service's tunnel); all
// others, and the counts, are the service's own.
TEST(PacketLines, EveryKindIsRationedPerSenderAndCountsForTheTunnelsOwner) {
    for (const LineCase& k : lineCases()) {
        SCOPED_TRACE(k.name);
        TwoTunnels f;
        std::size_t seen = f.log->lines().size();
        // Sender 0's 25 packets, then sender 1's 3: the lines each wrote.
        auto phase = [&](int s, int packets, int expected) {
            const uint64_t before = f.t.core->dropped(k.drop);
            for (int i = 0; i < packets; ++i) k.cause(f, s);
            // Counted once its line is out, also where a worker writes it.
            ASSERT_TRUE(eventually([&] { return f.t.core->dropped(k.drop) == before + packets; }));
            const std::vector<CoreLogLine> lines = f.log->lines();
            const bool owners = k.fromTunnel && s == 0;
            for (const char* text : k.texts) {
                int written = 0;
                for (std::size_t i = seen; i < lines.size(); ++i) {
                    if (lines[i].text.find(text) == std::string::npos) continue;
                    ++written;
                    EXPECT_EQ(lines[i].caller, owners ? std::optional<int64_t>(kOwner) : std::nullopt) << lines[i].text;
                    EXPECT_EQ(lines[i].asAWhole, owners) << lines[i].text;
                }
                EXPECT_EQ(written, expected) << "sender " << s << ": " << text;
            }
            seen = lines.size();
        };
        phase(0, 25, 10);
        phase(1, 3, k.oneSender ? 0 : 3);

        f.t.clock.advance(10s);
        f.t.core->onTimer(static_cast<int64_t>(f.t.clock.nowMs() / 1000));
        const std::string count =
            std::to_string(k.oneSender ? 18 : 15) + " line(s) like \"" + k.heldBack + "\" were held back";
        int counts = 0;
        for (const CoreLogLine& line : f.log->lines()) {
            if (line.text.find(count) == std::string::npos) continue;
            ++counts;
            EXPECT_EQ(line.caller, std::nullopt);
        }
        EXPECT_EQ(counts, 1) << f.log->lastText();
    }
}

// Spoofed senders: each gets his first lines, until 50 lines in all.
TEST(PacketLines, AFloodFromManySendersWritesABoundedNumberOfLines) {
    TwoTunnels f;
    for (uint32_t i = 0; i < 500; ++i) f.registration(99, htonl(0x7F000000 | (i + 10)), htons(4000));
    EXPECT_EQ(f.log->count("Received unexpected secret from 127."), 50);
    EXPECT_EQ(f.t.core->dropped(Drop::kBadRegistration), 500u);
    f.t.clock.advance(10s);
    f.t.core->onTimer(static_cast<int64_t>(f.t.clock.nowMs() / 1000));
    EXPECT_EQ(f.log->count("450 line(s) like \"Received unexpected secret from %d.%d.%d.%d:%d\" were held back: more "
                           "than 10 from one sender or 50 in all in 10 s"),
              1);
}

// Outsiders at several addresses use up the lines of all senders together,
// and one who sends as the server of tunnel 0 (its address and port, as a
// local user may) sends what fails its checks: the lines about what the
// server sent that passed them, its replayed ids, are still written, and all
// the lines together stay bounded.
TEST(PacketLines, ATunnelsServerIsHeardWhateverOutsidersAndThoseWhoSendAsItSend) {
    TwoTunnels f;
    const std::size_t before = f.log->lines().size();
    const std::vector<uint8_t> junk = {0x57, 0, 0, 0, 0, 0};
    for (uint32_t i = 0; i < 7; ++i) {
        const uint32_t outsider = htonl(0x7F000000 | (i + 10));  // 127.0.0.10 on
        for (int n = 0; n < 20; ++n) {
            f.registration(99, outsider, htons(4000));
            f.udp(junk, outsider, htons(4000));
        }
    }
    for (int n = 0; n < 20; ++n) {
        f.registration(99, TwoTunnels::server(0), TwoTunnels::serverPort(0));
        f.fromServer(0, f.sealer.seal(TwoTunnels::localFrame(0, 64), f.nextId++, 0, true));
        f.fromServer(0, junk);
    }
    ASSERT_TRUE(eventually([&] { return f.t.core->dropped(Drop::kBadChecksum) == 20; }));
    // The outsiders' 50, and the tunnel's own 10 of each kind about what
    // claims to come from its server (a registration on its port, a wrong
    // checksum).
    EXPECT_LE(f.log->lines().size() - before, 50u + 2 * 10);

    for (int n = 0; n < 25; ++n) f.fromServer(0, f.sealer.seal(TwoTunnels::localFrame(0, 64), 0));
    ASSERT_TRUE(eventually([&] { return f.t.core->dropped(Drop::kReplayed) == 25; }));
    EXPECT_EQ(f.log->count("VPN replay attack protection: duplicate ID received (0x00000000)"), 10);
    EXPECT_EQ(f.log->count("127.0.0.1:5000]: dropping duplicate packet with id 0x00000000"), 10);
}

// The count of a flood that stopped comes without a further line: the
// timer, resting with nothing due, is woken for it and comes back once its
// window has passed.
TEST(PacketLines, TheTimerComesBackForTheCountOfAFloodThatStopped) {
    auto log = recordLog();
    const utils::ScaledClock clock(100);  // a 10 s window passes in 0.1 s
    platform::testing::FakeIpHelper ipHelper;
    CoreOptions options;
    options.device = std::make_unique<platform::testing::FakeTapDevice>();
    options.ipHelper = &ipHelper;
    options.clock = &clock;
    ConnectionListImpl core(std::move(options));
    const std::vector<uint8_t> junk = {0x57, 0, 0, 0, 0};
    for (int i = 0; i < 30; ++i) core.onUdpPacket(junk.data(), junk.size(), kLoopback, htons(4000));
    ASSERT_TRUE(eventually([&] { return log->contains(" line(s) like \"Invalid VPN packet from"); }))
        << log->lastText();
    // A slow machine may have begun a second window within the flood.
    const int written = log->count("Invalid VPN packet from 127.0.0.1, proto id = 0x57");
    EXPECT_GE(written, 10);
    EXPECT_TRUE(log->contains(std::to_string(30 - written) + " line(s) like \"Invalid VPN packet from"))
        << log->lastText();
}

// A log writer that, for each line, asks another thread to take the core's
// list lock for writing, as a session's call does: a line written under a
// lock of the data path would keep it waiting.
class LockProbe : public pxfcommon::LogCallback {
public:
    explicit LockProbe(std::function<void()> probe) : probe_(std::move(probe)) {}
    ~LockProbe() override {
        for (auto& f : pending_) f.wait();
    }
    void write(int kind, int code, int detail, const char* format, va_list args) override {
        recorder_.write(kind, code, detail, format, args);
        std::lock_guard lock(mu_);
        if (!blocked_.empty()) return;  // one is enough
        auto done = std::async(std::launch::async, probe_);
        // Only a line written under the lock waits this long.
        if (done.wait_for(10s) != std::future_status::ready) blocked_ = recorder_.lastText();
        pending_.push_back(std::move(done));  // waited for once the lock is let go
    }
    std::string blocked() {
        std::lock_guard lock(mu_);
        return blocked_;
    }
    CoreLogRecorder& recorder() { return recorder_; }

private:
    std::function<void()> probe_;
    CoreLogRecorder recorder_;
    std::mutex mu_;  // guards the two below
    std::string blocked_;
    std::vector<std::future<void>> pending_;
};

TEST(PacketLines, AreWrittenWithNoneOfTheCoresLocksHeld) {
    for (const LineCase& k : lineCases()) {
        SCOPED_TRACE(k.name);
        TwoTunnels f;
        auto probe = std::make_shared<LockProbe>([&] { f.t.core->stopSendingSecret(kLoopback, f.serverPort(0)); });
        pxfcommon::setLogCallback(probe);
        for (int s = 0; s < 2; ++s) k.cause(f, s);
        ASSERT_TRUE(eventually([&] { return probe->recorder().count(k.texts.back()) == 2; }));
        EXPECT_EQ(probe->blocked(), "");
        pxfcommon::setLogCallback(f.log);
    }
}

}  // namespace
}  // namespace vantrel::vpncore
