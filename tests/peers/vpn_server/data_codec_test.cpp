// The server's data packets: sealed under one side's key slots and opened
// under the other's, as the client and the server hold the same records.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "vpn_server/data_codec.h"
#include "vpncore/checksum.h"

namespace vantrel::vpn_server {
namespace {

using namespace vantrel::vpncore;

std::vector<uint8_t> keyRecord(uint8_t seed) {
    std::vector<uint8_t> r = {16, 8};
    for (int i = 0; i < 24; ++i) r.push_back(static_cast<uint8_t>(seed + i * 7));
    return r;
}

// Both ends of a tunnel with the same key in `slot`.
struct Ends {
    std::array<KeySlot, 2> sender, receiver;
    explicit Ends(uint8_t slot = 0) {
        EXPECT_TRUE(sender[slot].configure(keyRecord(slot + 1)));
        EXPECT_TRUE(receiver[slot].configure(keyRecord(slot + 1)));
    }
};

// A 60-byte IPv4 frame; its MACs are not carried.
std::array<uint8_t, 8192> frameBuffer(uint8_t fill) {
    std::array<uint8_t, 8192> f{};
    for (std::size_t i = 0; i < 60; ++i) f[i] = static_cast<uint8_t>(fill + i);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

std::vector<uint8_t> seal(Ends& e, uint8_t slot, bool withTrailer, uint8_t fill = 1) {
    std::array<uint8_t, 8192> frame = frameBuffer(fill);
    std::vector<uint8_t> packet(8200);
    packet.resize(sealDataPacket(e.sender, slot, withTrailer, frame, 60, packet));
    return packet;
}

OpenResult open(Ends& e, bool withTrailer, const std::vector<uint8_t>& packet, std::size_t* length = nullptr,
                std::array<uint8_t, 8192>* into = nullptr) {
    std::array<uint8_t, 8192> frame{};
    std::size_t n = 0;
    const OpenResult r = openDataPacket(e.receiver, withTrailer, packet, into ? *into : frame, n);
    if (length) *length = n;
    return r;
}

TEST(DataCodecTest, SealedFrameOpensOnTheOtherSide) {
    for (const bool withTrailer : {false, true}) {
        SCOPED_TRACE(withTrailer ? "version 2" : "version 1");
        Ends e(1);
        const std::vector<uint8_t> packet = seal(e, 1, withTrailer);
        ASSERT_GT(packet.size(), kPacketHeaderSize);
        EXPECT_EQ(packet[0], kPacketMagic);
        EXPECT_EQ(packet[2], VPNPACKET_DATA);
        EXPECT_EQ(packet[3], 1);
        std::array<uint8_t, 8192> frame{};
        std::size_t length = 0;
        ASSERT_EQ(open(e, withTrailer, packet, &length, &frame), OpenResult::kFrame);
        EXPECT_EQ(length, 60u);
        const std::array<uint8_t, 8192> sent = frameBuffer(1);
        EXPECT_EQ(std::memcmp(frame.data() + 12, sent.data() + 12, 48), 0);
    }
}

// A frame whose sum the TAP reader handed over seals with the checksum the
// other end computes over its bytes, for odd and even lengths up to the
// largest frame; the sum is what the checksum is made from (a wrong one
// makes a bad packet). The opening end gets the same sum.
TEST(DataCodecTest, AKnownSumOfTheFrameGivesTheChecksumOfItsBytes) {
    Ends e;
    for (std::size_t length : {14, 15, 60, 61, 1513, 1514, 8180}) {
        SCOPED_TRACE(length);
        std::array<uint8_t, 8192> frame{};
        for (std::size_t i = 0; i < length; ++i) frame[i] = static_cast<uint8_t>(i * 7 + length);
        frame[12] = 0x08;
        frame[13] = 0x00;
        const uint16_t sum12 =
            static_cast<uint16_t>(~vpncore::internetChecksum(std::span<const uint8_t>(frame.data() + 12, length - 12)));
        for (const uint16_t given : {sum12, static_cast<uint16_t>(sum12 == 1 ? 2 : sum12 - 1)}) {
            std::array<uint8_t, 8192> work = frame;
            SealTicket ticket;
            ASSERT_TRUE(prepareSeal(e.sender, 0, true, work, length, ticket, given));
            std::vector<uint8_t> packet(8200);
            packet.resize(sealPrepared(e.sender, ticket, work, packet));
            ASSERT_GT(packet.size(), 0u);
            std::size_t opened = 0;
            std::array<uint8_t, 8192> into{};
            const OpenResult r = open(e, true, packet, &opened, &into);
            if (given != sum12) {
                EXPECT_EQ(r, OpenResult::kBadChecksum);
                continue;
            }
            ASSERT_EQ(r, OpenResult::kFrame);
            EXPECT_EQ(opened, length);
            EXPECT_EQ(std::memcmp(into.data() + 12, frame.data() + 12, length - 12), 0);
            // The opening end hands the frame's sum on to its TAP write.
            uint16_t opensWith = 0;
            uint32_t id = 0;
            ASSERT_EQ(decryptDataPacket(e.receiver, true, packet, into, opened, id, &opensWith), OpenResult::kFrame);
            EXPECT_EQ(opensWith, sum12);
        }
    }
}

TEST(DataCodecTest, BadPacketsAreRefused) {
    struct Case {
        const char* name;
        bool withTrailer;
        void (*spoil)(std::vector<uint8_t>&);
        OpenResult result;
    };
    const Case cases[] = {
        {"flipped payload byte", true, [](std::vector<uint8_t>& p) { p[kPacketHeaderSize + 9 + 6] ^= 1; },
         OpenResult::kBadChecksum},
        {"slot without a key", true, [](std::vector<uint8_t>& p) { p[3] = 1; }, OpenResult::kBadSlot},
        {"slot above 1", true, [](std::vector<uint8_t>& p) { p[3] = 2; }, OpenResult::kBadSlot},
        {"cut short", true, [](std::vector<uint8_t>& p) { p.resize(p.size() - 8); }, OpenResult::kUndecryptable},
        {"bad counter length", false, [](std::vector<uint8_t>& p) { p[kPacketHeaderSize] = 7; },
         OpenResult::kUndecryptable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ends e;
        std::vector<uint8_t> packet = seal(e, 0, c.withTrailer);
        c.spoil(packet);
        EXPECT_EQ(open(e, c.withTrailer, packet), c.result);
    }
}

TEST(DataCodecTest, PacketIdsGuardAgainstReplaysFromVersion2On) {
    Ends e;
    const std::vector<uint8_t> first = seal(e, 0, true), second = seal(e, 0, true);
    EXPECT_EQ(open(e, true, second), OpenResult::kFrame);
    EXPECT_EQ(open(e, true, first), OpenResult::kFrame);  // late, not seen before
    EXPECT_EQ(open(e, true, first), OpenResult::kReplayed);
    EXPECT_EQ(open(e, true, second), OpenResult::kReplayed);

    // Version 1 carries no ids: a copy passes.
    const std::vector<uint8_t> plain = seal(e, 0, false);
    EXPECT_EQ(open(e, false, plain), OpenResult::kFrame);
    EXPECT_EQ(open(e, false, plain), OpenResult::kFrame);
}

TEST(DataCodecTest, NewKeyRestartsThePacketIds) {
    Ends e;
    seal(e, 0, true);
    seal(e, 0, true);
    EXPECT_EQ(e.sender[0].lastSentId, 2u);
    ASSERT_TRUE(e.sender[0].configure(keyRecord(9)));
    ASSERT_TRUE(e.receiver[0].configure(keyRecord(9)));
    EXPECT_EQ(e.sender[0].lastSentId, 0u);
    EXPECT_EQ(open(e, true, seal(e, 0, true)), OpenResult::kFrame);
    EXPECT_EQ(e.sender[0].lastSentId, 1u);
    // A record the cipher cannot use leaves the slot without a key.
    EXPECT_FALSE(e.sender[1].configure(std::vector<uint8_t>(26, 8)));
    EXPECT_TRUE(seal(e, 1, true).empty());
}

TEST(DataCodecTest, FramesPreparedInOrderAndSealedOutOfOrderOpenAsIfSealedOneByOne) {
    // Ids and counters are given in send order; the encryption may happen
    // on any thread in any order.
    Ends e;
    constexpr int kFrames = 4;
    std::array<std::array<uint8_t, 8192>, kFrames> frames;
    std::array<SealTicket, kFrames> tickets;
    for (int i = 0; i < kFrames; ++i) {
        frames[i] = frameBuffer(static_cast<uint8_t>(10 * i));
        ASSERT_TRUE(prepareSeal(e.sender, 0, true, frames[i], 60, tickets[i]));
        EXPECT_EQ(tickets[i].length, 60 + kPacketTrailerSize);
    }
    std::array<std::vector<uint8_t>, kFrames> packets;
    for (int i = kFrames - 1; i >= 0; --i) {
        packets[i].resize(8200);
        packets[i].resize(sealPrepared(e.sender, tickets[i], frames[i], packets[i]));
    }
    // The one-step form goes on with the next id and counter.
    const std::vector<uint8_t> after = seal(e, 0, true, 99);
    for (int i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(i);
        std::array<uint8_t, 8192> frame{};
        std::size_t length = 0;
        uint32_t id = 0;
        ASSERT_EQ(decryptDataPacket(e.receiver, true, packets[i], frame, length, id), OpenResult::kFrame);
        EXPECT_EQ(id, static_cast<uint32_t>(i + 1));
        EXPECT_EQ(length, 60u);
        EXPECT_EQ(std::memcmp(frame.data() + 12, frameBuffer(static_cast<uint8_t>(10 * i)).data() + 12, 48), 0);
        EXPECT_TRUE(acceptPacketId(e.receiver, 0, true, id));
        EXPECT_FALSE(acceptPacketId(e.receiver, 0, true, id));  // the same id again is a replay
    }
    uint32_t id = 0;
    std::array<uint8_t, 8192> frame{};
    std::size_t length = 0;
    ASSERT_EQ(decryptDataPacket(e.receiver, true, after, frame, length, id), OpenResult::kFrame);
    EXPECT_EQ(id, kFrames + 1u);
    // A new key counts as a new generation: tickets of the old one are stale.
    const uint32_t generation = e.sender[0].generation;
    ASSERT_TRUE(e.sender[0].configure(keyRecord(5)));
    EXPECT_NE(e.sender[0].generation, generation);
}

}  // namespace
}  // namespace vantrel::vpn_server
