/*
 * Tests for CellbaseList, run through CellbaseDatabase, covering add, modify, remove, search,
 * triggers, password columns and data providers. The ListTest fixture builds list "l" with five
 * columns in a fixed order: name, id, port, tags and seen. It counts unit callbacks in unitChanges
 * and records each row callback as a letter in rowEvents, so tests can check which changes were
 * reported. The set and where helpers turn literal pairs and triples into assignments and
 * conditions. The names helper runs a search that selects only the name column and returns those
 * texts in result order.
 */
#include <gtest/gtest.h>

#include "cellbase/database.h"
#include "cellbase/error_code.h"

namespace vantrel::cellbase {
namespace {

using T = CellbaseValueType;
using Tags = std::vector<CellbaseTag>;

// Builds an assignment for each column/text pair, in the order the pairs are given.
CellbaseAssignments set(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    CellbaseAssignments a;
    for (const auto& [column, text] : pairs) cellbase_assignment_add(a, column, text);
    return a;
}

// Each triple is written as column, operator, value, but cellbase_condition_add takes the value
// before the operator, so the fields are swapped when passed on.
CellbaseConditions where(std::initializer_list<std::array<const char*, 3>> conds) {
    CellbaseConditions c;
    for (const auto& [column, op, value] : conds) cellbase_condition_add(c, column, value, op);
    return c;
}

class ListTest : public ::testing::Test {
protected:
    // Columns are created in the order name, id, port, tags, seen, and a search with no column
    // list returns them in that order: cells[1] is id, cells[2] is port and cells[3] is tags.
    void SetUp() override {
        ASSERT_EQ(db.createList(
                      "l", "d", 0,
                      Tags{{CB_TAG_UNIT_CALLBACK, CellbaseUnitCallback([this](const std::string&) { ++unitChanges; })},
                           {CB_TAG_ROW_CALLBACK, CellbaseRowCallback([this](const std::string&, const cellbase_value* b,
                                                                            const cellbase_value* a, std::size_t) {
                                // A null before-value marks an add ("a") and a null after-value
                                // marks a removal ("r"). When both are set the row was modified
                                // ("m").
                                rowEvents += b ? (a ? "m" : "r") : "a";
                            })}}),
                  0);
        // The tests below show that a nine-character name is refused with CB_ERR_STRING_LIMIT and
        // a seven-character name is accepted.
        ASSERT_EQ(db.createListVariable("l", "name", T::STRING, 0, 8, Tags{{CB_TAG_FLAG_KEY}, {CB_TAG_STRING_LIMIT}}),
                  0);
        ASSERT_EQ(db.createListVariable("l", "id", T::INT, 0, 0, Tags{{CB_TAG_FLAG_AUTO_NUMBER}}), 0);
        ASSERT_EQ(db.createListVariable("l", "port", T::PORT, 0, 0, Tags{{CB_TAG_VALUE, std::string("443")}}), 0);
        ASSERT_EQ(db.createListVariable("l", "tags", T::IDLIST, 0, 0, Tags{{CB_TAG_VALUE, std::string("base")}}), 0);
        // A test below shows that modifying only this column does not advance the list timestamp.
        ASSERT_EQ(db.createListVariable("l", "seen", T::INT, 0, 0, Tags{{CB_TAG_FLAG_NO_CHANGE}}), 0);
        list = db.findList("l");
    }

    // The search result goes through EXPECT rather than ASSERT, so a failing search still returns
    // whatever names were collected.
    std::vector<std::string> names(const CellbaseConditionNode* tree = nullptr, int64_t limit = kNoLimit,
                                   uint64_t offset = 0, const CellbaseSortSpec* sort = nullptr) {
        cellbase_result r(4);
        const CellbaseColumnNames cols{"name"};
        EXPECT_EQ(list->search(r, tree, &cols, {}, limit, offset, sort), 0);
        std::vector<std::string> out;
        for (const auto& row : r.rows()) out.push_back(row.cells[0].getText());
        return out;
    }

