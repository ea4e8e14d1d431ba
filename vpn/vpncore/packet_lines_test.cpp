#include "vpncore/packet_lines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "utils/testing/fake_clock.h"

namespace vantrel::vpncore {
namespace {

using namespace std::chrono_literals;

// Lines written for `count` lines of `kind` from `sender`.
int take(PacketLineRations& rations, PacketLine kind, uint32_t sender, int count) {
    int logged = 0;
    for (int i = 0; i < count; ++i) logged += rations.take(kind, sender).log;
    return logged;
}

int takeForTunnel(PacketLineRations& rations, PacketLine kind, uint32_t address, uint16_t port, int count) {
    int logged = 0;
    for (int i = 0; i < count; ++i) logged += rations.takeForTunnel(kind, address, port).log;
    return logged;
}

TEST(PacketLineRations, EachSenderHasItsOwnLinesUntilAllTogetherReachTheirBound) {
    utils::testing::FakeClock clock(1'000'000);
    PacketLineRations rations(clock, {3, 8, 10'000, 64});
    // One sender's flood: its first three lines; another sender, and the
    // same sender's lines of another kind, still get theirs.
    EXPECT_EQ(take(rations, PacketLine::kUnexpectedSecret, 1, 100), 3);
    EXPECT_EQ(take(rations, PacketLine::kUnexpectedSecret, 2, 1), 1);
    EXPECT_EQ(take(rations, PacketLine::kNoRoute, 1, 5), 3);
    // Many senders: eight lines in all, whoever sends them.
    int logged = 0;
    for (uint32_t sender = 100; sender < 200; ++sender)
        logged += take(rations, PacketLine::kInvalidDatagram, sender, 2);
    EXPECT_EQ(logged, 1);
    EXPECT_EQ(take(rations, PacketLine::kReplayed, 7, 1), 0);

    // The counts come per kind once a window has passed since the first line
    // each held back, once.
    EXPECT_TRUE(rations.takeEnded().empty());
    ASSERT_TRUE(rations.nextEndMs());
    EXPECT_EQ(*rations.nextEndMs(), 1'010'000u);
    clock.advance(10s);
    auto ended = rations.takeEnded();
    ASSERT_EQ(ended.size(), 4u);
    EXPECT_EQ(ended[0].kind, PacketLine::kInvalidDatagram);
    EXPECT_EQ(ended[0].count, 199u);
    EXPECT_EQ(ended[1].kind, PacketLine::kUnexpectedSecret);
    EXPECT_EQ(ended[1].count, 97u);
    EXPECT_EQ(ended[2].kind, PacketLine::kReplayed);
    EXPECT_EQ(ended[2].count, 1u);
    EXPECT_EQ(ended[3].kind, PacketLine::kNoRoute);
    EXPECT_EQ(ended[3].count, 2u);
    EXPECT_TRUE(rations.takeEnded(true).empty());
    EXPECT_FALSE(rations.nextEndMs());

    // A new window: every sender has its lines again.
    EXPECT_EQ(take(rations, PacketLine::kUnexpectedSecret, 1, 5), 3);
}

TEST(PacketLineRations, ACountIsHandedOverAWindowAfterItsFirstLineOrWhenAllAreAskedFor) {
    utils::testing::FakeClock clock(1'000'000);
    PacketLineRations rations(clock, {1, 50, 10'000, 64});
    EXPECT_EQ(take(rations, PacketLine::kBadChecksum, 1, 1), 1);
    clock.advance(4s);
    const PacketLineRations::Turn first = rations.take(PacketLine::kBadChecksum, 1);
    EXPECT_FALSE(first.log);
    EXPECT_TRUE(first.firstHeld);  // the core wakes its timer for the count
    EXPECT_FALSE(rations.take(PacketLine::kBadChecksum, 1).firstHeld);
    EXPECT_EQ(*rations.nextEndMs(), 1'014'000u);
    clock.advance(9s);
    EXPECT_TRUE(rations.takeEnded().empty());
    auto all = rations.takeEnded(true);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].count, 2u);
    EXPECT_TRUE(rations.take(PacketLine::kBadChecksum, 1).log);  // its window began 13 s ago
}

TEST(PacketLineRations, SendersPastTheTableShareOneRationPerKindAndIdleOnesAreForgotten) {
    utils::testing::FakeClock clock(1'000'000);
    PacketLineRations rations(clock, {2, 1000, 10'000, 4});
    for (uint32_t sender = 1; sender <= 4; ++sender) EXPECT_EQ(take(rations, PacketLine::kNoRoute, sender, 1), 1);
    // The table is full: senders 5 to 9 share two lines.
    int further = 0;
    for (uint32_t sender = 5; sender < 10; ++sender) further += take(rations, PacketLine::kNoRoute, sender, 1);
    EXPECT_EQ(further, 2);
    // Known senders keep their own.
    EXPECT_EQ(take(rations, PacketLine::kNoRoute, 1, 3), 1);
    // Once their windows have passed, new senders take their places.
    clock.advance(10s);
    for (uint32_t sender = 10; sender < 14; ++sender) EXPECT_EQ(take(rations, PacketLine::kNoRoute, sender, 3), 2);
}

// A tunnel's server has lines of its own, of each kind, that no outside
// sender spends and that spend nothing of theirs; servers past the table
// share one ration per kind.
TEST(PacketLineRations, ATunnelsServerHasItsOwnLinesWhateverOutsidersSend) {
    utils::testing::FakeClock clock(1'000'000);
    PacketLineRations rations(clock, {3, 8, 10'000, 64, 2});
    int outsiders = 0;
    for (uint32_t sender = 100; sender < 200; ++sender) outsiders += take(rations, PacketLine::kReplayed, sender, 2);
    EXPECT_EQ(outsiders, 8);
    // The server at 1:5000; the same address from another port is another's.
    EXPECT_EQ(takeForTunnel(rations, PacketLine::kReplayed, 1, 5000, 5), 3);
    EXPECT_EQ(takeForTunnel(rations, PacketLine::kBadChecksum, 1, 5000, 5), 3);
    EXPECT_EQ(takeForTunnel(rations, PacketLine::kReplayed, 1, 5001, 5), 3);
    // Past the table of two: one ration per kind for the rest.
    EXPECT_EQ(takeForTunnel(rations, PacketLine::kReplayed, 2, 5000, 2) +
                  takeForTunnel(rations, PacketLine::kReplayed, 3, 5000, 2),
              3);
    EXPECT_EQ(takeForTunnel(rations, PacketLine::kReplayed, 1, 5000, 1), 0);
    // Held back: counted per kind, outsiders' and servers' together.
    clock.advance(10s);
    const auto ended = rations.takeEnded();
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].kind, PacketLine::kBadChecksum);
    EXPECT_EQ(ended[0].count, 2u);
    EXPECT_EQ(ended[1].kind, PacketLine::kReplayed);
    EXPECT_EQ(ended[1].count, 192u + 2 + 2 + 1 + 1);

    // A new window: the servers' lines leave the outsiders' all theirs, and
    // idle servers make room for new ones.
    EXPECT_EQ(takeForTunnel(rations, PacketLine::kReplayed, 1, 5000, 5), 3);
    EXPECT_EQ(takeForTunnel(rations, PacketLine::kReplayed, 2, 5000, 2) +
                  takeForTunnel(rations, PacketLine::kReplayed, 3, 5000, 2),
              4);
    outsiders = 0;
    for (uint32_t sender = 100; sender < 200; ++sender) outsiders += take(rations, PacketLine::kReplayed, sender, 1);
    EXPECT_EQ(outsiders, 8);
}

TEST(PacketLineRations, EveryKindNamesItsLineAndItsLog) {
    for (int i = 0; i < static_cast<int>(PacketLine::kCount); ++i) {
        const char* format = packetLineFormat(static_cast<PacketLine>(i));
        ASSERT_NE(format, nullptr);
        EXPECT_GT(std::strlen(format), 10u) << i;
    }
    EXPECT_TRUE(packetLineIsError(PacketLine::kInvalidDatagram));
    EXPECT_FALSE(packetLineIsError(PacketLine::kUnexpectedSecret));
    EXPECT_FALSE(packetLineIsError(PacketLine::kNoRoute));
    EXPECT_TRUE(packetLineIsError(PacketLine::kReplayed));
}

}  // namespace
}  // namespace vantrel::vpncore
