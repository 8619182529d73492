// PostgreSQL through an alias, against a real server: the table list,
// describe, tables as datasets (paged reads, index order, edits by primary
// key), queries, DDL passed through and the server's errors.
#include <gtest/gtest.h>

#include "cli/commands.h"
#include "engine/error.h"
#include "engine/session.h"
#include "engine/sql/query.h"
#include "engine/table.h"
#include "sql_server.h"
#include "testutil.h"

using namespace trv;
using trvtest::TempDir;

namespace {

class Pg : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        Session s(dir_->file("engine.cfg"));
        trvtest::addPgAlias(s, "PG");
        s.saveConfig();
    }
    static void TearDownTestSuite() {
        Session s(dir_->file("engine.cfg"));
        exec(s, "DROP SCHEMA IF EXISTS " + trvtest::pgSchema() + " CASCADE");
        delete dir_;
    }
    void SetUp() override { s_ = std::make_unique<Session>(dir_->file("engine.cfg")); }

    static int64_t exec(Session& s, const std::string& sql) {
        Query q(s);
        q.setDatabaseName("PG");
        q.setSqlText(sql);
        return q.execSQL();
    }
    int64_t exec(const std::string& sql) { return exec(*s_, sql); }

    std::string rows(const std::string& sql) {
        Query q(*s_);
        q.setDatabaseName("PG");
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
TempDir* Pg::dir_ = nullptr;

} // namespace

TEST_F(Pg, DescribesTablesWithTheEngineTypesAndIndexes) {
    exec("CREATE TABLE kinds (id serial PRIMARY KEY, name varchar(30) NOT NULL, code char(4), note text, "
         "small smallint, whole integer, big bigint, price numeric(10,2), ratio double precision, cash money, "
         "flag boolean, born date, at time, stamp timestamp, stampz timestamptz, data bytea, uid uuid);"
         "CREATE UNIQUE INDEX kinds_name ON kinds (name, code); CREATE INDEX kinds_expr ON kinds (lower(name))");
    auto names = s_->tableNames("PG");
    EXPECT_NE(std::find(names.begin(), names.end(), "kinds"), names.end());

    Table t(*s_);
    t.setDatabaseName("PG");
    t.setTableName("KINDS");  // found without regard to case
    t.open();
    struct { const char* name; FieldType type; int size, decimals; } expect[] = {
        {"id", FieldType::AutoInc, 0, 0},       {"name", FieldType::String, 30, 0},  {"code", FieldType::String, 4, 0},
        {"note", FieldType::Memo, 0, 0},        {"small", FieldType::SmallInt, 0, 0}, {"whole", FieldType::Integer, 0, 0},
        {"big", FieldType::BCD, 19, 0},         {"price", FieldType::BCD, 10, 2},    {"ratio", FieldType::Float, 0, 0},
        {"cash", FieldType::Currency, 0, 2},    {"flag", FieldType::Boolean, 0, 0},  {"born", FieldType::Date, 0, 0},
        {"at", FieldType::Time, 0, 0},          {"stamp", FieldType::DateTime, 0, 0}, {"stampz", FieldType::DateTime, 0, 0},
        {"data", FieldType::Blob, 0, 0},        {"uid", FieldType::String, 36, 0},
    };
    ASSERT_EQ(t.fieldDefs().size(), std::size(expect));
    for (size_t i = 0; i < std::size(expect); ++i) {
        SCOPED_TRACE(expect[i].name);
        EXPECT_EQ(t.fieldDefs()[i].name, expect[i].name);
        EXPECT_EQ(t.fieldDefs()[i].type, expect[i].type);
        EXPECT_EQ(t.fieldDefs()[i].size, expect[i].size);
        EXPECT_EQ(t.fieldDefs()[i].decimals, expect[i].decimals);
    }
    EXPECT_TRUE(t.fieldDefs()[1].required);
    ASSERT_EQ(t.indexDefs().size(), 3u);
    EXPECT_TRUE(t.indexDefs()[0].primary);
    EXPECT_EQ(t.indexDefs()[0].fields, "id");
    EXPECT_EQ(t.indexDefs()[1].name, "kinds_expr");
    EXPECT_FALSE(t.indexDefs()[1].usable);
    EXPECT_EQ(t.indexDefs()[2].fields, "name;code");
    EXPECT_TRUE(t.indexDefs()[2].unique);
    EXPECT_TRUE(t.canModify());

    // Values of every kind, written through the table and read back typed.
    t.append();
    t.fieldByName("name").setAsString("Ünïcode, 'quoted'");
    t.fieldByName("code").setAsString("AB");
    t.fieldByName("big").setAsString("9007199254740993");
    t.fieldByName("price").setAsString("1234.50");
    t.fieldByName("ratio").setAsFloat(0.1);
    t.fieldByName("cash").setAsString("-3.25");
    t.fieldByName("flag").setValue(Value::boolean(true));
    t.fieldByName("born").setAsString("1969-07-20");
    t.fieldByName("at").setAsString("20:17:40");
    t.fieldByName("stamp").setAsString("2001-02-03 04:05:06.789");
    t.fieldByName("data").setValue(Value::bytes({0, 1, 0xfe, 0xff}));
    t.post();
    t.close();
    t.open();
    ASSERT_EQ(t.recordCount(), 1);
    t.first();
    EXPECT_EQ(t.fieldByName("id").asInteger(), 1);  // the sequence's default applied
    EXPECT_EQ(t.fieldByName("name").asString(), "Ünïcode, 'quoted'");
    EXPECT_EQ(t.fieldByName("code").asString(), "AB  ");
    EXPECT_EQ(t.fieldByName("big").asString(), "9007199254740993");
    EXPECT_EQ(t.fieldByName("price").asString(), "1234.50");
    EXPECT_EQ(t.fieldByName("ratio").asFloat(), 0.1);
    EXPECT_EQ(t.fieldByName("cash").asString(), "-3.25");
    EXPECT_TRUE(t.fieldByName("flag").asBoolean());
    EXPECT_EQ(t.fieldByName("born").value().kind(), Value::Kind::Date);
    EXPECT_EQ(t.fieldByName("born").asString(), "1969-07-20");
    EXPECT_EQ(t.fieldByName("at").asString(), "20:17:40");
    EXPECT_EQ(t.fieldByName("stamp").asString(), "2001-02-03 04:05:06.789");
    EXPECT_EQ(t.fieldByName("data").value(), Value::bytes({0, 1, 0xfe, 0xff}));
    EXPECT_TRUE(t.fieldByName("note").isNull());
}