    CellbaseDatabase db;
    CellbaseList* list = nullptr;
    int unitChanges = 0;
    std::string rowEvents;
};

// Four adds check auto-numbering and defaults, then later adds check key uniqueness and the string
// limit.
TEST_F(ListTest, AddDefaultsAutoNumbersAndKeys) {
    ASSERT_EQ(list->add(set({{"name", "a"}, {"tags", "x"}}), {}), 0);
    ASSERT_EQ(list->add(set({{"name", "b"}}), {}), 0);
    ASSERT_EQ(list->add(set({{"name", "c"}, {"id", "10"}}), {}), 0);
    ASSERT_EQ(list->add(set({{"name", "d"}}), {}), 0);
    cellbase_result r(4);
    ASSERT_EQ(list->search(r, nullptr, nullptr, {}, kNoLimit, 0, nullptr), 0);
    ASSERT_EQ(r.rowCount(), 4u);
    // Auto-numbering continues from the highest id so far: rows a and b get 1 and 2, c is given 10
    // explicitly, and d then gets 11.
    const uint32_t ids[] = {1, 2, 10, 11};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(r.rows()[i].cells[1].u32(), ids[i]);
    EXPECT_EQ(r.rows()[0].cells[2].hostPort(), 443);
    EXPECT_EQ(r.rows()[0].cells[3].idList(), (IdList{"base", "x"}));  // the default is extended
    EXPECT_EQ(r.rows()[1].cells[3].idList(), IdList{"base"});
    // Each added row gets its own row reference.
    EXPECT_NE(r.rows()[0].tags.ref, r.rows()[1].tags.ref);

    // "A" collides with the existing "a", so key comparison ignores case.
    EXPECT_EQ(list->add(set({{"name", "A"}}), {}), CB_ERR_DUPLICATE_KEY);
    EXPECT_EQ(list->add(set({{"name", "123456789"}}), {}), CB_ERR_STRING_LIMIT);
    EXPECT_EQ(list->add(set({{"name", "1234567"}}), {}), 0);
    EXPECT_EQ(list->rowCount(), 5u);
    // Refused adds raise no row or unit callbacks: seven adds were tried but only five events were
    // recorded.
    EXPECT_EQ(rowEvents, "aaaaa");
    EXPECT_EQ(unitChanges, 5);
    EXPECT_EQ(list->timestamp(), 6u);
    // Removing a key frees it for a new row.
    ASSERT_EQ(list->remove(where({{"name", "=", "a"}}), {}), 0);
    EXPECT_EQ(list->add(set({{"name", "a"}}), {}), 0);
    // Modifying one row onto another's key fails, onto its own key works.
    EXPECT_EQ(list->modify(where({{"name", "=", "b"}}), set({{"name", "C"}}), {}), CB_ERR_DUPLICATE_KEY);
    // Renaming "b" to "B" changes only the case, so the new key matches the row's own key and the
    // rename is allowed.
    EXPECT_EQ(list->modify(where({{"name", "=", "b"}}), set({{"name", "B"}}), {}), 0);
    // After the rename, "b" still collides with the stored "B".
    EXPECT_EQ(list->add(set({{"name", "b"}}), {}), CB_ERR_DUPLICATE_KEY);
    EXPECT_EQ(list->add(set({{"name", "bb"}}), {}), 0);
}

TEST_F(ListTest, BulkInsertKeepsOrderRefsAndDuplicatesWhileTheKeyIndexGrows) {
    std::vector<std::string> expected;
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "k" + std::to_string(i);
        ASSERT_EQ(list->add(set({{"name", name.c_str()}}), {}), 0) << name;
        expected.push_back(name);
        // This runs for i = 17, 517, 1017 and so on, and retries the key of row i-17 (K0, K500,
        // ...) in upper case.
        if (i % 500 == 17) {
            // A repeated key in another case is refused and takes no row reference.
            const std::string again = "K" + std::to_string(i - 17);
            EXPECT_EQ(list->add(set({{"name", again.c_str()}}), {}), CB_ERR_DUPLICATE_KEY) << again;
        }
    }
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(list->rowCount(), 3000u);
    EXPECT_EQ(rowEvents, std::string(3000, 'a'));
    EXPECT_EQ(unitChanges, 3000);
    cellbase_result r(4);
    ASSERT_EQ(list->search(r, nullptr, nullptr, {}, kNoLimit, 0, nullptr), 0);
    // Refused duplicates take no reference, so the references of the 3000 rows increase by exactly
    // one per row.
    for (std::size_t i = 1; i < r.rowCount(); ++i) EXPECT_EQ(r.rows()[i].tags.ref, r.rows()[0].tags.ref + i);
    // Every key still finds its own row.
    EXPECT_EQ(list->modify(where({{"name", "=", "k2999"}}), set({{"name", "k0"}}), {}), CB_ERR_DUPLICATE_KEY);
    // Removing k1500 frees its key, so K1500 can be added. k1499 stays taken, and the row count is
    // back to 3000.
    ASSERT_EQ(list->remove(where({{"name", "=", "k1500"}}), {}), 0);
    EXPECT_EQ(list->add(set({{"name", "K1500"}}), {}), 0);
    EXPECT_EQ(list->add(set({{"name", "k1499"}}), {}), CB_ERR_DUPLICATE_KEY);
    EXPECT_EQ(list->rowCount(), 3000u);

