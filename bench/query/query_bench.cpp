// The embedded database's query paths: parse and dispatch of a registered
// function call (what every control command of the service costs), list
// search with sort and limit over 1,000 and 100,000 rows, and bulk insert of
// keyed rows (key checks are indexed, so the time per row stays flat), beside
// SQLite's in-memory database when its headers are installed.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#if VANTREL_BENCH_SQLITE
#include <sqlite3.h>
#endif

#include "cellbase/database.h"
#include "cellbase/sql_handler.h"

namespace {

using vantrel::cellbase::cellbase_result;
using vantrel::cellbase::CellbaseAssignments;
using vantrel::cellbase::CellbaseDatabase;
using vantrel::cellbase::CellbaseSession;
using vantrel::cellbase::CellbaseSqlHandler;
using vantrel::cellbase::CellbaseTag;
using vantrel::cellbase::CellbaseValueType;

int getStatus(std::unique_ptr<cellbase_result>& out, int, const char* const*, CellbaseSession*) {
    out = std::make_unique<cellbase_result>(3);
    out->addColumn("resultInt", CellbaseValueType::INT, 0);
    out->addColumn("resultString", CellbaseValueType::STRING, 0);
    out->addRow();
    out->putInt(10);
    out->putText("connected");
    return 0;
}

void registerCommands(CellbaseDatabase& db) {
    // The service registers eleven commands; the call below finds the last.
    for (const char* name : {"notifyVCC", "reloadConfig", "getServerCertificate", "acceptCertificate", "disconnect",
                             "getDetectedRemoteCertificate", "getVersion", "keepalive", "detectRemoteCertificate",
                             "getStatus", "connect"}) {
        db.createFunction(name, &getStatus, 0);
    }
}

void BM_FunctionCall(benchmark::State& state) {
    CellbaseDatabase db;
    registerCommands(db);
    CellbaseSqlHandler handler(db, nullptr, 0xFFFFFFFF);
    const std::string query = "select connect(\"vpn.example.org\", 4090, \"user\", \"p\\\"w\", 0)";
    for (auto _ : state) {
        char kind = 0;
        std::unique_ptr<cellbase_result> result;
        benchmark::DoNotOptimize(handler.execute(query, kind, result));
    }
}
BENCHMARK(BM_FunctionCall);

// A list "users" of (name STRING key, n INT, tags IDLIST) with `rows` rows.
void fill(CellbaseDatabase& db, int64_t rows) {
    db.createList("users", "d", 0);
    db.createListVariable("users", "name", CellbaseValueType::STRING, 0, 0, std::vector<CellbaseTag>{{60}});
    db.createListVariable("users", "n", CellbaseValueType::INT, 0, 0);
    db.createListVariable("users", "tags", CellbaseValueType::IDLIST, 0, 0);
    auto* list = db.findList("users");
    for (int64_t i = 0; i < rows; ++i) {
        CellbaseAssignments a;
        vantrel::cellbase::cellbase_assignment_add(a, "name", "user" + std::to_string(i));
        vantrel::cellbase::cellbase_assignment_add(a, "n", std::to_string((i * 7919) % 1000));
        list->add(a, {});
    }
}

void runQuery(benchmark::State& state, const std::string& query) {
    CellbaseDatabase db;
    fill(db, state.range(0));
    CellbaseSqlHandler handler(db, nullptr, 0xFFFFFFFF);
    for (auto _ : state) {
        char kind = 0;
        std::unique_ptr<cellbase_result> result;
        if (handler.execute(query, kind, result) != 0) state.SkipWithError("query failed");
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Search(benchmark::State& state) { runQuery(state, "select name from users where n = 500"); }
void BM_SearchLike(benchmark::State& state) { runQuery(state, "select * from users where name LIKE '*99*'"); }
void BM_SortLimit(benchmark::State& state) { runQuery(state, "select * from users order by n desc limit 10 offset 5"); }
void BM_SortAll(benchmark::State& state) { runQuery(state, "select name, n from users order by name"); }
BENCHMARK(BM_Search)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchLike)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SortLimit)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SortAll)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Time per inserted row should not grow with the row count.
void BM_BulkInsertKeyed(benchmark::State& state) {
    for (auto _ : state) {
        CellbaseDatabase db;
        fill(db, state.range(0));
        benchmark::DoNotOptimize(db.findList("users")->rowCount());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BulkInsertKeyed)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

#if VANTREL_BENCH_SQLITE
// The same rows into SQLite's in-memory database: a case-folded text key,
// one prepared statement, one transaction (its fastest bulk path).
void BM_SqliteBulkInsertKeyed(benchmark::State& state) {
    for (auto _ : state) {
        sqlite3* db = nullptr;
        if (sqlite3_open(":memory:", &db) != SQLITE_OK) state.SkipWithError("sqlite3_open failed");
        sqlite3_exec(db, "create table users (name text primary key collate nocase, n integer, tags text)", nullptr,
                     nullptr, nullptr);
        sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "insert into users (name, n) values (?, ?)", -1, &insert, nullptr);
        for (int64_t i = 0; i < state.range(0); ++i) {
            const std::string name = "user" + std::to_string(i);
            sqlite3_bind_text(insert, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 2, (i * 7919) % 1000);
            if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SqliteBulkInsertKeyed)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
