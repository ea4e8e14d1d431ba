/*
 * Tests the value code: text parsing per type, texts on both sides of the inline length, IDLIST
 * uniqueness and splitting, the comparison rules in both argument orders, copying and clearing by
 * type, and conversion into a secret value through a test encoder. Values are built with
 * setFromText and checked through the stored word's memory bytes, the text form or the compare
 * result.
 */
#include "cellbase/value.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vantrel::cellbase {
namespace {

using T = CellbaseValueType;

// Only 2 and 4 are passed; any other n takes the 2-byte branch.
std::vector<uint8_t> memoryBytes(const cellbase_value& v, std::size_t n) {
    // The stored word's bytes in memory order, as the wire sends them.
    std::vector<uint8_t> out(n);
    if (n == 4) {
        const uint32_t w = v.u32();
        std::memcpy(out.data(), &w, 4);
    } else {
        const uint16_t w = v.u16();
        std::memcpy(out.data(), &w, 2);
    }
    return out;
}

TEST(CellbaseValue, TextForms) {
    cellbase_value v;
    v.setFromText(T::PORT, "80");
    // 80 is 0x0050, and network order puts its high byte first in memory on any host.
    EXPECT_EQ(memoryBytes(v, 2), (std::vector<uint8_t>{0x00, 0x50}));
    v.setFromText(T::IPADDR, "10.0.0.1");
    EXPECT_EQ(memoryBytes(v, 4), (std::vector<uint8_t>{10, 0, 0, 1}));
    v.setFromText(T::IPADDR, "not an address");
    EXPECT_EQ(v.u32(), 0xFFFFFFFFu);
    // Read as inet_addr reads them: short, octal and hex parts, trailing
    // blanks; anything else is the all-ones address. Bytes in memory order.
    const struct {
        const char* text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"010.0.0.1", {8, 0, 0, 1}},        {"010.0.1", {8, 0, 0, 1}},
        {"0x0a.0.0.1", {10, 0, 0, 1}},      {"1.2.3", {1, 2, 0, 3}},
        {"1.2.3.4 x", {1, 2, 3, 4}},        {"167772161", {10, 0, 0, 1}},
        {" 1.2.3.4", {255, 255, 255, 255}}, {"256.0.0.1", {255, 255, 255, 255}},
        {"1.2.3.4x", {255, 255, 255, 255}},
    };
    // From the cases: "1.2.3" puts 3 into the low 16 bits, so the third byte is 0; a leading blank
    // fails while trailing text after a blank is accepted; an octal part 010 reads as 8.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        v.setFromText(T::IPADDR, c.text);
        EXPECT_EQ(memoryBytes(v, 4), c.bytes);
    }
    v.setFromText(T::INT, "123abc");
    // Digits stop at the first non-digit; a leading letter gives 0.
    EXPECT_EQ(v.u32(), 123u);
    v.setFromText(T::INT, "x1");
    EXPECT_EQ(v.u32(), 0u);
    v.setFromText(T::INT64, "18446744073709551615");
    // The largest 64-bit number parses exactly, with no wrap.
    EXPECT_EQ(v.u64(), 18446744073709551615ull);
    v.setFromText(T::BINARY, "abc");
    // The odd last digit is dropped, and upper and lower case both decode.
    EXPECT_EQ(std::vector<uint8_t>(v.binary().begin(), v.binary().end()), std::vector<uint8_t>{0xAB});
    v.setFromText(T::BINARY, "00fFaA");
    EXPECT_EQ(std::vector<uint8_t>(v.binary().begin(), v.binary().end()), (std::vector<uint8_t>{0x00, 0xFF, 0xAA}));
}

TEST(CellbaseValue, ShortTextsAndHeapTexts) {
    cellbase_value v;
    EXPECT_EQ(v.getText(), "");
    // Lengths 15 and 16 sit on either side of the inline limit the header names; only the contents
    // are checked, including a shrink back to one character.
    v.setText(std::string(15, 'a'));
    EXPECT_EQ(v.getText(), std::string(15, 'a'));
    v.setText(std::string(16, 'b'));
    EXPECT_EQ(v.getText(), std::string(16, 'b'));
    v.setText("c");
    EXPECT_EQ(v.getText(), "c");
}

