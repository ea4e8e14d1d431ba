/*
 * Tests CellbaseSqlHandler by running query texts through execute and checking the returned code,
 * the statement kind and the result set. The fixture registers recording functions on a fresh
 * CellbaseDatabase and builds a keyed list "users" and a one-row table "t". Most tests walk a
 * table of cases and run each one through the fixture's run helper. The callback recordArgs
 * reports through the globals gArgs and gCalls, which SetUp and the case loops reset. Later tests
 * use their own databases to check quoting round trips, the static tokenizer helpers, several
 * threads sharing one database, and random texts built from language pieces.
 */
#include "cellbase/sql_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cellbase/error_code.h"
#include "cellbase/rpc_codec.h"

namespace vantrel::cellbase {
namespace {

using T = CellbaseValueType;

// Records the arguments of every call of the registered functions.
std::vector<std::string> gArgs;
// Counts callback invocations so a case can assert that a refused query never reached the
// function.
int gCalls = 0;

// Copies argv into gArgs and answers a one-row, one-column INT result holding argc. For example,
// "select f(a, b)" leaves gArgs = {"a","b"} and the cell 2. Because it writes globals, the
// threaded tests use recordArgsLocked instead.
int recordArgs(std::unique_ptr<cellbase_result>& out, int argc, const char* const* argv, CellbaseSession*) {
    ++gCalls;
    gArgs.assign(argv, argv + argc);
    out = std::make_unique<cellbase_result>(3);
    out->addColumn("resultInt", T::INT, 0);
    out->addRow();
    out->putInt(static_cast<uint32_t>(argc));
    return CB_ERR_OK;
}

// Safe to call from many threads at once.
int recordArgsLocked(std::unique_ptr<cellbase_result>& out, int argc, const char* const*, CellbaseSession*) {
    // Builds the same one-cell argc result as recordArgs but touches no global.
    out = std::make_unique<cellbase_result>(3);
    out->addColumn("resultInt", T::INT, 0);
    out->addRow();
    out->putInt(static_cast<uint32_t>(argc));
    return CB_ERR_OK;
}

// Fills `out` and then reports CB_ERR_CALLBACK. RightsAndFailingCallbacks expects `result` to be
// empty afterwards, so execute must drop what a failing function produced.
int failWithResult(std::unique_ptr<cellbase_result>& out, int, const char* const*, CellbaseSession*) {
    out = std::make_unique<cellbase_result>(3);
    out->addColumn("x", T::INT, 0);
    return CB_ERR_CALLBACK;
}

class SqlHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        gArgs.clear();
        gCalls = 0;
        db.createFunction("getStatus", &recordArgs, 0);
        db.createFunction("connect", &recordArgs, 0);
        db.createFunction("detectRemoteCertificate", &recordArgs, 0);
        db.createFunction("f", &recordArgs, 0);
        // Registers a function that needs at least two arguments; "select needsTwo(a)" must be
        // refused before the callback runs.
        db.createFunction("needsTwo", &recordArgs, 0, tags({{CB_TAG_FUNC_MIN_ARGS, int64_t{2}}}));
        // Rights mask 0x3: the handler created with 0x1 is refused, and the fixture's all-bits
        // handler is let through.
        db.createFunction("admin", &recordArgs, 0x3);
        db.createFunction("fails", &failWithResult, 0);
        // "users" gets a string key "name", an INT "n" and an IDLIST "tags". The key makes a
        // second insert with the same name answer CB_ERR_DUPLICATE_KEY.
        ASSERT_EQ(db.createList("users", "main", 0), 0);
        ASSERT_EQ(db.createListVariable("users", "name", T::STRING, 0, 0, tags({{CB_TAG_FLAG_KEY}})), 0);
        ASSERT_EQ(db.createListVariable("users", "n", T::INT, 0, 0), 0);
        ASSERT_EQ(db.createListVariable("users", "tags", T::IDLIST, 0, 0), 0);
        ASSERT_EQ(db.createTable("t", "main"), 0);
        // Gives the table's only variable the value "7", which "select * from t" reads back before
        // any update.
        ASSERT_EQ(db.createTableVariable("t", "a", T::INT, tags({{CB_TAG_VALUE, std::string("7")}})), 0);
    }
    static std::vector<CellbaseTag> tags(std::vector<CellbaseTag> t) { return t; }