    // Remove every third row and rename every fifth of the rest: each key
    // left must still be found, each key freed must be free.
    for (int i = 0; i < 3000; i += 3) {
        const std::string name = "k" + std::to_string(i);
        ASSERT_EQ(list->remove(where({{"name", "=", name.c_str()}}), {}), 0);
    }
    // i = 1, 16, 31, ... is always 1 modulo 3, so none of these 200 renamed rows was removed
    // above.
    for (int i = 1; i < 3000; i += 15) {
        const std::string from = "k" + std::to_string(i), to = "r" + std::to_string(i);
        ASSERT_EQ(list->modify(where({{"name", "=", from.c_str()}}), set({{"name", to.c_str()}}), {}), 0);
    }
    // 3000 rows less 1000 removed leaves 2000. Renames do not change the count.
    EXPECT_EQ(list->rowCount(), 2000u);
    for (int i = 0; i < 3000; ++i) {
        const bool removed = i % 3 == 0, renamed = i % 15 == 1;
        const std::string k = "K" + std::to_string(i), r = "R" + std::to_string(i);
        // An upper-case K key is free only where its k row was removed or renamed. An R key is
        // taken exactly where the row was renamed to r. Each accepted add creates a row, but these
        // new keys never collide across different i.
        EXPECT_EQ(list->add(set({{"name", k.c_str()}}), {}), removed || renamed ? 0 : CB_ERR_DUPLICATE_KEY) << k;
        EXPECT_EQ(list->add(set({{"name", r.c_str()}}), {}), renamed ? CB_ERR_DUPLICATE_KEY : 0) << r;
    }
}

// Past a few megabytes the key index lives in a large-page array: keys must
// be found there as before, through every growth step.
TEST_F(ListTest, KeysAreFoundInALargeKeyIndex) {
    // 150000 rows push the key index through many growth steps.
    constexpr int kRows = 150000;
    for (int i = 0; i < kRows; ++i) ASSERT_EQ(list->add(set({{"name", ("k" + std::to_string(i)).c_str()}}), {}), 0);
    // Every seventh key is retried in upper case and must still be found as a duplicate.
    for (int i = 0; i < kRows; i += 7) {
        ASSERT_EQ(list->add(set({{"name", ("K" + std::to_string(i)).c_str()}}), {}), CB_ERR_DUPLICATE_KEY) << i;
    }
    ASSERT_EQ(list->remove(where({{"name", "=", "k77777"}}), {}), 0);
    EXPECT_EQ(list->add(set({{"name", "K77777"}}), {}), 0);
    EXPECT_EQ(list->add(set({{"name", "k149999"}}), {}), CB_ERR_DUPLICATE_KEY);
    // k150000 is new, since the keys run from k0 to k149999. The count is 150000 - 1 + 1 + 1.
    EXPECT_EQ(list->add(set({{"name", "k150000"}}), {}), 0);
    EXPECT_EQ(list->rowCount(), static_cast<uint64_t>(kRows) + 1);
}

// List "free" has no key column, so identical values are accepted. Its row limit of 2 refuses the
// third add with CB_ERR_TABLE_LIMIT.
TEST_F(ListTest, RowLimitAndListsWithoutKeys) {
    ASSERT_EQ(db.createList("free", "d", 0, Tags{{CB_TAG_ROW_LIMIT, int64_t{2}}}), 0);
    ASSERT_EQ(db.createListVariable("free", "v", T::STRING, 0, 0), 0);
    CellbaseList* f = db.findList("free");
    EXPECT_EQ(f->add(set({{"v", "same"}}), {}), 0);
    EXPECT_EQ(f->add(set({{"v", "same"}}), {}), 0);
    EXPECT_EQ(f->add(set({{"v", "same"}}), {}), CB_ERR_TABLE_LIMIT);
    EXPECT_EQ(f->rowCount(), 2u);
    // After clearAllData the list is empty and takes new rows again.
    f->clearAllData();
    EXPECT_EQ(f->getItemCount(nullptr), 0u);
    EXPECT_EQ(f->add(set({{"v", "again"}}), {}), 0);
}

// Rows: Abc (id 1), abd (id 2) and x (id 3). After the modify, x alone has port 80 and tags 5,6,
// while the others keep port 443 and tags "base".
TEST_F(ListTest, ConditionsModifyAndRemove) {
    for (const char* n : {"Abc", "abd", "x"}) ASSERT_EQ(list->add(set({{"name", n}}), {}), 0);
    ASSERT_EQ(list->modify(where({{"name", "=", "x"}}), set({{"port", "80"}, {"tags", "5,6"}}), {}), 0);
    struct Case {
        const char* name;
        CellbaseConditions conds;
        std::vector<std::string> expected;
    };
    // The cases show that LIKE is written in either case and matches letters without regard to
    // case: "*C" finds Abc. A port is matched by its text, so 8* finds 80. A list holding 5 still
    // matches != 5. A condition on an unknown column matches nothing alone but is skipped next to
    // a known one.
    const Case kCases[] = {
        {"like a*", where({{"name", "LIKE", "a*"}}), {"Abc", "abd"}},
        {"like *b?", where({{"name", "like", "*C"}}), {"Abc"}},
        {"port like 8*", where({{"port", "LIKE", "8*"}}), {"x"}},
        {"port equals", where({{"port", "=", "443"}}), {"Abc", "abd"}},
        {"idlist != 5 with 5 and 6", where({{"tags", "!=", "5"}}), {"Abc", "abd", "x"}},
        {"idlist = 6", where({{"tags", "=", "6"}}), {"x"}},
        {"unknown column only", where({{"nosuch", "=", "1"}}), {}},
        {"unknown column skipped", where({{"nosuch", "=", "1"}, {"name", "=", "x"}}), {"x"}},
        {"int equality", where({{"id", "=", "2"}}), {"abd"}},
    };
    // Each case uses a leaf node that points to its conditions without owning them.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        CellbaseConditionNode node;
        node.conditions = &c.conds;
        EXPECT_EQ(names(&node), c.expected);
    }
    // An OR tree: either child may match.
    CellbaseConditions left = where({{"name", "=", "abc"}});
    CellbaseConditions right = where({{"id", "=", "3"}});
    CellbaseConditionNode orNode;
    orNode.op = CellbaseConditionNode::OR;
    orNode.first = std::make_unique<CellbaseConditionNode>();
    orNode.first->conditions = &left;
    orNode.second = std::make_unique<CellbaseConditionNode>();
    orNode.second->conditions = &right;
    EXPECT_EQ(names(&orNode), (std::vector<std::string>{"Abc", "x"}));
    // An OR node with no children matches no row.
    CellbaseConditionNode emptyOr;
    emptyOr.op = CellbaseConditionNode::OR;
    EXPECT_EQ(names(&emptyOr), std::vector<std::string>{});