TEST(CellbaseValue, IdListRules) {
    cellbase_value v;
    // "b" is skipped as a case duplicate of "B", and the empty piece is dropped.
    v.setFromText(T::IDLIST, "a,B,b,,c");
    EXPECT_EQ(v.idList(), (IdList{"a", "B", "c"}));
    v.assignFromText(T::IDLIST, "d");
    EXPECT_EQ(v.idList(), (IdList{"a", "B", "c", "d"}));
    // setFromText replaces the list that assignFromText extended.
    v.setFromText(T::IDLIST, "d");
    EXPECT_EQ(v.idList(), (IdList{"d"}));
    v.setFromText(T::IDLIST, "x, y,");
    EXPECT_EQ(v.idList(), (IdList{"x", " y"}));  // no trimming
    IdList l{"A", "b", "a"};
    // Both "A" and "a" go in one call.
    EXPECT_TRUE(cellbase_idlist_remove(l, "a"));
    EXPECT_EQ(l, IdList{"b"});
    EXPECT_FALSE(cellbase_idlist_remove(l, "z"));
}

TEST(CellbaseValue, CompareTable) {
    struct Case {
        const char* name;
        T type;
        const char* a;
        const char* b;
        int expected;
    };
    const Case kCases[] = {
        {"string ignores case", T::STRING, "Abc", "aBC", 0},
        {"string order", T::STRING, "abc", "abd", -1},
        {"string prefix", T::STRING, "abcd", "ABC", 1},
        {"int unsigned", T::INT, "4294967295", "1", 1},
        {"int equal", T::INT, "7", "7", 0},
        {"int64", T::INT64, "10", "9", 1},
        {"ipaddr host order", T::IPADDR, "1.0.0.2", "2.0.0.1", -1},
        {"port host order", T::PORT, "256", "1", 1},
        {"binary length first", T::BINARY, "ff", "0000", -1},
        {"binary bytes unsigned", T::BINARY, "80", "7f", 1},
        {"binary equal", T::BINARY, "abCD", "ABcd", 0},
        {"pwd always equal", T::PWD, "x", "y", 0},
        {"void always equal", T::VOID, "x", "y", 0},
        {"idlist always equal", T::IDLIST, "x", "y,z", 0},
        {"unknown type", static_cast<T>(42), "x", "y", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cellbase_value a, b;
        a.setFromText(c.type, c.a);
        b.setFromText(c.type, c.b);
        EXPECT_EQ(cellbase_value_compare(c.type, a, b), c.expected);
        // The reversed call must give the negated result; for "port host order", the network-order
        // words of 256 and 1 would compare the other way on a little-endian host.
        EXPECT_EQ(cellbase_value_compare(c.type, b, a), -c.expected);
    }
}

TEST(CellbaseValue, CopyByType) {
    struct Case {
        T type;
        const char* text;
    };
    const Case kCases[] = {{T::STRING, "Text"},    {T::PWD, "D3S:00"}, {T::INT, "7"},       {T::INT64, "5000000000"},
                           {T::IPADDR, "1.2.3.4"}, {T::PORT, "443"},   {T::BINARY, "0A0B"}, {T::IDLIST, "a,b"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        cellbase_value from, to;
        from.setFromText(c.type, c.text);
        // The target starts as text, so the copy must replace the variant's part, not only its
        // contents.
        to.setText("old");
        cellbase_value_copy(c.type, &from, to);
        EXPECT_EQ(cellbase_value_text(c.type, to), c.text);
        EXPECT_EQ(cellbase_value_compare(c.type, from, to), 0);
        cellbase_value_copy(c.type, nullptr, to);
        // After a null copy, the text equals that of a new value of the same type.
        EXPECT_EQ(cellbase_value_text(c.type, to), cellbase_value_text(c.type, cellbase_value()));
    }
    cellbase_value from, to;
    from.setText("x");
    to.setText("kept");
    // A VOID copy leaves the target's text in place.
    cellbase_value_copy(T::VOID, &from, to);  // VOID copies nothing
    EXPECT_EQ(to.getText(), "kept");
}

// Fails on "bad"; otherwise joins method and value with a colon, and ignores the key and the old
// value.
bool fakeEncoder(std::string& out, std::string_view method, std::span<const uint8_t>, std::string_view,
                 std::string_view value) {
    if (value == "bad") return false;
    out = std::string(method) + ":" + std::string(value);
    return true;
}

TEST(CellbaseValue, SecretTextNeedsEncoder) {
    cellbase_value v;
    v.setPasswordText("pw");
    // Without an encoder the call fails and the text stays "pw".
    EXPECT_FALSE(v.setSecretText("", "NUL", nullptr, {}));
    EXPECT_EQ(v.getText(), "pw");
    EXPECT_TRUE(v.setSecretText("", "NUL", &fakeEncoder, {}));
    EXPECT_EQ(v.getText(), "NUL:pw");
    v.setPasswordText("bad");
    // A failed encoding keeps the text as it was.
    EXPECT_FALSE(v.setSecretText("", "NUL", &fakeEncoder, {}));
    EXPECT_EQ(v.getText(), "bad");
}

}  // namespace
}  // namespace vantrel::cellbase
