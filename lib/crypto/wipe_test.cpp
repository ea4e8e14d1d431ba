/*
 * Tests that wipe() zeroes strings, fixed arrays, vectors, SecretBytes and raw buffers in place,
 * and that Wiped zeroes the span it holds when it leaves scope, whether normally or during stack
 * unwinding. Each string case also checks that the buffer is kept and zeroed over its whole
 * capacity.
 */
#include "crypto/wipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crypto/secret_bytes.h"

namespace vantrel::crypto {
namespace {

// True when each of the n bytes from p is zero; true for n == 0.
bool allZero(const char* p, std::size_t n) {
    return std::all_of(p, p + n, [](char c) { return c == '\0'; });
}

TEST(Wipe, StringIsEmptiedAndItsWholeBufferCleared) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t keep;  // shortened to this first, leaving the rest behind the end
    };
    // The short case is meant to fit inside the string object and the 100-character ones to live
    // on the heap; a keep below the length leaves old characters past the new end.
    const Case cases[] = {
        {"short, in the object", "pw", 2},
        {"on the heap", std::string(100, 's'), 100},
        {"shortened before", std::string(100, 's'), 3},
        {"emptied before", std::string(40, 's'), 0},
        {"empty", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        text.resize(c.keep);
        const char* buffer = text.data();
        const std::size_t capacity = text.capacity();
        wipe(text);
        EXPECT_TRUE(text.empty());
        // If wipe freed or moved the buffer, the zero check below would read memory the string no
        // longer owns.
        ASSERT_EQ(text.data(), buffer) << "the buffer stays, so that it is the one cleared";
        // Checks the whole capacity, not just the size, so characters left behind the end by
        // resize must be zeroed too.
        EXPECT_TRUE(allZero(buffer, capacity));
    }
}

TEST(Wipe, ContainersKeepTheirSizeAndHoldZeros) {
    std::array<uint8_t, 24> array;
    array.fill(0xA5);
    std::vector<uint32_t> words(5, 0xDEADBEEF);
    SecretBytes secret(16, 0x11);
    char raw[8] = "secret!";

    wipe(array);
    wipe(words);
    wipe(secret);
    wipe(raw, sizeof raw);
    // A null pointer with a nonzero length must do nothing and must not crash.
    wipe(nullptr, 4);  // nothing to do

    EXPECT_TRUE(std::all_of(array.begin(), array.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(words, std::vector<uint32_t>(5, 0));
    EXPECT_EQ(secret.size(), 16u);
    EXPECT_TRUE(std::all_of(secret.begin(), secret.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(allZero(raw, sizeof raw));
}

TEST(Wiped, WipesWhatItHoldsWhenItGoesAlsoOnAnException) {
    std::array<uint8_t, 8> kept;
    kept.fill(0x5A);
    std::array<uint8_t, 8> thrown = kept;
    { const Wiped<std::span<uint8_t>> held{std::span(kept)}; }
    try {
        const Wiped<std::span<uint8_t>> held{std::span(thrown)};
        // The throw makes the destructor of held run during unwinding, which is the case under
        // test.
        throw 1;
    } catch (int) {}
    EXPECT_EQ(kept, (std::array<uint8_t, 8>{}));
    EXPECT_EQ(thrown, (std::array<uint8_t, 8>{}));
}

}  // namespace
}  // namespace vantrel::crypto