TEST_F(Pg, BigTableReadsInBlocksInKeyOrderAndEditsByKey) {
    // Keys not in insertion order, with gaps, so neither position nor insertion can stand in for the key.
    exec("CREATE TABLE big (k integer PRIMARY KEY, v text, grp integer);"
         "INSERT INTO big SELECT (i * 7919) % 200003, 'v' || ((i * 7919) % 200003), i % 10 "
         "FROM generate_series(1, 100000) i; CREATE INDEX big_grp ON big (grp, v)");
    Table t(*s_);
    t.setDatabaseName("PG");
    t.setTableName("big");
    t.open();
    ASSERT_EQ(t.recordCount(), 100000);
    // The k of row i, found on the server.
    auto kAt = [&](int64_t row) {
        Query q(*s_);
        q.setDatabaseName("PG");
        q.setSqlText("SELECT k FROM big ORDER BY k OFFSET " + std::to_string(row) + " LIMIT 1");
        q.open();
        return q.field(0).asInteger();
    };
    std::vector<Value> row;
    // jumps (found by offset), then a walk across block ends (found from the last key)
    for (int64_t r : {99999, 0, 50000, 255, 256, 257, 511, 512, 70123}) {
        SCOPED_TRACE(r);
        t.readRow(r, row);
        EXPECT_EQ(row[0].toInt(), kAt(r));
        EXPECT_EQ(row[1].toText(), "v" + std::to_string(kAt(r)));
    }
    int64_t prev = -1;
    for (int64_t r = 0; r < 1300; ++r) {
        t.readRow(r, row);
        ASSERT_GT(row[0].toInt(), prev) << r;
        prev = row[0].toInt();
    }

    // Edits find their record by key.
    int64_t k = kAt(300);
    ASSERT_TRUE(t.moveTo(300));
    t.edit();
    t.fieldByName("v").setAsString("changed");
    t.post();
    EXPECT_EQ(rows("SELECT v FROM big WHERE k = " + std::to_string(k)), "changed\n");
    t.moveTo(301);
    int64_t gone = t.fieldByName("k").asInteger();
    t.deleteRecord();
    EXPECT_EQ(rows("SELECT count(*) FROM big WHERE k = " + std::to_string(gone)), "0\n");
    EXPECT_EQ(t.recordCount(), 99999);
    t.readRow(301, row);
    EXPECT_EQ(row[0].toInt(), kAt(301));

    // A duplicate key is the server's refusal, as a key violation.
    t.append();
    t.fieldByName("k").setAsInteger(kAt(5));
    try {
        t.post();
        FAIL() << "duplicate key posted";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.code(), EngineError::KeyViolation);
        EXPECT_NE(std::string(e.what()).find("duplicate key"), std::string::npos) << e.what();
    }
    t.cancel();

    // An index's order, on a smaller table of the same shape.
    exec("CREATE TABLE small AS SELECT * FROM big WHERE k < 2000; ALTER TABLE small ADD PRIMARY KEY (k);"
         "CREATE INDEX small_grp ON small (grp, v)");
    Table o(*s_);
    o.setDatabaseName("PG");
    o.setTableName("small");
    o.setIndexName("small_grp");
    o.open();
    Query q(*s_);
    q.setDatabaseName("PG");
    q.setSqlText("SELECT k FROM small ORDER BY grp, v COLLATE \"C\", k");
    q.open();
    ASSERT_EQ(o.recordCount(), q.recordCount());
    for (q.first(), o.first(); !q.eof(); q.next(), o.next())
        ASSERT_EQ(o.fieldByName("k").asInteger(), q.field(0).asInteger());
}

