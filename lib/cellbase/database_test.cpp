/*
 * Exercises CellbaseDatabase through its public calls: which creation requests are refused and
 * with which code, case-insensitive lookups across tables and lists, how a drop affects triggers
 * and timestamps, the password method setter, the function registry with its access masks, and the
 * order in which units are listed when triggers chain them. Each test builds its own database. The
 * registry test also points the process-wide database at it and clears it again before the test
 * ends. The free functions first and second record their calls in gCalled, so a test can see which
 * registration a lookup reached.
 */
#include "cellbase/database.h"

#include <gtest/gtest.h>

#include "cellbase/error_code.h"

namespace vantrel::cellbase {
namespace {

using T = CellbaseValueType;
using Tags = std::vector<CellbaseTag>;

// A global that outlives each test, so FunctionRegistry clears it before the call it checks.
std::vector<std::string> gCalled;

int first(std::unique_ptr<cellbase_result>&, int, const char* const*, CellbaseSession*) {
    gCalled.push_back("first");
    return 0;
}
int second(std::unique_ptr<cellbase_result>&, int, const char* const*, CellbaseSession*) {
    gCalled.push_back("second");
    return 0;
}

TEST(CellbaseDatabase, CreationResults) {
    CellbaseDatabase db;
    // Tag 99 on a table is refused with CB_ERR_WRONG_REQUEST.
    EXPECT_EQ(db.createTable("t", "d", Tags{{99}}), CB_ERR_WRONG_REQUEST);
    EXPECT_EQ(db.findTable("t"), nullptr);  // refused before it was inserted
    // A row limit tag that carries a string instead of an integer is refused too, because
    // CellbaseList::applyUnitTag accepts only an int64_t value.
    EXPECT_EQ(db.createList("l", "d", 0, Tags{{CB_TAG_ROW_LIMIT, std::string("x")}}), CB_ERR_WRONG_REQUEST);
    ASSERT_EQ(db.createTable("t", "d"), 0);
    ASSERT_EQ(db.createList("l", "d", 0), 0);
    struct Case {
        const char* name;
        int code;
        int got;
    };
    // The calls run in order while the array is built, so later cases see earlier effects. All
    // refused cases come first, which makes "good table variable" the first call that creates v on
    // t. "T" in the trigger case names t itself, since names are matched without regard to case.
    const Case kCases[] = {
        {"table variable of type VOID", CB_ERR_WRONG_REQUEST, db.createTableVariable("t", "v", T::VOID)},
        {"no such table", CB_ERR_TABLE_NOT_FOUND, db.createTableVariable("nosuch", "v", T::INT)},
        {"a list is no table", CB_ERR_TABLE_NOT_FOUND, db.createTableVariable("l", "v", T::INT)},
        {"tag 65 on a table", CB_ERR_WRONG_REQUEST, db.createTableVariable("t", "v", T::INT, Tags{{65}})},
        {"tag 3 on a list", CB_ERR_WRONG_REQUEST, db.createListVariable("l", "c", T::INT, 0, 0, Tags{{3}})},
        {"tag 4 on a list", CB_ERR_WRONG_REQUEST, db.createListVariable("l", "c", T::INT, 0, 0, Tags{{4}})},
        {"list column of type VOID", CB_ERR_WRONG_REQUEST, db.createListVariable("l", "c", T::VOID, 0, 0)},
        {"trigger onto itself", CB_ERR_WRONG_REQUEST,
         db.createTableVariable("t", "v", T::INT, Tags{{CB_TAG_TRIGGER, CellbaseTriggerSource{"T", "x", {}}}})},
        {"good table variable", 0, db.createTableVariable("t", "v", T::INT, Tags{{60}, {61}, {62}, {63}, {64}})},
        {"good list column", 0, db.createListVariable("l", "c", T::INT, 0, 0, Tags{{60}, {65}, {66}})},
    };
    // SCOPED_TRACE puts the case's name into any failure message, because the codes alone do not
    // show which call failed.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.code);
    }
    // Once l holds a row, adding a column to it fails with CB_ERR_SYSTEM.
    ASSERT_EQ(db.findList("l")->addLocal({}, {}), 0);
    EXPECT_EQ(db.createListVariable("l", "late", T::INT, 0, 0), CB_ERR_SYSTEM);
}

TEST(CellbaseDatabase, LookupsDropsAndTimestamps) {
    CellbaseDatabase db;
    // Three units whose names differ only in case: lookups return the earliest one that fits the
    // kind asked for.
    ASSERT_EQ(db.createTable("Same", "set1"), 0);
    ASSERT_EQ(db.createList("same", "set1", 0), 0);
    ASSERT_EQ(db.createTable("SAME", "other"), 0);
    EXPECT_EQ(db.findUnit("sAmE")->dataset(), "set1");
    EXPECT_EQ(db.findUnit("same")->kind(), CB_UNIT_TABLE);
    EXPECT_EQ(db.findList("SAME")->kind(), CB_UNIT_LIST);
    // After two units were created in set1, its timestamp reads 2 when asked through the
    // upper-case name.
    EXPECT_EQ(db.getDatasetTimestamp("SET1"), 2u);
    // An unknown unit has timestamp 0, not an error.
    EXPECT_EQ(db.getTimestamp("nosuch"), 0u);
    ASSERT_EQ(db.createTable("src", "x"), 0);
    ASSERT_EQ(db.createTable("dst", "x"), 0);
    // The trigger names src.a before that column exists; the column is created with the trigger
    // flag on the next line.
    ASSERT_EQ(db.createTableVariable("dst", "v", T::INT, Tags{{CB_TAG_TRIGGER, CellbaseTriggerSource{"src", "a", {}}}}),
              0);
    ASSERT_EQ(db.createTableVariable("src", "a", T::INT, Tags{{CB_TAG_FLAG_TRIGGER}}), 0);
    // dropList of a name that is no list keeps the tables but drops the triggers naming it.
    db.dropList("src");
    EXPECT_NE(db.findTable("src"), nullptr);
    // The lambda builds the single assignment a=5 in place; empty conditions select every row.
    ASSERT_EQ(db.findTable("src")->modify({}, {[] {
                                              CellbaseAssignments a;
                                              cellbase_assignment_add(a, "a", "5");
                                              return a;
                                          }()},
                                          {}),
              0);
    EXPECT_EQ(db.getTimestamp("dst"), 1u);  // no trigger left to carry the change
    // dropTable leaves the list of the same name in place, and the lookup now reaches that list.
    db.dropTable("same");
    EXPECT_EQ(db.findUnit("same")->kind(), CB_UNIT_LIST);
    // A refused method returns false and leaves the previous one, D3S, in effect.
    EXPECT_FALSE(db.setPasswordMethod("DES"));
    EXPECT_FALSE(db.setPasswordMethod("D3S2"));
    EXPECT_EQ(db.getPasswordMethod(), "D3S");
    EXPECT_TRUE(db.setPasswordMethod("DE3"));
    EXPECT_EQ(db.getPasswordMethod(), "DE3");
}

TEST(CellbaseDatabase, FunctionRegistry) {
    CellbaseDatabase db;
    std::unique_ptr<cellbase_result> out;
    // Two registrations differ only in case; the unknown tag 77 does not stop the first one from
    // being listed below.
    db.createFunction("dup", &first, 0, Tags{{CB_TAG_FUNC_DESCRIPTION, std::string("d1")}, {77}});
    db.createFunction("DUP", &second, 0, Tags{{CB_TAG_FUNC_GROUP, std::string("g")}});
    db.createFunction("guarded", &first, 0x3);
    gCalled.clear();
    // "Dup" reaches the first registration, as gCalled shows.
    EXPECT_EQ(db.callFunction("Dup", 0, nullptr, nullptr, 0, out), 0);
    EXPECT_EQ(gCalled, std::vector<std::string>{"first"});
    // Against the function's mask 0x3, a caller holding only bit 0 is refused, while one holding
    // every bit is let through.
    EXPECT_EQ(db.callFunction("guarded", 0, nullptr, nullptr, 0x1, out), CB_ERR_FUNC_ACCESS);
    EXPECT_EQ(db.callFunction("guarded", 0, nullptr, nullptr, 0xFFFFFFFF, out), 0);
    // clearSearch is not in this registry, even for a caller holding every access bit.
    EXPECT_EQ(db.callFunction("clearSearch", 0, nullptr, nullptr, 0xFFFFFFFF, out), CB_ERR_FUNC_NOT_FOUND);
    // FUNCLIST lists the three registered functions in registration order, with name, description
    // and group columns; DUP has no description, so that cell holds empty text.
    ASSERT_EQ(db.callFunction("FUNCLIST", 0, nullptr, nullptr, 0, out), 0);
    ASSERT_EQ(out->rowCount(), 3u);
    EXPECT_EQ(out->rows()[0].cells[0].getText(), "dup");
    EXPECT_EQ(out->rows()[0].cells[1].getText(), "d1");
    EXPECT_EQ(out->rows()[1].cells[0].getText(), "DUP");
    EXPECT_EQ(out->rows()[1].cells[1].getText(), "");
    EXPECT_EQ(out->rows()[1].cells[2].getText(), "g");

    // The process-wide entry point needs a database.
    cellbase_set_database(nullptr);
    // With no process-wide database set, the entry point returns false.
    EXPECT_FALSE(cellbase_create_function("x", &first, 0));
    cellbase_set_database(&db);
    EXPECT_TRUE(cellbase_create_function("x", &first, 0));
    // Cleared so that the global does not keep pointing at db after db is destroyed.
    cellbase_set_database(nullptr);
}

TEST(CellbaseDatabase, TriggerLevelsOrderUnits) {
    // Tables are created as c, b, a, so the a, b, c order seen below cannot come from creation
    // order.
    CellbaseDatabase db;
    ASSERT_EQ(db.createTable("c", "d"), 0);
    ASSERT_EQ(db.createTable("b", "d"), 0);
    ASSERT_EQ(db.createTable("a", "d"), 0);
    // a feeds b, b feeds c: units come out in the order a, b, c.
    ASSERT_EQ(db.createTableVariable("b", "v", T::INT, Tags{{CB_TAG_TRIGGER, CellbaseTriggerSource{"a", "v", {}}}}), 0);
    ASSERT_EQ(db.createTableVariable("c", "v", T::INT, Tags{{CB_TAG_TRIGGER, CellbaseTriggerSource{"b", "v", {}}}}), 0);
    // A cycle (c feeds b) ends instead of raising levels for ever.
    ASSERT_EQ(db.createTableVariable("b", "w", T::INT, Tags{{CB_TAG_TRIGGER, CellbaseTriggerSource{"c", "v", {}}}}), 0);
    std::unique_ptr<cellbase_result> out;
    // Listing still ends despite the cycle, and the unit with no trigger source, a, comes first.
    ASSERT_EQ(db.showTableList(out), 0);
    ASSERT_EQ(out->rowCount(), 3u);
    EXPECT_EQ(out->rows()[0].cells[0].getText(), "a");
    // showListColumns also answers for a table: b has the two columns v and w.
    EXPECT_EQ(db.showListColumns("b", out), 0);
    EXPECT_EQ(out->rowCount(), 2u);
    EXPECT_EQ(db.showListColumns("nosuch", out), CB_ERR_TABLE_NOT_FOUND);
    // showListProviders answers only for lists, so table b counts as not found.
    EXPECT_EQ(db.showListProviders("b", out), CB_ERR_TABLE_NOT_FOUND);
}

}  // namespace
}  // namespace vantrel::cellbase