    // Unknown columns only: nothing changes. No conditions: every row.
    const uint32_t before = list->timestamp();
    // A modify whose only condition names an unknown column changes no row and leaves the
    // timestamp alone.
    ASSERT_EQ(list->modify(where({{"nosuch", "=", "1"}}), set({{"port", "1"}}), {}), 0);
    EXPECT_EQ(list->timestamp(), before);
    // Empty conditions select every row, and the timestamp rises by one for the whole call, not
    // once per row.
    ASSERT_EQ(list->modify({}, set({{"port", "22"}}), {}), 0);
    EXPECT_EQ(list->countItems(nullptr), 3u);
    CellbaseConditions c22 = where({{"port", "=", "22"}});
    EXPECT_EQ(list->countItems(&c22), 3u);
    EXPECT_EQ(list->timestamp(), before + 1);
    // A change of a 0x08 column alone does not count as a change of the list.
    ASSERT_EQ(list->modify({}, set({{"seen", "1"}}), {}), 0);
    EXPECT_EQ(list->timestamp(), before + 1);
    // An unknown-column-only remove removes nothing, while empty conditions remove every row.
    ASSERT_EQ(list->remove(where({{"nosuch", "=", "1"}}), {}), 0);
    EXPECT_EQ(list->rowCount(), 3u);
    ASSERT_EQ(list->remove({}, {}), 0);
    EXPECT_EQ(list->rowCount(), 0u);
}