    // Clears `kind` before each run so a case can tell whether execute set it. `result` is not
    // cleared here; the failure checks rely on execute emptying it.
    int run(std::string_view q) {
        kind = 0;
        return handler.execute(q, kind, result);
    }
    // Renders column c of every result row as text, using that column's declared type.
    std::vector<std::string> column(std::size_t c) const {
        std::vector<std::string> out;
        for (const auto& row : result->rows())
            out.push_back(cellbase_value_text(result->columns()[c].type, row.cells[c]));
        return out;
    }

    CellbaseDatabase db;
    // No session and every rights bit set, so only the function's or unit's own checks can refuse
    // a query.
    CellbaseSqlHandler handler{db, nullptr, 0xFFFFFFFF};
    char kind = 0;
    std::unique_ptr<cellbase_result> result;
};

// Each successful case must call the function once, with these unquoted and unescaped arguments.
// Each failing case must not call it at all.
TEST_F(SqlHandlerTest, FunctionCalls) {
    struct Case {
        const char* query;
        int code;
        std::vector<std::string> args;
    };
    const Case kCases[] = {
        {"select getStatus()", 0, {}},
        {"SELECT GETSTATUS ( )", 0, {}},
        {"select connect('srv', 4090, 'user', 'p w', 0)", 0, {"srv", "4090", "user", "p w", "0"}},
        {"select detectRemoteCertificate(vpn.example.org, 4090)", 0, {"vpn.example.org", "4090"}},
        {"select f('a\\tb', 'a\\,b')", 0, {"a\tb", "a,b"}},
        {"select f(\"it's\", 'say \"hi\"')", 0, {"it's", "say \"hi\""}},
        {"select f('(', ')')", 0, {"(", ")"}},
        {"select f('from', where)", 0, {"from", "where"}},
        {"select f(a", CB_ERR_SQL_PARSE, {}},
        {"select f(')'", CB_ERR_SQL_PARSE, {}},
        {"select f(a))", CB_ERR_SQL_PARSE, {}},
        {"select f", CB_ERR_SQL_PARSE, {}},
        {"select f('a)", CB_ERR_SQL_PARSE, {}},
        {"select f(\"a)", CB_ERR_SQL_PARSE, {}},
        {"select nothere()", CB_ERR_FUNC_NOT_FOUND, {}},
        {"select needsTwo(a)", CB_ERR_FUNC_PARAMS, {}},
        {"select needsTwo(a, b)", 0, {"a", "b"}},
        {"", CB_ERR_SQL_PARSE, {}},
        {" \t\r\n,, ", CB_ERR_SQL_PARSE, {}},
        {"drop table users", CB_ERR_SQL_PARSE, {}},
        {"getStatus()", CB_ERR_SQL_PARSE, {}},
    };
    // For example, "select connect('srv', 4090, 'user', 'p w', 0)" gives five arguments with the
    // quotes stripped, and the answer cell 5.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.query);
        gArgs.clear();
        gCalls = 0;
        EXPECT_EQ(run(c.query), c.code);
        // Non-parse failures such as "select needsTwo(a)" also expect zero calls: the argument
        // check happens before the callback.
        EXPECT_EQ(gCalls, c.code == 0 ? 1 : 0);
        if (c.code == 0) {
            EXPECT_EQ(gArgs, c.args);
            EXPECT_EQ(kind, 's');
            ASSERT_TRUE(result);
            // The callback writes argc into the only cell, so the cell must match the expected
            // argument count.
            EXPECT_EQ(result->rows()[0].cells[0].u32(), c.args.size());
        } else {
            EXPECT_FALSE(result);
        }
        // Only parse errors are checked for kind 0. CB_ERR_FUNC_NOT_FOUND and similar codes come
        // after parsing.
        if (c.code == CB_ERR_SQL_PARSE) {
            EXPECT_EQ(kind, 0);
        }
    }
}

// Whatever follows a call's closing bracket refuses the query: a check
// that only looks at the call must not let more through unseen. Separators
// (blank, tab, line ends) are no text; the language knows no semicolon.
TEST_F(SqlHandlerTest, NothingMayFollowACall) {
    struct Case {
        const char* query;
        int code;
    };
    // Separators may trail the call, and "f((a))" is accepted. Any other token after the closing
    // bracket, a semicolon included, fails to parse.
    const Case kCases[] = {
        {"select getStatus() or 1=1", CB_ERR_SQL_PARSE},
        {"select getStatus() x", CB_ERR_SQL_PARSE},
        {"select getStatus() getStatus()", CB_ERR_SQL_PARSE},
        {"select f(a) f(b)", CB_ERR_SQL_PARSE},
        {"select f(a)(b)", CB_ERR_SQL_PARSE},
        {"select getStatus() 'x'", CB_ERR_SQL_PARSE},
        {"select getStatus()=", CB_ERR_SQL_PARSE},
        {"select getStatus();", CB_ERR_SQL_PARSE},
        {"select getStatus() ;", CB_ERR_SQL_PARSE},
        {"select getStatus() ", 0},
        {"select getStatus()\t\r\n", 0},
        {"select getStatus()  \n\n", 0},
        {"select f((a))", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.query);
        gCalls = 0;
        EXPECT_EQ(run(c.query), c.code);
        // A refused text must not invoke the callback, even though its leading call would be valid
        // alone.
        EXPECT_EQ(gCalls, c.code == 0 ? 1 : 0);
        if (c.code != 0) {
            EXPECT_EQ(kind, 0);
            EXPECT_FALSE(result);
        }
    }
}

