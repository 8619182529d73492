// ODBC data sources through unixODBC, against real drivers: the SQLite ODBC
// driver on a database file (by connection string and by DSN) and the
// PostgreSQL ODBC driver on the test server.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/error.h"
#include "engine/session.h"
#include "engine/sql/query.h"
#include "engine/table.h"
#include "sql_server.h"
#include "testutil.h"

using namespace trv;
using trvtest::TempDir;

namespace {

class Odbc : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        sqlite3* db = nullptr;
        sqlite3_open(dir_->file("parts.sqlite").c_str(), &db);
        sqlite3_exec(db,
                     "CREATE TABLE parts (id INTEGER PRIMARY KEY, name VARCHAR(20) NOT NULL, price NUMERIC(8,2), "
                     "born DATE, data BLOB);"
                     "CREATE INDEX parts_name ON parts (name);"
                     "INSERT INTO parts VALUES (3, 'gauge', 19.95, '2001-02-03', x'00ff');"
                     "INSERT INTO parts VALUES (1, 'fins', 5.5, NULL, NULL);"
                     "INSERT INTO parts VALUES (2, 'mask', NULL, '1999-12-31', NULL);",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
        // A DSN of the user's own ODBC file.
        std::ofstream(dir_->file("odbc.ini")) << "[TrvParts]\nDriver=SQLite3\nDatabase=" << dir_->file("parts.sqlite")
                                              << "\n";
        setenv("ODBCINI", dir_->file("odbc.ini").c_str(), 1);
        // The drivers keep a little memory to the end; kept loaded, the leak
        // checker can name them and the suppressions in tests/lsan.supp apply.
        for (const char* so : {"libsqlite3odbc.so", "psqlodbcw.so"}) {
            std::string path = std::string("/usr/lib/x86_64-linux-gnu/odbc/") + so;
            if (!dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE)) dlopen(so, RTLD_NOW | RTLD_NODELETE);
        }
        Session s(dir_->file("engine.cfg"));
        s.addAlias("LITE", "ODBC", {{"CONNSTR", "DRIVER=SQLite3;Database=" + dir_->file("parts.sqlite")}});
        s.addAlias("BYDSN", "ODBC", {{"DSN", "TrvParts"}});
        s.saveConfig();
    }
    static void TearDownTestSuite() { delete dir_; }
    void SetUp() override { s_ = std::make_unique<Session>(dir_->file("engine.cfg")); }

    std::string rows(const std::string& db, const std::string& sql) {
        Query q(*s_);
        q.setDatabaseName(db);
        q.setSqlText(sql);
        q.open();
        std::string r;
        for (q.first(); !q.eof(); q.next()) {
            for (int i = 0; i < q.fieldCount(); ++i) r += (i ? "|" : "") + q.field(i).asString();
            r += "\n";
        }
        return r;
    }

    static TempDir* dir_;
    std::unique_ptr<Session> s_;
};
TempDir* Odbc::dir_ = nullptr;

} // namespace

TEST_F(Odbc, TablesOfADataSourceOpenDescribeAndEditByKey) {
    for (const char* db : {"LITE", "BYDSN"}) {
        auto names = s_->tableNames(db);
        EXPECT_EQ(names, std::vector<std::string>{"parts"}) << db;
    }
    Table t(*s_);
    t.setDatabaseName("LITE");
    t.setTableName("PARTS");
    t.open();
    struct { const char* name; FieldType type; } expect[] = {
        // as the driver describes them: SQLite's NUMERIC is a double to it, a BLOB binary
        {"id", FieldType::Integer}, {"name", FieldType::String}, {"price", FieldType::Float},
        {"born", FieldType::Date},  {"data", FieldType::Bytes},
    };
    ASSERT_EQ(t.fieldDefs().size(), std::size(expect));
    for (size_t i = 0; i < std::size(expect); ++i) {
        EXPECT_EQ(t.fieldDefs()[i].name, expect[i].name);
        EXPECT_EQ(t.fieldDefs()[i].type, expect[i].type) << expect[i].name;
    }
    auto idx = t.indexNames();
    EXPECT_NE(std::find(idx.begin(), idx.end(), "parts_name"), idx.end());
    ASSERT_TRUE(t.canModify());

    // key order, typed values
    ASSERT_EQ(t.recordCount(), 3);
    t.first();
    EXPECT_EQ(t.fieldByName("name").asString(), "fins");
    t.last();
    EXPECT_EQ(t.fieldByName("price").asString(), "19.95");
    EXPECT_EQ(t.fieldByName("born").value(), Value::date(Date::fromYmd(2001, 2, 3)));
    EXPECT_EQ(t.fieldByName("data").value(), Value::bytes({0x00, 0xff}));

    t.moveTo(1);
    t.edit();
    t.fieldByName("name").setAsString("mask, low volume");
    t.post();
    t.append();
    t.fieldByName("id").setAsInteger(10);
    t.fieldByName("name").setAsString("knife");
    t.post();
    t.first();
    t.deleteRecord();
    EXPECT_EQ(rows("LITE", "SELECT id, name FROM parts ORDER BY id"), "2|mask, low volume\n3|gauge\n10|knife\n");

    // A refused write carries the driver's message.
    t.append();
    t.fieldByName("id").setAsInteger(11);
    EXPECT_THROW(t.post(), EngineError);  // name is NOT NULL
    t.cancel();
}