TEST_F(ListTest, SearchLimitsOffsetsAndSort) {
    // Rows are inserted as e, c, a, d, b, so unsorted results keep that order.
    for (const char* n : {"e", "c", "a", "d", "b"}) ASSERT_EQ(list->add(set({{"name", n}}), {}), 0);
    struct Case {
        const char* name;
        int64_t limit;
        uint64_t offset;
        bool sorted;
        std::vector<std::string> expected;
    };
    // Limit 0 returns no rows rather than meaning no limit. Offset and limit apply after sorting:
    // sorted with offset 1 and limit 2 gives b, c.
    const Case kCases[] = {
        {"all", kNoLimit, 0, false, {"e", "c", "a", "d", "b"}},
        {"limit 0 is no rows", 0, 0, false, {}},
        {"limit 2 offset 1", 2, 1, false, {"c", "a"}},
        {"offset past the end", kNoLimit, 9, false, {}},
        {"sorted all", kNoLimit, 0, true, {"a", "b", "c", "d", "e"}},
        {"sorted limit 2 offset 1", 2, 1, true, {"b", "c"}},
        {"sorted limit 0", 0, 0, true, {}},
        {"sorted offset 3", kNoLimit, 3, true, {"d", "e"}},
    };
    // "NAME" still selects the name column. The cases expect ascending order from this spec.
    const CellbaseSortSpec byName{"NAME", 1};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(names(nullptr, c.limit, c.offset, c.sorted ? &byName : nullptr), c.expected);
    }
}

// Refuses any value starting with "XXX". Otherwise it writes method:value|oldValue, so the test
// can see which method, new value and previous value reached it.
bool fakeEncoder(std::string& out, std::string_view method, std::span<const uint8_t>, std::string_view oldValue,
                 std::string_view value) {
    if (value.starts_with("XXX")) return false;
    out = std::string(method) + ":" + std::string(value) + "|" + std::string(oldValue);
    return true;
}

