/*
 * Table-driven unit tests of the answer table. One helper builds a result with a single INT column
 * from a list of numbers, and another reads column 0 back. OffsetLimitTable checks trimming of the
 * five rows 1 to 5, and PutCursor checks where puts land before and after rows exist. SortTable
 * checks ordering for each value type, the case-insensitive column lookup and an unknown sort
 * column.
 */
#include "cellbase/result.h"

#include <gtest/gtest.h>

namespace vantrel::cellbase {
namespace {

using T = CellbaseValueType;

// Result with one INT column "n" holding the given numbers.
cellbase_result numbers(std::initializer_list<uint32_t> values) {
    // Flags 2 leave the CB_RESULT_ROW_EXTRAS bit (4) clear.
    cellbase_result r(2);
    r.addColumn("n", T::INT, 0);
    for (uint32_t v : values) {
        r.addRow();
        // addRow resets the cursor, so this put fills cell 0 of the new row.
        r.putInt(v);
    }
    return r;
}

std::vector<uint32_t> column0(const cellbase_result& r) {
    std::vector<uint32_t> out;
    for (const auto& row : r.rows()) out.push_back(row.cells[0].u32());
    return out;
}

TEST(CellbaseResult, OffsetLimitTable) {
    struct Case {
        const char* name;
        uint64_t offset;
        int64_t limit;
        std::vector<uint32_t> expected;
    };
    // From rows 1 to 5, offset 2 leaves 3, 4, 5, and offset 1 with limit 2 gives 2, 3; any offset
    // of 5 or more empties the result whatever the limit.
    const Case kCases[] = {
        {"offset 2 limit 0 leaves none", 2, 0, {}},
        {"offset 2 limit 10 leaves the last three", 2, 10, {3, 4, 5}},
        {"no limit", 0, kNoLimit, {1, 2, 3, 4, 5}},
        {"any negative is no limit", 1, -5, {2, 3, 4, 5}},
        {"limit equal to rows", 0, 5, {1, 2, 3, 4, 5}},
        {"limit one below", 0, 4, {1, 2, 3, 4}},
        {"offset past the end", 9, kNoLimit, {}},
        {"offset exactly all", 5, 1, {}},
        {"huge offset", UINT64_MAX, 3, {}},
        {"offset and limit inside", 1, 2, {2, 3}},
    };
    for (const Case& c : kCases) {
        // Labels any failure below with the case name.
        SCOPED_TRACE(c.name);
        // A fresh result for each case, because applyOffsetLimit erases rows.
        cellbase_result r = numbers({1, 2, 3, 4, 5});
        r.applyOffsetLimit(c.offset, c.limit);
        EXPECT_EQ(column0(r), c.expected);
    }
}

TEST(CellbaseResult, PutCursor) {
    cellbase_result r(3);
    // With no columns the cursor already equals the column count of 0, so nextCell returns null
    // without advancing.
    r.putInt(99);  // before any row: stores nothing
    r.addColumn("a", T::INT, 0);
    r.addColumn("b", T::STRING, 0);
    // Columns exist but no row does, so the cursor moves to 1 and nothing is stored.
    r.putInt(98);
    EXPECT_EQ(r.rowCount(), 0u);
    CellbaseRowTags tags;
    tags.source = 7;
    tags.name = "row";
    tags.ref = 3;
    tags.active = false;
    r.addRow(tags);
    r.putInt(1);
    r.putText("x");
    // The cursor is now 2, equal to the column count, so this put is dropped.
    r.putText("ignored");  // after the last column
    ASSERT_EQ(r.rowCount(), 1u);
    EXPECT_EQ(r.rows()[0].cells[0].u32(), 1u);
    EXPECT_EQ(r.rows()[0].cells[1].getText(), "x");
    EXPECT_EQ(r.rows()[0].tags.source, 7u);
    EXPECT_EQ(r.rows()[0].tags.name, "row");
    EXPECT_FALSE(r.rows()[0].tags.active);
    r.addRow();
    r.putInt(2);
    EXPECT_EQ(r.rows()[1].cells[0].u32(), 2u);
    // Default tags have active set to true.
    EXPECT_TRUE(r.rows()[1].tags.active);
}

TEST(CellbaseResult, SortTable) {
    struct Case {
        const char* name;
        T type;
        std::vector<const char*> in;
        int direction;
        std::size_t count;
        std::vector<std::string> expected;  // empty: order unspecified, only the rows kept
    };
    // Values are parsed with setFromText and checked through cellbase_value_text; count 99 exceeds
    // every input size, so that case takes the full stable sort.
    const Case kCases[] = {
        {"strings ignore case", T::STRING, {"b", "C", "a"}, 1, 99, {"a", "b", "C"}},
        {"strings descending", T::STRING, {"b", "C", "a"}, -1, 99, {"C", "b", "a"}},
        {"direction 0 is descending", T::INT, {"1", "3", "2"}, 0, 99, {"3", "2", "1"}},
        {"int numeric", T::INT, {"10", "9", "100"}, 1, 99, {"9", "10", "100"}},
        {"port host order", T::PORT, {"256", "1", "80"}, 1, 99, {"1", "80", "256"}},
        {"int64", T::INT64, {"5000000000", "1"}, 1, 99, {"1", "5000000000"}},
        {"partial sort first two", T::INT, {"5", "4", "3", "2", "1"}, 1, 2, {"1", "2"}},
        {"ipaddr keeps rows", T::IPADDR, {"1.1.1.1", "2.2.2.2"}, 1, 99, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cellbase_result r(2);
        r.addColumn("Col", c.type, 0);
        for (const char* v : c.in) {
            r.addRow();
            // Direct cell access instead of a put, so values of any type can be parsed from text.
            r.lastRowCell(0)->setFromText(c.type, v);
        }
        // The mixed-case "cOL" exercises the case-insensitive match against the column "Col".
        r.sortRows({"cOL", c.direction}, c.count);
        // Sorting never adds or drops rows, even for IPADDR, where all cells compare equal.
        ASSERT_EQ(r.rowCount(), c.in.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(cellbase_value_text(c.type, r.rows()[i].cells[0]), c.expected[i]);
        }
    }
    cellbase_result r = numbers({3, 1, 2});
    // Unknown column: sortRows returns before sorting, so the original order 3, 1, 2 stays.
    r.sortRows({"missing", 1}, 99);
    EXPECT_EQ(column0(r), (std::vector<uint32_t>{3, 1, 2}));
}

}  // namespace
}  // namespace vantrel::cellbase