TEST_F(SqlHandlerTest, RightsAndFailingCallbacks) {
    CellbaseSqlHandler limited(db, nullptr, 0x1);
    // The handler with mask 0x1 is refused the function registered with 0x3, while the fixture's
    // all-bits handler may call it.
    EXPECT_EQ(limited.execute("select admin()", kind, result), CB_ERR_FUNC_ACCESS);
    EXPECT_EQ(run("select admin()"), 0);
    // Order of checks: name, then argument count, then rights.
    db.createFunction("strict", &recordArgs, 0x4, tags({{CB_TAG_FUNC_MIN_ARGS, int64_t{1}}}));
    EXPECT_EQ(limited.execute("select strict()", kind, result), CB_ERR_FUNC_PARAMS);
    EXPECT_EQ(limited.execute("select strict(1)", kind, result), CB_ERR_FUNC_ACCESS);
    // The callback set `out` before failing, yet the handler must return no result.
    EXPECT_EQ(run("select fails()"), CB_ERR_CALLBACK);
    EXPECT_FALSE(result);
    // The function list: any case, any arguments, any rights.
    CellbaseSqlHandler none(db, nullptr, 0);
    // Mixed case and extra arguments still list the functions, even for a handler with rights 0.
    ASSERT_EQ(none.execute("select fUNClIST(1, 2)", kind, result), 0);
    EXPECT_EQ(result->flags(), 5u);
    ASSERT_EQ(result->columns().size(), 3u);
    EXPECT_EQ(result->columns()[0].name, "Name");
    EXPECT_EQ(result->columns()[1].name, "Description");
    EXPECT_EQ(result->columns()[2].name, "Group");
    // Eight rows: the seven functions registered in SetUp plus "strict" added at the start of this
    // test.
    EXPECT_EQ(result->rowCount(), 8u);
}

