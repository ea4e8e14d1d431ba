#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "vpncore/checksum.h"
#include "vpncore/replay_window.h"

namespace vantrel::vpncore {
namespace {

std::array<uint8_t, 2> stored(uint16_t checksum) {
    std::array<uint8_t, 2> b;
    std::memcpy(b.data(), &checksum, 2);
    return b;
}

// Big-endian 16-bit words, summed and folded the textbook way.
std::array<uint8_t, 2> reference(const std::vector<uint8_t>& data) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i < data.size(); i += 2)
        sum += (uint32_t{data[i]} << 8) | (i + 1 < data.size() ? data[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    sum = ~sum & 0xFFFF;
    return {static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)};
}

TEST(InternetChecksum, Table) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        std::array<uint8_t, 2> want;
    };
    const Case kCases[] = {
        // RFC 1071 section 3: the sum is ddf2, its complement 220d.
        {"rfc1071", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, {0x22, 0x0d}},
        {"empty", {}, {0xff, 0xff}},
        {"odd length pads with zero", {0x01}, {0xfe, 0xff}},
        // An IPv4 header with its checksum field zeroed gives the field's value.
        {"ipv4 header",
         // clang-format off
         {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8,
          0x00, 0xc7},
         // clang-format on
         {0xb8, 0x61}},
        {"carry folds around", {0xff, 0xff, 0xff, 0xff, 0x00, 0x02}, {0xff, 0xfd}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stored(internetChecksum(c.data)), c.want);
        EXPECT_EQ(reference(c.data), c.want);
    }
}

TEST(InternetChecksum, PiecesSplitAnywhereGiveTheSameSum) {
    std::vector<uint8_t> data(1503);
    ASSERT_EQ(RAND_bytes(data.data(), static_cast<int>(data.size())), 1);
    const std::array<uint8_t, 2> whole = stored(internetChecksum(data));
    EXPECT_EQ(whole, reference(data));
    const std::span<const uint8_t> all(data);
    for (std::size_t a : {0, 1, 2, 3, 7, 8, 9, 700, 1501, 1503}) {
        for (std::size_t b = a; b <= data.size(); b += 251) {
            SCOPED_TRACE(a * 10000 + b);
            EXPECT_EQ(stored(internetChecksum({all.first(a), all.subspan(a, b - a), all.subspan(b)})), whole);
        }
    }
    // A packet carrying its own checksum sums to zero.
    std::vector<uint8_t> even(data.begin(), data.begin() + 1500);
    const uint16_t sum = internetChecksum(even);
    even.resize(1502);
    std::memcpy(&even[1500], &sum, 2);
    EXPECT_EQ(internetChecksum(even), 0);
}

// The packet checksum from the sum the adapter layer handed over equals the
// one summed over the bytes, for frames of odd and even length (after an
// odd length the id's bytes straddle the words).
TEST(InternetChecksum, AfterTheKnownSumOfAFrame) {
    std::vector<uint8_t> frame(8192);
    ASSERT_EQ(RAND_bytes(frame.data(), static_cast<int>(frame.size())), 1);
    frame[12] = 0x08;
    frame[13] = 0x00;
    const std::array<uint8_t, 4> id = {0xFE, 0x01, 0x80, 0x7F};
    for (std::size_t length : {13, 14, 15, 60, 61, 1513, 1514, 8185, 8186}) {
        SCOPED_TRACE(length);
        const std::span<const uint8_t> part(frame.data() + 12, length - 12);
        const uint16_t sum12 = static_cast<uint16_t>(~internetChecksum(part));
        std::vector<uint8_t> withId(part.begin(), part.end());
        withId.insert(withId.end(), id.begin(), id.end());
        EXPECT_EQ(stored(internetChecksumAfter(sum12, length, id)), reference(withId));
    }
}

TEST(UdpChecksum, CoversThePseudoHeader) {
    // 10.0.0.1:67 -> 10.0.0.2:68, 4 data bytes, checksum field zero.
    const std::array<uint8_t, 12> udp = {0x00, 0x43, 0x00, 0x44, 0x00, 0x0c, 0x00, 0x00, 0xde, 0xad, 0xbe, 0xef};
    // clang-format off
    const std::vector<uint8_t> pseudoAndUdp = {10, 0, 0, 1, 10, 0, 0, 2, 0, 17, 0x00, 0x0c, 0x00, 0x43, 0x00,
                                               0x44, 0x00, 0x0c, 0x00, 0x00, 0xde, 0xad, 0xbe, 0xef};
    // clang-format on
    uint32_t src, dst;
    std::memcpy(&src, pseudoAndUdp.data(), 4);
    std::memcpy(&dst, pseudoAndUdp.data() + 4, 4);
    EXPECT_EQ(stored(udpChecksum(src, dst, udp.data(), 17, 12)), reference(pseudoAndUdp));
}

TEST(ReplayWindow, Table) {
    using V = ReplayWindow::Verdict;
    struct Step {
        uint32_t id;
        V verdict;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        uint32_t last;
    };
    const Case kCases[] = {
        {"id 0 repeats the initial last id, also later",
         {{0, V::kDuplicate}, {1, V::kAccepted}, {5, V::kAccepted}, {0, V::kDuplicate}},
         5},
        {"out of order, then an older duplicate",
         {{1, V::kAccepted}, {3, V::kAccepted}, {2, V::kAccepted}, {2, V::kDuplicateOlder}, {3, V::kDuplicate}},
         3},
        {"a jump forgets old marks",
         // clang-format off
         {{1, V::kAccepted}, {3, V::kAccepted}, {70, V::kAccepted}, {6, V::kTooOld}, {7, V::kAccepted},
          {7, V::kDuplicateOlder}, {69, V::kAccepted}},
         // clang-format on
         70},
        {"skipped ids stay acceptable across the wrap of the marks",
         // clang-format off
         {{60, V::kAccepted}, {66, V::kAccepted}, {63, V::kAccepted}, {1, V::kTooOld}, {3, V::kAccepted},
          {3, V::kDuplicateOlder}, {61, V::kAccepted}},
         // clang-format on
         66},
        {"marks of a reused index are cleared on the way",
         // clang-format off
         {{5, V::kAccepted}, {64, V::kAccepted}, {68, V::kAccepted}, {5, V::kDuplicateOlder}, {4, V::kTooOld},
          // clang-format on
          {65, V::kAccepted},
          {67, V::kAccepted},
          {64, V::kDuplicateOlder}},
         68},
        {"ids skipped on the way past the wrap of the marks are cleared",
         // 68 reuses the mark of 4 and clears 61..63 and 0..3: the mark left
         // by id 1 (index 1) goes, so 65 (index 1 too) is new.
         // clang-format off
         {{1, V::kAccepted}, {60, V::kAccepted}, {68, V::kAccepted}, {65, V::kAccepted}, {65, V::kDuplicateOlder},
          {60, V::kDuplicateOlder}, {62, V::kAccepted}},
         // clang-format on
         68},
        {"the top of the id space is refused",
         {{0xFFFFFFBF, V::kAccepted}, {0xFFFFFFC0, V::kTooHigh}, {0xFFFFFFFF, V::kTooHigh}},
         0xFFFFFFBF},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ReplayWindow w;
        for (const Step& s : c.steps) EXPECT_EQ(w.check(s.id), s.verdict) << "id " << s.id;
        EXPECT_EQ(w.last(), c.last);
    }
    ReplayWindow w;
    w.check(9);
    w.reset();
    EXPECT_EQ(w.last(), 0u);
    EXPECT_EQ(w.check(9), V::kAccepted);
}

}  // namespace
}  // namespace vantrel::vpncore
