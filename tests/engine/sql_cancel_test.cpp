// A long statement asks the session's cancel-query callback and stops when it
// says so: local SQL over a directory, a SQLite database and PostgreSQL.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>

#include "engine/error.h"
#include "engine/session.h"
#include "engine/sql/query.h"
#include "sql_server.h"
#include "testutil.h"

using namespace trv;
using trvtest::TempDir;

namespace {

struct Backend {
    const char* db;
    const char* endless;      // a query that runs until stopped
    const char* endlessExec;  // a statement without rows that runs until stopped, and leaves nothing if stopped
    const char* afterExec;    // shows what that statement left
    const char* slow;         // a query of half a second or so: "42"
};

const Backend backends[] = {
    {"DIR", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c", nullptr, nullptr,
     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000000) SELECT 42 + count(*) - count(*) FROM c"},
    {"LITE", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
     "CREATE TABLE filled AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c",
     "SELECT count(*) FROM sqlite_schema WHERE name = 'filled'",
     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000000) SELECT 42 + count(*) - count(*) FROM c"},
    {"PG", "SELECT pg_sleep(600)", "CREATE TABLE filled AS SELECT pg_sleep(600)::text AS x",
     "SELECT count(*) FROM pg_tables WHERE tablename = 'filled' AND schemaname = current_schema()",
     "SELECT 42 + 0 * length(pg_sleep(0.5)::text)"},
};

void PrintTo(const Backend& b, std::ostream* os) { *os << b.db; }

class Cancel : public ::testing::TestWithParam<Backend> {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        Session s(dir_->file("engine.cfg"));
        s.addAlias("DIR", "STANDARD", {{"PATH", dir_->path()}});
        sqlite3* db = nullptr;
        sqlite3_open(dir_->file("lite.sqlite").c_str(), &db);
        sqlite3_exec(db, "CREATE TABLE t (a)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        s.addAlias("LITE", "SQLITE", {{"PATH", dir_->file("lite.sqlite")}});
        trvtest::addPgAlias(s, "PG");
        s.saveConfig();
    }
    static void TearDownTestSuite() {
        Session s(dir_->file("engine.cfg"));
        Query q(s);
        q.setDatabaseName("PG");
        q.setSqlText("DROP SCHEMA IF EXISTS " + trvtest::pgSchema() + " CASCADE");
        q.execSQL();
        delete dir_;
    }

    // Counts the calls; asks to stop at call `stopAt` (never when 0).
    void watch(Session& s, int stopAt) {
        s.registerCallback(CallbackKind::CancelQuery, [this, stopAt](CallbackKind kind, int, const std::string&) {
            EXPECT_EQ(kind, CallbackKind::CancelQuery);
            return ++calls_ == stopAt ? CallbackResult::Abort : CallbackResult::Continue;
        });
    }

    std::string one(Session& s, const char* sql) {
        Query q(s);
        q.setDatabaseName(GetParam().db);
        q.setSqlText(sql);
        q.open();
        return q.field(0).asString();
    }

    static TempDir* dir_;
    int calls_ = 0;
};
TempDir* Cancel::dir_ = nullptr;

} // namespace

TEST_P(Cancel, LongQueryStopsWhenTheCallbackSaysSo) {
    Session s(dir_->file("engine.cfg"));
    watch(s, 3);
    Query q(s);
    q.setDatabaseName(GetParam().db);
    q.setSqlText(GetParam().endless);
    auto start = std::chrono::steady_clock::now();
    try {
        q.open();
        FAIL() << "the endless query ended";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.code(), EngineError::Aborted) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(calls_, 3);
    EXPECT_FALSE(q.active());

    // The connection serves the next statement.
    calls_ = 0;
    watch(s, 0);
    EXPECT_EQ(one(s, "SELECT 7"), "7");
    EXPECT_EQ(calls_, 0);  // a short statement never asks

    if (GetParam().endlessExec) {
        watch(s, 2);
        q.setSqlText(GetParam().endlessExec);
        try {
            q.execSQL();
            FAIL() << "the endless statement ended";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.code(), EngineError::Aborted) << e.what();
        }
        watch(s, 0);
        EXPECT_EQ(one(s, GetParam().afterExec), "0");
    }
}

TEST_P(Cancel, CallbackThatLetsItRunGetsTheResult) {
    Session s(dir_->file("engine.cfg"));
    watch(s, 0);
    EXPECT_EQ(one(s, GetParam().slow), "42");
    EXPECT_GE(calls_, 1);
}

INSTANTIATE_TEST_SUITE_P(Sql, Cancel, ::testing::ValuesIn(backends),
                         [](const auto& info) { return std::string(info.param.db); });
