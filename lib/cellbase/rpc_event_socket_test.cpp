#include "cellbase/rpc_event_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::cellbase {
namespace {

using Bytes = std::vector<uint8_t>;

sockaddr_in loopback(uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = port;
    return a;
}

// A UDP socket on 127.0.0.1 standing in for the server's event port, or for
// another local process.
struct Peer {
    Peer() {
        sockaddr_in a = loopback();
        bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t n = sizeof(address);
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &n);
    }
    // The next datagram within `ms` and where it came from.
    std::optional<std::pair<Bytes, sockaddr_in>> next(int ms) {
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return std::nullopt;
        uint8_t buf[1500];
        sockaddr_in from{};
        socklen_t n = sizeof(from);
        const ssize_t got = recvfrom(fd.get(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got < 0) return std::nullopt;
        return std::make_pair(Bytes(buf, buf + got), from);
    }
    void sendTo(const sockaddr_in& to, const Bytes& bytes) {
        sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

    utils::UniqueFd fd{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    sockaddr_in address{};
};

// A datagram as the service seals it, built by hand: protocol byte, the
// payload, the sequence number as 8 bytes big-endian, then the first 16
// bytes of HMAC-SHA256 under the session's key over all that.
Bytes sealedByHand(const EventKey& key, const Bytes& payload, uint64_t sequence, uint8_t protocol = 22) {
    Bytes d{protocol};
    d.insert(d.end(), payload.begin(), payload.end());
    for (int shift = 56; shift >= 0; shift -= 8) d.push_back(static_cast<uint8_t>(sequence >> shift));
    uint8_t mac[32];
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), d.data(), d.size(), mac, &len);
    d.insert(d.end(), mac, mac + 16);
    return d;
}

EventKey keyOf(uint8_t fill) {
    EventKey key;
    key.fill(fill);
    return key;
}

// What reaches the socket from the server's own address and port counts
// only when sealed under the session's key with a number not taken yet:
// anybody can send from that address and port.
TEST(RpcEventSocket, TakesOnlyEventsSealedUnderTheKeyEachNumberOnce) {
    Peer server;
    RpcEventSocket events;
    ASSERT_TRUE(events.open(loopback(), server.address));
    ASSERT_NE(events.port(), 0);
    const sockaddr_in client = loopback(events.port());
    const EventKey key = keyOf(0x5A);

    // Nothing counts before the key is known: read and dropped.
    server.sendTo(client, sealedByHand(key, {'e', 'a', 'r', 'l', 'y'}, 1));
    pollfd p{events.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(events.receive(0), std::nullopt);
    events.seal(key);

    Bytes flipped = sealedByHand(key, {'f', 'l', 'i', 'p'}, 2);
    flipped[2] ^= 1;
    Bytes cut = sealedByHand(key, {'c', 'u', 't'}, 3);
    cut.pop_back();
    const struct {
        const char* name;
        Bytes datagram;
        bool taken;
    } cases[] = {
        {"plain, as an earlier version sent it", {22, 'p', 'l', 'a', 'i', 'n'}, false},
        {"sealed under another key", sealedByHand(keyOf(0x5B), {'o', 't', 'h', 'e', 'r'}, 10), false},
        {"a payload byte changed", flipped, false},
        {"a byte of the tag missing", cut, false},
        {"longer than any event", sealedByHand(key, Bytes(kMaxEventPayload + 1, 'L'), 4), false},
        {"another protocol byte", sealedByHand(key, {'p', 'r', 'o'}, 11, 23), false},
        {"only a trailer", Bytes(1 + kEventTrailerSize, 0), false},
        {"sealed", sealedByHand(key, {'r', 'e', 'a', 'l'}, 20), true},
        {"the same number again", sealedByHand(key, {'r', 'e', 'p', 'l', 'a', 'y'}, 20), false},
        {"a higher number", sealedByHand(key, {'n', 'e', 'x', 't'}, 30), true},
        {"a lower number not taken yet", sealedByHand(key, {'l', 'a', 't', 'e'}, 25), true},
        {"that lower number again", sealedByHand(key, {'l', 'a', 't', 'e'}, 25), false},
        {"far ahead", sealedByHand(key, {'a', 'h', 'e', 'a', 'd'}, 100), true},
        {"64 below the highest", sealedByHand(key, {'o', 'l', 'd'}, 36), false},
        {"63 below the highest", sealedByHand(key, {'o', 'k'}, 37), true},
        {"an empty payload", sealedByHand(key, {}, 38), true},
        {"the largest payload", sealedByHand(key, Bytes(kMaxEventPayload, 'M'), 101), true},
    };
    std::vector<Bytes> expected;
    for (const auto& c : cases) {
        server.sendTo(client, c.datagram);
        if (c.taken) expected.push_back(Bytes(c.datagram.begin() + 1, c.datagram.end() - kEventTrailerSize));
    }
    // Datagrams on loopback arrive in order: once this is read, every case
    // before it has been taken or dropped.
    const Bytes end{'e', 'n', 'd'};
    server.sendTo(client, sealedByHand(key, end, 1000));
    std::vector<Bytes> taken;
    for (int i = 0; i < 40; ++i) {
        const auto got = events.receive(2000);
        ASSERT_TRUE(got);
        if (*got == end) break;
        taken.push_back(*got);
    }
    EXPECT_EQ(taken, expected);
}

// The socket is connected: what comes from another port never reaches it.
TEST(RpcEventSocket, TakesNothingFromAnotherPort) {
    Peer server;
    Peer other;
    RpcEventSocket events;
    ASSERT_TRUE(events.open(loopback(), server.address));
    const EventKey key = keyOf(7);
    events.seal(key);
    const sockaddr_in client = loopback(events.port());
    other.sendTo(client, sealedByHand(key, {'o', 't', 'h', 'e', 'r'}, 1));
    server.sendTo(client, sealedByHand(key, {'r', 'e', 'a', 'l'}, 2));
    EXPECT_EQ(events.receive(2000), (Bytes{'r', 'e', 'a', 'l'}));
    EXPECT_EQ(events.receive(100), std::nullopt);
}

// Events taken by datagram and over the session (take) count once each
// whichever way they come first; what a later number leaves too far behind,
// or what the caller gives up, is settled as lost.
TEST(RpcEventSocket, EventsComeEitherWayOnceEachAndGapsAreSeen) {
    Peer server;
    RpcEventSocket events;
    ASSERT_TRUE(events.open(loopback(), server.address));
    const EventKey key = keyOf(3);
    EXPECT_FALSE(events.take(0)) << "nothing counts before the key";
    events.seal(key);
    const sockaddr_in client = loopback(events.port());
    struct Step {
        const char* name;
        bool datagram;  // else over the session
        uint64_t sequence;
        bool taken;
        uint64_t wanted;
        bool gap;
        uint64_t givenUp;
    };
    const Step steps[] = {
        {"the first by datagram", true, 0, true, 1, false, 0},
        {"the same over the session", false, 0, false, 1, false, 0},
        {"one skipped", true, 2, true, 1, true, 0},
        {"the skipped one over the session", false, 1, true, 3, false, 0},
        {"it again by datagram", true, 1, false, 3, false, 0},
        {"over the session first", false, 3, true, 4, false, 0},
        {"then by datagram", true, 3, false, 4, false, 0},
        {"63 ahead", true, 67, true, 4, true, 0},
        {"64 ahead of the wanted one: it is given up", true, 68, true, 5, true, 1},
        {"the given-up one after all", false, 4, false, 5, true, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        bool taken = false;
        if (step.datagram) {
            server.sendTo(client, sealedByHand(key, {'e'}, step.sequence));
            pollfd p{events.fd(), POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 2000), 1);
            const auto got = events.receive(0);
            taken = got.has_value();
            if (taken) {
                EXPECT_EQ(events.lastSequence(), step.sequence);
            }
        } else {
            taken = events.take(step.sequence);
        }
        EXPECT_EQ(taken, step.taken);
        EXPECT_EQ(events.wanted(), step.wanted);
        EXPECT_EQ(events.gap(), step.gap);
        EXPECT_EQ(events.givenUp(), step.givenUp);
    }
    // Given up in one: 4 before, then the 62 from 5 to 66 and 69.
    events.giveUpBelow(70);
    EXPECT_EQ(events.wanted(), 70u);
    EXPECT_FALSE(events.gap());
    EXPECT_EQ(events.givenUp(), 1u + 62u + 1u);
    EXPECT_EQ(events.rejected(), 0u);
}

// Whatever waits before an event (junk, a number taken already, one far
// ahead that the sender is left to make up) does not end a read while its
// time lasts; numbers the sender says nobody needs are settled without
// counting as given up.
TEST(RpcEventSocket, AReadGoesPastWhatIsNotAFreshEventWhileItsTimeLasts) {
    Peer server;
    RpcEventSocket events;
    ASSERT_TRUE(events.open(loopback(), server.address));
    const EventKey key = keyOf(5);
    events.seal(key);
    events.deferFarAhead(true);
    const sockaddr_in client = loopback(events.port());
    ASSERT_TRUE(events.take(0));
    for (int i = 0; i < 100; ++i) server.sendTo(client, Bytes(100, 0x16));
    server.sendTo(client, sealedByHand(key, {'o', 'l', 'd'}, 0));
    server.sendTo(client, sealedByHand(key, {'f', 'a', 'r'}, 70));
    server.sendTo(client, sealedByHand(key, {'n', 'e', 'w'}, 1));
    pollfd p{events.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    const auto got = events.receiveBy(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_EQ(got, (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(events.rejected(), 100u);
    EXPECT_EQ(events.deferred(), 1u);
    EXPECT_EQ(events.givenUp(), 0u);
    EXPECT_EQ(events.wanted(), 2u);
    EXPECT_EQ(events.receiveBy(std::chrono::steady_clock::now() + std::chrono::seconds(10)), std::nullopt)
        << "the socket is empty";
    // Settled over the session: 2-9 superseded, 10 taken, 11 lost.
    events.skipBelow(10);
    EXPECT_TRUE(events.take(10));
    events.giveUpBelow(12);
    EXPECT_EQ(events.wanted(), 12u);
    EXPECT_EQ(events.givenUp(), 1u);
    // Without deferring, one far ahead gives up what it leaves behind.
    events.deferFarAhead(false);
    server.sendTo(client, sealedByHand(key, {'f', 'a', 'r'}, 80));
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(events.receiveBy(std::chrono::steady_clock::now() + std::chrono::seconds(10)), (Bytes{'f', 'a', 'r'}));
    EXPECT_EQ(events.givenUp(), 1u + 5u);
}

// Another local user can keep the socket from ever running empty (any
// datagram from the service's address reaches it): a read still returns by
// its time, and says how much it refused.
TEST(RpcEventSocket, ReadsReturnByTheirTimeWhateverKeepsArriving) {
    Peer server;
    RpcEventSocket events;
    ASSERT_TRUE(events.open(loopback(), server.address));
    events.seal(keyOf(9));
    const sockaddr_in client = loopback(events.port());
    std::atomic<bool> stop{false};
    std::vector<std::jthread> flooders;
    for (int i = 0; i < 3; ++i) {
        flooders.emplace_back([&] {
            const Bytes junk(200, 0x16);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!stop && std::chrono::steady_clock::now() < end) server.sendTo(client, junk);
        });
    }
    pollfd p{events.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    for (int ms : {0, 100, 300}) {
        SCOPED_TRACE(ms);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(events.receive(ms), std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms + 1000));
        start = std::chrono::steady_clock::now();
        EXPECT_EQ(events.receiveBy(start + std::chrono::milliseconds(ms)), std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms + 1000));
    }
    stop = true;
    EXPECT_GT(events.rejected(), 0u);
}

}  // namespace
}  // namespace vantrel::cellbase