// Three rows are inserted first. The cases then read them in insertion order, alice, Bob, carol,
// unless an "order by" applies.
TEST_F(SqlHandlerTest, StatementTable) {
    ASSERT_EQ(run("insert into users set name = alice, n = 1, tags = {x y}"), 0);
    EXPECT_EQ(kind, 'i');
    ASSERT_EQ(run("insert users set name = 'Bob', n = 2"), 0);
    ASSERT_EQ(run("insert users set name = carol, n = 3"), 0);
    struct Case {
        const char* query;
        int code;
        char kind;
        std::vector<std::string> names;  // "name" column of the result, when it has one
    };
    // The expectations show several rules. Name comparison ignores case. A later condition on the
    // same column replaces an earlier one, so "n = 1 and n = 3" gives carol. An IDLIST equals any
    // member it holds. Negative limits and offsets are ignored. A non-numeric limit yields no
    // rows. "or" and "<" parse but are refused with the statement's kind set.
    const Case kCases[] = {
        {"select * from users", 0, 's', {"alice", "Bob", "carol"}},
        {"select name from users where n = 2", 0, 's', {"Bob"}},
        {"select name from users where name = 'BOB'", 0, 's', {"Bob"}},
        {"select name from users where name LIKE '*o*'", 0, 's', {"Bob", "carol"}},
        {"select name from users where n != 2", 0, 's', {"alice", "carol"}},
        {"select name from users where n = 1 and n = 3", 0, 's', {"carol"}},
        {"select name from users where n = 1 and n != 1", 0, 's', {"Bob", "carol"}},
        {"select name from users where name = alice and n = 1", 0, 's', {"alice"}},
        {"select name from users where name = alice or n = 2", CB_ERR_SQL_ILLEGAL, 's', {}},
        {"select name from users where tags = y", 0, 's', {"alice"}},
        {"select name from users where nosuch = 1", 0, 's', {}},
        {"select name from users order by name desc", 0, 's', {"carol", "Bob", "alice"}},
        {"select name from users order by n desc limit 1 offset 1", 0, 's', {"Bob"}},
        {"select name from users limit 2", 0, 's', {"alice", "Bob"}},
        {"select name from users limit 0", 0, 's', {}},
        {"select name from users limit -5 offset -3", 0, 's', {"alice", "Bob", "carol"}},
        {"select name from users offset 2", 0, 's', {"carol"}},
        {"select name from users limit x", 0, 's', {}},
        {"select * from users where a < 1", CB_ERR_SQL_ILLEGAL, 's', {}},
        {"select * from users order by a order by b", CB_ERR_SQL_PARSE, 0, {}},
        {"select * from users limit", CB_ERR_SQL_PARSE, 0, {}},
        {"select * from users where", CB_ERR_SQL_PARSE, 0, {}},
        {"select * from users where n = 1 and", CB_ERR_SQL_PARSE, 0, {}},
        {"select * from users bogus", CB_ERR_SQL_PARSE, 0, {}},
        {"select * from", CB_ERR_SQL_PARSE, 0, {}},
        {"select from users", CB_ERR_SQL_ILLEGAL, 's', {}},
        {"select * from nosuch", CB_ERR_TABLE_NOT_FOUND, 's', {}},
        {"select @ from users where a = 1", CB_ERR_SQL_ILLEGAL, 's', {}},
        {"select n from @", CB_ERR_SQL_ILLEGAL, 's', {}},
        {"delete a from users", CB_ERR_SQL_ILLEGAL, 'd', {}},
        {"insert into users where a = 1", CB_ERR_SQL_ILLEGAL, 'i', {}},
        {"insert users controls x = 1", CB_ERR_SQL_ILLEGAL, 'i', {}},
        {"insert users", CB_ERR_SQL_PARSE, 0, {}},
        {"insert users set name", CB_ERR_SQL_PARSE, 0, {}},
        {"insert users set name alice", CB_ERR_SQL_PARSE, 0, {}},
        {"insert users set tags = {a b", CB_ERR_SQL_PARSE, 0, {}},
        {"insert users set name = alice", CB_ERR_DUPLICATE_KEY, 'i', {}},
        {"insert users set name = ALICE", CB_ERR_DUPLICATE_KEY, 'i', {}},
        {"update nosuch set a = 1", CB_ERR_TABLE_NOT_FOUND, 'u', {}},
        {"update users set", CB_ERR_SQL_PARSE, 0, {}},
        {"update users set n = 1 where", CB_ERR_SQL_PARSE, 0, {}},
        {"update users set n = 1 controls a", CB_ERR_SQL_PARSE, 0, {}},
        {"update t set a = 1 where a = 1", CB_ERR_SQL_ILLEGAL, 'u', {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(run(c.query), c.code);
        // Parse failures must leave kind 0. Refused forms and unit errors carry the kind letter
        // the parse already set.
        EXPECT_EQ(kind, c.kind);
        if (c.code != 0) {
            EXPECT_FALSE(result);
            continue;
        }
        ASSERT_TRUE(result);
        // Unit selects are expected to carry exactly the CB_RESULT_ROW_EXTRAS flag.
        EXPECT_EQ(result->flags(), CB_RESULT_ROW_EXTRAS);
        EXPECT_EQ(column(0), c.names);
    }
    // Failed statements changed nothing.
    ASSERT_EQ(run("select count() from users"), 0);
    EXPECT_EQ(column(0), std::vector<std::string>{"3"});
}

// Exercises count() and count64() with conditions, the "@" and "#" meta selects, and the
// table-only rules. Both a and b get n = 5, so the first count must be 2.
TEST_F(SqlHandlerTest, CountsMetaAndTables) {
    ASSERT_EQ(run("insert users set name = a, n = 5"), 0);
    ASSERT_EQ(run("insert users set name = b, n = 5"), 0);
    ASSERT_EQ(run("select count() from users where n = 5"), 0);
    EXPECT_EQ(result->flags(), 2u);
    EXPECT_EQ(result->columns()[0].name, "Count");
    EXPECT_EQ(result->columns()[0].type, T::INT);
    EXPECT_EQ(column(0), std::vector<std::string>{"2"});
    // count64 answers an INT64 column instead of INT; only row b matches.
    ASSERT_EQ(run("select count64() from users where name = b"), 0);
    EXPECT_EQ(result->columns()[0].type, T::INT64);
    EXPECT_EQ(column(0), std::vector<std::string>{"1"});
    EXPECT_EQ(run("select count() from nosuch"), CB_ERR_TABLE_NOT_FOUND);

    // "*" from "@" lists the units in creation order; "@" from a list lists its variables in
    // creation order.
    ASSERT_EQ(run("select * from @"), 0);
    EXPECT_EQ(column(0), (std::vector<std::string>{"users", "t"}));
    ASSERT_EQ(run("select @ from users"), 0);
    EXPECT_EQ(column(0), (std::vector<std::string>{"name", "n", "tags"}));
    ASSERT_EQ(run("select # from users"), 0);
    EXPECT_EQ(result->rowCount(), 0u);
    // "t" is a table, and "#" on it answers CB_ERR_TABLE_NOT_FOUND, while the list "users" gives
    // an empty result.
    EXPECT_EQ(run("select # from t"), CB_ERR_TABLE_NOT_FOUND);

    ASSERT_EQ(run("select * from t"), 0);
    EXPECT_EQ(result->flags(), 2u);
    EXPECT_EQ(column(0), std::vector<std::string>{"7"});
    ASSERT_EQ(run("update t set a = 9"), 0);
    // A table has one row, so offset 1 skips it and leaves zero rows.
    ASSERT_EQ(run("select a from t offset 1"), 0);
    EXPECT_EQ(result->rowCount(), 0u);
    ASSERT_EQ(run("select a from t"), 0);
    EXPECT_EQ(column(0), std::vector<std::string>{"9"});
    // Tables accept no where clause, no insert and no delete; each answers CB_ERR_SQL_ILLEGAL.
    EXPECT_EQ(run("select * from t where a = 1"), CB_ERR_SQL_ILLEGAL);
    EXPECT_EQ(run("insert t set a = 1"), CB_ERR_SQL_ILLEGAL);
    EXPECT_EQ(run("delete from t"), CB_ERR_SQL_ILLEGAL);
}

// On an IDLIST, "+=" appends, "-=" removes and "=" replaces. A bare value works where braces hold
// a list.
TEST_F(SqlHandlerTest, UpdateListOperatorsAndDelete) {
    ASSERT_EQ(run("insert users set name = a, tags = {x y}"), 0);
    ASSERT_EQ(run("update users set tags += {z} where name = a"), 0);
    EXPECT_EQ(kind, 'u');
    ASSERT_EQ(run("select tags from users"), 0);
    EXPECT_EQ(column(0), std::vector<std::string>{"x,y,z"});
    // Removing "X" drops the stored "x", so IDLIST items compare without case: x,y,z becomes y,z.
    ASSERT_EQ(run("update users set tags -= {X} where name = a"), 0);
    ASSERT_EQ(run("select tags from users"), 0);
    EXPECT_EQ(column(0), std::vector<std::string>{"y,z"});
    ASSERT_EQ(run("update users set tags = {q}"), 0);
    ASSERT_EQ(run("select tags from users"), 0);
    EXPECT_EQ(column(0), std::vector<std::string>{"q"});
    ASSERT_EQ(run("update users set tags += w"), 0);
    ASSERT_EQ(run("select tags from users"), 0);
    EXPECT_EQ(column(0), std::vector<std::string>{"q,w"});
    // No row is named b, yet the delete succeeds. The next delete matches "a" through "A".
    ASSERT_EQ(run("delete from users where name = b"), 0);
    ASSERT_EQ(run("delete from users where name = A"), 0);
    EXPECT_EQ(kind, 'd');
    ASSERT_EQ(run("select count() from users"), 0);
    EXPECT_EQ(column(0), std::vector<std::string>{"0"});
}

TEST_F(SqlHandlerTest, UnitRights) {
    // The list's rights pair lets the 0x1 handler read and count but not write. The 0x2 handler
    // can write but not read.
    ASSERT_EQ(db.createList("secret", "main", 0, tags({{CB_TAG_RIGHTS, CellbaseRights{0x1, 0x2}}})), 0);
    ASSERT_EQ(db.createListVariable("secret", "v", T::STRING, 0, 0), 0);
    CellbaseSqlHandler reader(db, nullptr, 0x1);
    std::unique_ptr<cellbase_result> r;
    EXPECT_EQ(reader.execute("select * from secret", kind, r), 0);
    EXPECT_EQ(reader.execute("select count() from secret", kind, r), 0);
    EXPECT_EQ(reader.execute("insert secret set v = 1", kind, r), CB_ERR_ACCESS_DENIED);
    EXPECT_EQ(reader.execute("update secret set v = 1", kind, r), CB_ERR_ACCESS_DENIED);
    EXPECT_EQ(reader.execute("delete from secret", kind, r), CB_ERR_ACCESS_DENIED);
    CellbaseSqlHandler writer(db, nullptr, 0x2);
    EXPECT_EQ(writer.execute("select * from secret", kind, r), CB_ERR_ACCESS_DENIED);
    EXPECT_EQ(writer.execute("select count() from secret", kind, r), CB_ERR_ACCESS_DENIED);
    EXPECT_EQ(writer.execute("insert secret set v = 1", kind, r), 0);
}

TEST_F(SqlHandlerTest, TokenLimits) {
    // "update users set tags = {" + n items + "}" gives 7 + n tokens.
    auto update = [](std::size_t items, const char* item) {
        std::string q = "update users set tags = {";
        for (std::size_t i = 0; i < items; ++i) q += item;
        return q + "}";
    };
    // 868 items plus the 7 fixed tokens make 875, which is kMaxTokens. One more item makes 876 and
    // fails to parse.
    EXPECT_EQ(run(update(868, "a ")), 0);                 // 875 tokens
    EXPECT_EQ(run(update(869, "a ")), CB_ERR_SQL_PARSE);  // 876 tokens
    // Delimiter tokens count too.
    EXPECT_EQ(run(update(868, "(")), 0);
    EXPECT_EQ(run(update(869, "=")), CB_ERR_SQL_PARSE);
    // A call's name, brackets and arguments are columns: 255 at most.
    auto call = [](std::size_t args) {
        std::string q = "select f(";
        for (std::size_t i = 0; i < args; ++i) q += "a ";
        return q + ")";
    };
    EXPECT_EQ(run(call(252)), 0);
    EXPECT_EQ(gArgs.size(), 252u);
    EXPECT_EQ(run(call(253)), CB_ERR_SQL_PARSE);
    // 256 columns before "from" are too many; 255 are not.
    auto columns = [](std::size_t n) {
        std::string q = "select";
        for (std::size_t i = 0; i < n; ++i) q += " c";
        return q + " from users";
    };
    // The columns "c" do not exist, yet 255 of them parse and run; only the count limit is tested.
    EXPECT_EQ(run(columns(255)), 0);
    EXPECT_EQ(run(columns(256)), CB_ERR_SQL_PARSE);
    // 16 conditions, 16 controls at most.
    auto conditions = [](std::size_t n) {
        std::string q = "select * from users where";
        for (std::size_t i = 0; i < n; ++i) q += (i ? " and c" : " c") + std::to_string(i) + " = 1";
        return q;
    };
    // Sixteen conditions joined by "and" reach kMaxConditions; the seventeenth fails to parse.
    EXPECT_EQ(run(conditions(16)), 0);
    EXPECT_EQ(run(conditions(17)), CB_ERR_SQL_PARSE);
    auto controls = [](std::size_t n) {
        std::string q = "select * from users controls";
        for (std::size_t i = 0; i < n; ++i) q += " o" + std::to_string(i) + " = 1";
        return q;
    };
    // Sixteen "name = value" pairs after "controls" reach kMaxControls; a seventeenth fails to
    // parse.
    EXPECT_EQ(run(controls(16)), 0);
    EXPECT_EQ(run(controls(17)), CB_ERR_SQL_PARSE);
    // A text ends at its first NUL.
    EXPECT_EQ(run(std::string_view("select getStatus()\0garbage", 26)), 0);
}

// Each text, quoted by cellbase_quote_text, must survive as a function argument, an inserted
// value, a where value and a delete key, arriving back unchanged.
TEST(SqlEscaping, QuotedTextParsesBackToItself) {
    CellbaseDatabase db;
    db.createFunction("echo", &recordArgs, 0);
    db.createList("l", "d", 0);
    db.createListVariable("l", "v", T::STRING, 0, 0);
    const std::string kTexts[] = {
        "plain",
        "",
        "say \"hi\" it's",
        "back\\slash\\",
        "a)b,c(d",
        "from where set controls",
        "a = b += c -= d != e",
        "{braces} {",
        "line1\r\nline2\ttab",
        "\\n is not a newline",
        "Grüße, 日本語, ☃",
        "'",
        "\"",
        "\\",
        "*",
        "bell\x07 esc\x1B[0m del\x7F",
    };
    CellbaseSqlHandler h(db, nullptr, 0xFFFFFFFF);
    char kind;
    std::unique_ptr<cellbase_result> r;
    for (const std::string& text : kTexts) {
        SCOPED_TRACE(text);
        const std::string q = cellbase_quote_text(text);
        // The quoted text is passed twice, so a comma or bracket inside it must not split or end
        // the argument list.
        ASSERT_EQ(h.execute("select echo(" + q + ", " + q + ")", kind, r), 0);
        EXPECT_EQ(gArgs, (std::vector<std::string>{text, text}));
        ASSERT_EQ(h.execute("insert l set v = " + q, kind, r), 0);
        // Exactly one row must match. The delete then removes it, so every text starts from an
        // empty list, which the count of 0 confirms.
        ASSERT_EQ(h.execute("select v from l where v = " + q, kind, r), 0);
        ASSERT_EQ(r->rowCount(), 1u);
        EXPECT_EQ(r->rows()[0].cells[0].getText(), text);
        ASSERT_EQ(h.execute("delete from l where v = " + q, kind, r), 0);
        ASSERT_EQ(h.execute("select count() from l", kind, r), 0);
        EXPECT_EQ(r->rows()[0].cells[0].u32(), 0u);
    }
}

TEST(SqlTokenizer, Tokens) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    // Delimiters split without blanks. Commas, tabs and line ends separate tokens. A quote inside
    // a word keeps its blanks in that token. A backslash keeps the next character, including a
    // blank, in the token.
    const Case kCases[] = {
        {"a=b", {"a", "=", "b"}},
        {"a+=b-=c!=d", {"a", "+=", "b", "-=", "c", "!=", "d"}},
        {"x,y\tz\r\nw", {"x", "y", "z", "w"}},
        {"f('p w',\"q\")", {"f", "(", "'p w'", "\"q\"", ")"}},
        {"ab'c d'e f", {"ab'c d'e", "f"}},
        {"'a\"b' \"c'd\"", {"'a\"b'", "\"c'd\""}},
        {"a\\ b \\'c", {"a\\ b", "\\'c"}},
        {"{x y}", {"{", "x", "y", "}"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        std::vector<CellbaseSqlHandler::Token> tokens;
        ASSERT_TRUE(CellbaseSqlHandler::tokenize(c.text, tokens));
        std::vector<std::string> texts;
        for (const auto& t : tokens) texts.push_back(t.text);
        EXPECT_EQ(texts, c.tokens);
    }
    std::vector<CellbaseSqlHandler::Token> tokens;
    // An unclosed quote fails, and so does a closing quote of the other kind. Separators alone
    // yield no token and fail.
    EXPECT_FALSE(CellbaseSqlHandler::tokenize("a 'b", tokens));
    EXPECT_FALSE(CellbaseSqlHandler::tokenize("a \"b'", tokens));
    EXPECT_FALSE(CellbaseSqlHandler::tokenize("   ", tokens));
    EXPECT_EQ(CellbaseSqlHandler::stripQuotes("'abc'"), "abc");
    EXPECT_EQ(CellbaseSqlHandler::stripQuotes("\"abc\""), "abc");
    EXPECT_EQ(CellbaseSqlHandler::stripQuotes("''"), "");
    // "\t", "\n" and "\r" become control characters, "\," a comma, and "\\" one backslash.
    EXPECT_EQ(CellbaseSqlHandler::unescape("a\\tb\\nc\\rd\\,e\\\\"), "a\tb\nc\rd,e\\");
    // Control characters by hand as the client's quoting writes them; an
    // \x without two hex digits stays the plain letter.
    EXPECT_EQ(CellbaseSqlHandler::unescape(R"(a\x01b\x7Fc\x00d\x1b)"), std::string("a\x01"
                                                                                   "b\x7F"
                                                                                   "c\0d\x1B",
                                                                                   8));
    // Neither "\xZZ" nor "\x4" has two hex digits, so each drops its backslash and keeps the
    // letter.
    EXPECT_EQ(CellbaseSqlHandler::unescape(R"(\xZZ\x4)"), "xZZx4");
}

}  // namespace
}  // namespace vantrel::cellbase

namespace vantrel::cellbase {
namespace {

// Four handlers, one per thread, share one database. Each thread inserts 100 distinct keys, checks
// the duplicate error, reads each row back, calls a function, and deletes the odd-numbered keys.
TEST(SqlConcurrency, SessionsShareOneDatabase) {
    CellbaseDatabase db;
    ASSERT_EQ(db.createList("l", "d", 0), 0);
    ASSERT_EQ(
        db.createListVariable("l", "k", CellbaseValueType::STRING, 0, 0, std::vector<CellbaseTag>{{CB_TAG_FLAG_KEY}}),
        0);
    ASSERT_EQ(db.createListVariable("l", "n", CellbaseValueType::INT, 0, 0,
                                    std::vector<CellbaseTag>{{CB_TAG_FLAG_AUTO_NUMBER}}),
              0);
    db.createFunction("echo", &recordArgsLocked, 0);
    constexpr int kThreads = 4, kRows = 100;
    std::atomic<int> failures{0};
    {
        // The jthreads join when this block ends, so the checks below see every thread's work.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                CellbaseSqlHandler h(db, nullptr, 0xFFFFFFFF);
                char kind;
                std::unique_ptr<cellbase_result> r;
                for (int i = 0; i < kRows; ++i) {
                    const std::string key = std::to_string(t) + "-" + std::to_string(i);
                    if (h.execute("insert l set k = " + key, kind, r) != 0) ++failures;
                    // Inserting the same key again right away must answer CB_ERR_DUPLICATE_KEY in
                    // every thread.
                    if (h.execute("insert l set k = " + key, kind, r) != CB_ERR_DUPLICATE_KEY) ++failures;
                    if (h.execute("select * from l where k = " + key, kind, r) != 0 || r->rowCount() != 1) ++failures;
                    if (h.execute("select echo(" + key + ")", kind, r) != 0) ++failures;
                    if (i % 2 && h.execute("delete from l where k = " + key, kind, r) != 0) ++failures;
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    // Half of each thread's keys are deleted, so 4 * 100 / 2 = 200 rows must remain.
    EXPECT_EQ(db.findList("l")->rowCount(), static_cast<uint64_t>(kThreads * kRows / 2));
    // Auto-numbers stayed unique across threads.
    cellbase_result r(4);
    // Searches the list directly and gathers column 1, the auto-numbered "n". A set smaller than
    // the row count would reveal a repeated number.
    ASSERT_EQ(db.findList("l")->search(r, nullptr, nullptr, {}, kNoLimit, 0, nullptr), 0);
    std::set<uint32_t> numbers;
    for (const auto& row : r.rows()) numbers.insert(row.cells[1].u32());
    EXPECT_EQ(numbers.size(), r.rowCount());
}

}  // namespace
}  // namespace vantrel::cellbase

namespace vantrel::cellbase {
namespace {

// Random texts made of the language's own pieces: every one answers a code and
// none crashes or leaves a result behind on failure.
TEST(SqlBadInput, RandomTextsAnswerCodes) {
    CellbaseDatabase db;
    ASSERT_EQ(db.createList("l", "d", 0), 0);
    // Builds a string key "k" plus an IDLIST "t" on the list, and a one-variable table, so the
    // pieces below name real units.
    ASSERT_EQ(db.createListVariable("l", "k", CellbaseValueType::STRING, 0, 4, std::vector<CellbaseTag>{{60}, {66}}),
              0);
    ASSERT_EQ(db.createListVariable("l", "t", CellbaseValueType::IDLIST, 0, 0), 0);
    ASSERT_EQ(db.createTable("t", "d"), 0);
    ASSERT_EQ(db.createTableVariable("t", "k", CellbaseValueType::INT), 0);
    db.createFunction("f", &recordArgsLocked, 0);
    const char* kPieces[] = {"select", "insert",  "update",   "delete",   "from",    "into", "set",   "where",
                             "and",    "or",      "controls", "order",    "by",      "desc", "limit", "offset",
                             "count",  "count64", "l",        "t",        "k",       "f",    "@",     "#",
                             "*",      "=",       "+=",       "-=",       "!=",      "LIKE", "(",     ")",
                             "{",      "}",       ",",        "'",        "\"",      "\\",   "'x y'", "1",
                             "-1",     "\r\n",    "\t",       "FuncList", "\xC3\xA9"};
    // The fixed seed makes the same 20000 texts on every run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    CellbaseSqlHandler h(db, nullptr, 0xFFFFFFFF);
    for (int i = 0; i < 20000; ++i) {
        std::string q;
        // Zero to eleven pieces are drawn, so empty texts occur. The optional blank lets pieces
        // run together, as in "select=" or "'x y'(".
        const int n = static_cast<int>(rng() % 12);
        for (int k = 0; k < n; ++k) {
            q += kPieces[rng() % std::size(kPieces)];
            if (rng() % 2) q += ' ';
        }
        // The kind starts as 'x', so a parse error is seen to overwrite it with 0.
        char kind = 'x';
        std::unique_ptr<cellbase_result> r;
        const int code = h.execute(q, kind, r);
        SCOPED_TRACE(q);
        // Every returned code must have a known error text.
        EXPECT_STRNE(cellbase_error_text(code), "UNKNOWN");
        if (code != 0) {
            EXPECT_FALSE(r);
        }
        if (code == CB_ERR_SQL_PARSE) {
            EXPECT_EQ(kind, 0);
        }
    }
}

}  // namespace
}  // namespace vantrel::cellbase