TEST_F(ListTest, PasswordsAreConverted) {
    ASSERT_EQ(db.createList("p", "d", 0), 0);
    ASSERT_EQ(db.createListVariable("p", "pw", T::PWD, 0, 0, Tags{{CB_TAG_VALUE, std::string("dflt")}}), 0);
    CellbaseList* p = db.findList("p");
    EXPECT_EQ(p->add(set({{"pw", "secret"}}), {}), CB_ERR_PASSWORD_FORMAT);  // no encoder installed
    // The refused add leaves no row behind.
    EXPECT_EQ(p->rowCount(), 0u);
    db.setSecretEncoder(&fakeEncoder);
    ASSERT_EQ(p->add(set({{"pw", "secret"}}), {}), 0);
    ASSERT_EQ(p->modify({}, set({{"pw", "next"}}), {}), 0);
    cellbase_result r(4);
    ASSERT_EQ(p->search(r, nullptr, nullptr, {}, kNoLimit, 0, nullptr), 0);
    // The add encoded "secret" with the default "dflt" as its old value. The modify encoded "next"
    // with the previously encoded text as its old value, so the two calls nest.
    EXPECT_EQ(r.rows()[0].cells[0].getText(), "D3S:next|D3S:secret|dflt");
    // When the encoder refuses, the modify fails with CB_ERR_PASSWORD_FORMAT.
    EXPECT_EQ(p->modify({}, set({{"pw", "XXX"}}), {}), CB_ERR_PASSWORD_FORMAT);
}

// members.group references groups.gname. Renaming a group rewrites the member cells that held the
// old name, and removing it clears them to empty text.
TEST(CellbaseTriggers, ReferencesFollowTheirSource) {
    CellbaseDatabase db;
    ASSERT_EQ(db.createList("groups", "d", 0), 0);
    ASSERT_EQ(db.createListVariable("groups", "gname", T::STRING, 0, 0, Tags{{CB_TAG_FLAG_TRIGGER}, {CB_TAG_FLAG_KEY}}),
              0);
    ASSERT_EQ(db.createList("members", "d", 0), 0);
    ASSERT_EQ(db.createListVariable("members", "group", T::STRING, 0, 0,
                                    Tags{{CB_TAG_TRIGGER, CellbaseTriggerSource{"groups", "gname", {}}}}),
              0);
    CellbaseList* groups = db.findList("groups");
    CellbaseList* members = db.findList("members");
    ASSERT_EQ(groups->add(set({{"gname", "admins"}}), {}), 0);
    ASSERT_EQ(groups->add(set({{"gname", "users"}}), {}), 0);
    for (const char* g : {"admins", "users", "admins"}) ASSERT_EQ(members->add(set({{"group", g}}), {}), 0);
    ASSERT_EQ(groups->modify(where({{"gname", "=", "admins"}}), set({{"gname", "root"}}), {}), 0);
    CellbaseConditions isRoot = where({{"group", "=", "root"}});
    EXPECT_EQ(members->countItems(&isRoot), 2u);
    CellbaseConditions isUsers = where({{"group", "=", "users"}});
    EXPECT_EQ(members->countItems(&isUsers), 1u);  // a cell holding another value stays
    ASSERT_EQ(groups->remove(where({{"gname", "=", "root"}}), {}), 0);
    CellbaseConditions isEmpty = where({{"group", "=", ""}});
    EXPECT_EQ(members->countItems(&isEmpty), 2u);  // a removed source clears its references
}

// The reference function always asks for a restart and bumps the target each time. The test only
// checks that the walk stops, within 3 rows * (3 + 1) = 12 calls.
TEST(CellbaseTriggers, SelfRestartingReferenceEnds) {
    CellbaseDatabase db;
    ASSERT_EQ(db.createTable("src", "d"), 0);
    int calls = 0;
    CellbaseReferenceFunction restartsAlways = [&](const cellbase_value*, const cellbase_value*, cellbase_value& t,
                                                   bool& restart) {
        ++calls;
        restart = true;
        t.setU32(t.u32() + 1);
        return true;
    };
    ASSERT_EQ(db.createList("dst", "d", 0), 0);
    ASSERT_EQ(db.createListVariable("dst", "v", T::INT, 0, 0,
                                    Tags{{CB_TAG_TRIGGER, CellbaseTriggerSource{"src", "a", restartsAlways}}}),
              0);
    ASSERT_EQ(db.createTableVariable("src", "a", T::INT, Tags{{CB_TAG_FLAG_TRIGGER}}), 0);
    CellbaseList* dst = db.findList("dst");
    // Empty assignments add rows filled with defaults.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(dst->add({}, {}), 0);
    ASSERT_EQ(db.findTable("src")->modify({}, set({{"a", "1"}}), {}), 0);
    // Each row restarts the walk at most once: bounded by rows * (rows + 1) calls.
    EXPECT_GT(calls, 0);
    EXPECT_LE(calls, 12);
    EXPECT_EQ(dst->timestamp(), 5u);  // 3 adds + 1 reference change
}