TEST_F(Odbc, QueriesAndStatements) {
    Query q(*s_);
    q.setDatabaseName("BYDSN");
    q.setSqlText("UPDATE parts SET price = 1 WHERE id >= 2; UPDATE parts SET price = 2 WHERE id = 3");
    EXPECT_FALSE(q.returnsRows());
    EXPECT_EQ(q.execSQL(), 1);
    EXPECT_EQ(rows("BYDSN", "SELECT id, price * 10 AS p FROM parts WHERE id IN (2, 3) ORDER BY id"), "2|10\n3|20\n");
    q.setSqlText("SELECT x FROM nowhere");
    try {
        q.open();
        FAIL() << "opened";
    } catch (const EngineError& e) {
        EXPECT_NE(std::string(e.what()).find("nowhere"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(q.active());

    Session other(dir_->file("none.cfg"));
    other.addAlias("NODSN", "ODBC", {{"DSN", "NoSuchSource"}});
    other.addAlias("NOFILE", "MSACCESS", {{"PATH", dir_->file("missing.mdb")}});
    for (const char* db : {"NODSN", "NOFILE"}) {
        try {
            other.tableNames(db);
            FAIL() << db;
        } catch (const EngineError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("Cannot connect to database ") + db), std::string::npos)
                << e.what();
        }
    }
}

TEST_F(Odbc, PostgresqlDriverOnTheTestServer) {
    Session s(dir_->file("engine.cfg"));
    trvtest::addPgAlias(s, "PGSQL");
    Query q(s);
    q.setDatabaseName("PGSQL");
    q.setSqlText("DROP TABLE IF EXISTS stock; CREATE TABLE stock (sku integer PRIMARY KEY, qty integer, label varchar(10));"
                 "INSERT INTO stock VALUES (1, 5, 'a'), (2, 7, 'b')");
    q.execSQL();
    // The same server, through psqlODBC.
    std::map<std::string, std::string> kv;
    std::istringstream in(trvtest::pgServer());
    for (std::string w; in >> w;)
        if (auto eq = w.find('='); eq != std::string::npos) kv[w.substr(0, eq)] = w.substr(eq + 1);
    s.addAlias("PGODBC", "ODBC",
               {{"CONNSTR", "DRIVER={PostgreSQL Unicode};Server=" + kv["host"] + ";Port=" + kv["port"] +
                                ";Database=" + kv["dbname"] + ";UID=" + kv["user"] +
                                ";ConnSettings={SET search_path TO " + trvtest::pgSchema() + "};"}});
    Table t(s);
    t.setDatabaseName("PGODBC");
    t.setTableName("stock");
    ASSERT_NO_THROW(t.open());
    EXPECT_EQ(t.recordCount(), 2);
    t.last();
    t.edit();
    t.fieldByName("qty").setAsInteger(70);
    t.post();
    t.close();
    Query r(s);
    r.setDatabaseName("PGSQL");
    r.setSqlText("SELECT qty FROM stock WHERE sku = 2");
    r.open();
    EXPECT_EQ(r.field(0).asInteger(), 70);
    r.close();
    q.setSqlText("DROP SCHEMA " + trvtest::pgSchema() + " CASCADE");
    q.execSQL();
}