TEST_F(Pg, QueriesRunStatementsAndReportTheServersErrors) {
    exec("CREATE TABLE t (a integer PRIMARY KEY, b text)");
    EXPECT_EQ(exec("INSERT INTO t SELECT i, 'x' || i FROM generate_series(1, 5000) i"), 5000);
    EXPECT_EQ(exec("UPDATE t SET b = 'y' WHERE a <= 10; DELETE FROM t WHERE a > 4990"), 10);

    Query q(*s_);
    q.setDatabaseName("PG");
    q.setSqlText("SELECT a, b, a * 2 AS a FROM t ORDER BY 1");
    EXPECT_TRUE(q.returnsRows());
    q.open();
    EXPECT_EQ(q.field(2).name(), "a_1");
    EXPECT_TRUE(q.hasRow(4000));
    EXPECT_EQ(q.recordCount(), 4990);
    q.last();
    EXPECT_EQ(q.field(0).asInteger(), 4990);
    exec("INSERT INTO t VALUES (6000, 'new')");
    q.refresh();
    EXPECT_EQ(q.recordCount(), 4991);
    q.close();

    // Several statements: the last one's rows.
    EXPECT_EQ(rows("UPDATE t SET b = 'z' WHERE a = 1; SELECT b FROM t WHERE a = 1"), "z\n");
    // A statement without rows is refused by open before it runs.
    q.setSqlText("DELETE FROM t");
    EXPECT_FALSE(q.returnsRows());
    EXPECT_THROW(q.open(), EngineError);
    EXPECT_FALSE(q.active());
    EXPECT_EQ(rows("SELECT count(*) FROM t"), "4991\n");
    // Forms a cursor cannot hold still give their rows.
    EXPECT_EQ(rows("SELECT b FROM t WHERE a = 12 FOR UPDATE"), "x12\n");
    EXPECT_EQ(rows("WITH d AS (DELETE FROM t WHERE a = 13 RETURNING b) SELECT b FROM d"), "x13\n");
    EXPECT_EQ(rows("INSERT INTO t VALUES (7000, 'r') RETURNING a"), "7000\n");

    struct { const char* sql; EngineError::Code code; const char* text; } errors[] = {
        {"SELECT * FROM missing", EngineError::NotFound, "relation \"missing\" does not exist"},
        {"SELEC 1", EngineError::General, "syntax error"},
        {"INSERT INTO t VALUES (1, 'dup')", EngineError::KeyViolation, "duplicate key"},
        {"SELECT 'x'::integer", EngineError::InvalidValue, "invalid input syntax"},
    };
    for (const auto& e : errors) {
        SCOPED_TRACE(e.sql);
        try {
            exec(e.sql);
            FAIL() << "no error";
        } catch (const EngineError& x) {
            EXPECT_EQ(x.code(), e.code);
            EXPECT_NE(std::string(x.what()).find(e.text), std::string::npos) << x.what();
        }
    }
    // The connection is fine after them.
    EXPECT_EQ(rows("SELECT count(*) FROM t"), "4991\n");

    // trvtool sql over the alias.
    std::ostringstream out, err;
    EXPECT_EQ(runTrvtool({"--config", dir_->file("engine.cfg"), "sql", "PG", "SELECT a, b FROM t WHERE a IN (1, 14) ORDER BY a"},
                         out, err),
              0)
        << err.str();
    EXPECT_EQ(out.str(), "a,b\n1,z\n14,x14\n");
}

TEST_F(Pg, UnreachableServerIsAnEngineError) {
    Session s(dir_->file("other.cfg"));
    s.addAlias("DOWN", "POSTGRESQL", {{"HOST", "127.0.0.1"}, {"PORT", "1"}, {"DATABASE", "x"}, {"USER", "nobody"}});
    try {
        s.tableNames("DOWN");
        FAIL() << "connected to nothing";
    } catch (const EngineError& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot connect to database DOWN"), std::string::npos) << e.what();
    }
}