// A provider that serves one fixed row and records what it was asked.
class FixedProvider : public CellbaseDataProvider {
public:
    int add(const CellbaseAssignments&, const CellbaseOptions&) override { return ++adds, 0; }
    int remove(const CellbaseConditions&, const CellbaseOptions&) override { return ++removes, 0; }
    int modify(const CellbaseConditions&, const CellbaseAssignments&, const CellbaseOptions&) override { return 0; }
    // Counts each call. A nonzero answer is returned as the error; otherwise one row holding
    // "from-provider" is appended.
    int search(cellbase_result& result, const CellbaseConditionNode*, const CellbaseOptions&, uint64_t&, int64_t,
               const CellbaseSortSpec*, bool&, bool&) override {
        ++searches;
        if (answer != 0) return answer;
        result.addRow();
        result.putText("from-provider");
        return 0;
    }
    // Counters read by the test, and the code search returns, set by the test to simulate failure.
    int adds = 0, removes = 0, searches = 0, answer = 0;
};

TEST_F(ListTest, Providers) {
    ASSERT_EQ(list->add(set({{"name", "own"}}), {}), 0);
    auto owned = std::make_unique<FixedProvider>();
    FixedProvider* p = owned.get();
    // The provider is registered as number 7. Its rows are tied to name = "from-provider" through
    // the selector.
    p->number = 7;
    p->selectorColumn = "name";
    p->selectorValue = "from-provider";
    list->addProvider(std::move(owned));
    // Without conditions, the list's own rows come first and the provider's row follows.
    EXPECT_EQ(names(), (std::vector<std::string>{"own", "from-provider"}));
    CellbaseConditions other = where({{"name", "=", "own"}});
    CellbaseConditionNode node;
    node.conditions = &other;
    // The condition name = own cannot match the selector value, so the provider is not asked and
    // searches stays at 1.
    EXPECT_EQ(names(&node), std::vector<std::string>{"own"});  // the selector excludes it
    EXPECT_EQ(p->searches, 1);
    cellbase_result r(4);
    const CellbaseColumnNames cols{"name"};
    ASSERT_EQ(list->search(r, nullptr, &cols, {{"ProviderID", "7"}}, kNoLimit, 0, nullptr), 0);
    ASSERT_EQ(r.rowCount(), 1u);  // own rows only without ProviderID or with 0
    // ProviderID 7 routes the add to the provider. An unknown number, 8, returns
    // CB_ERR_TABLE_NOT_FOUND.
    EXPECT_EQ(list->add(set({{"name", "x"}}), {{"ProviderID", "7"}}), 0);
    EXPECT_EQ(p->adds, 1);
    EXPECT_EQ(list->add(set({{"name", "x"}}), {{"ProviderID", "8"}}), CB_ERR_TABLE_NOT_FOUND);
    p->answer = CB_ERR_LDAP_UNAVAILABLE;
    cellbase_result r2(4);
    EXPECT_EQ(list->search(r2, nullptr, &cols, {}, kNoLimit, 0, nullptr), 0);  // rows already found
    cellbase_result r3(4);
    // With ForceLDAP the provider's error is returned instead of being ignored.
    EXPECT_EQ(list->search(r3, nullptr, &cols, {{"ForceLDAP", "1"}}, kNoLimit, 0, nullptr), CB_ERR_LDAP_UNAVAILABLE);
    std::unique_ptr<cellbase_result> ids;
    // showListProviders lists the number of each registered provider: here one row, 7.
    ASSERT_EQ(db.showListProviders("l", ids), 0);
    ASSERT_EQ(ids->rowCount(), 1u);
    EXPECT_EQ(ids->rows()[0].cells[0].u32(), 7u);
}

}  // namespace
}  // namespace vantrel::cellbase
