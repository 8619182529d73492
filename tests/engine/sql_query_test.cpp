// Local SQL over the sample's dBase files against the same SQL on a native
// SQLite copy of the same data; the query cursor; SQLite databases through an
// alias; errors; trvtool sql.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <sstream>

#include "cli/commands.h"
#include "engine/error.h"
#include "engine/session.h"
#include "engine/sql/query.h"
#include "engine/sql/sqlvalue.h"
#include "engine/table.h"
#include "testutil.h"

using namespace trv;
using trvtest::TempDir;

namespace {

// Every row of an open dataset as one text, fields joined by '|'.
std::string rowsText(DataSet& d) {
    std::string s;
    std::vector<Value> row;
    for (int64_t r = 0; d.hasRow(r); ++r) {
        d.readRow(r, row);
        for (size_t i = 0; i < row.size(); ++i) s += (i ? "|" : "") + row[i].toText();
        s += '\n';
    }
    return s;
}

std::string run(Session& s, const std::string& db, const std::string& sql) {
    Query q(s);
    q.setDatabaseName(db);
    q.setSqlText(sql);
    q.open();
    return rowsText(q);
}

void check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE) throw EngineError(sqlite3_errmsg(db));
}

// The tables of a directory as ordinary tables of a new SQLite file, declared
// and filled the way local SQL shows them.
void copyToSqlite(Session& s, const std::string& dir, const std::string& file) {
    sqlite3* db = nullptr;
    check(db, sqlite3_open(file.c_str(), &db));
    check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr));
    for (const auto& name : s.tableNames(dir, "*.dbf", true)) {
        Table t(s);
        t.setDatabaseName(dir);
        t.setTableName(name);
        t.setReadOnly(true);
        t.open();
        std::string stem = name.substr(0, name.find('.'));
        std::string ddl = "CREATE TABLE " + stem + " (", ins = "INSERT INTO " + stem + " VALUES (";
        for (size_t i = 0; i < t.fieldDefs().size(); ++i) {
            ddl += (i ? ", " : "") + t.fieldDefs()[i].name + " " + sql::declaredType(t.fieldDefs()[i]);
            ins += i ? ", ?" : "?";
        }
        check(db, sqlite3_exec(db, (ddl + ")").c_str(), nullptr, nullptr, nullptr));
        sqlite3_stmt* st = nullptr;
        check(db, sqlite3_prepare_v2(db, (ins + ")").c_str(), -1, &st, nullptr));
        std::vector<Value> row;
        for (int64_t r = 0; t.hasRow(r); ++r) {
            t.readRow(r, row);
            for (size_t i = 0; i < row.size(); ++i) sql::bindValue(st, int(i) + 1, row[i]);
            check(db, sqlite3_step(st));
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
    }
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
    sqlite3_close(db);
}

class SqlSample : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        writeSampleDatabase(dir_->file("sample"), 3000);
        // The dBase file sets alone: a bare name must mean the .DBF here.
        namespace fs = std::filesystem;
        fs::create_directories(dir_->file("demo"));
        for (const auto& e : fs::directory_iterator(dir_->file("sample"))) {
            std::string ext = foldCase(e.path().extension().string());
            if (ext == ".dbf" || ext == ".dbt" || ext == ".fpt" || ext == ".mdx" || ext == ".cdx")
                fs::copy_file(e.path(), fs::path(dir_->file("demo")) / e.path().filename());
        }
        Session s(dir_->file("demo/engine.cfg"));
        copyToSqlite(s, dir_->file("demo"), dir_->file("native.sqlite"));
        s.addAlias("NATIVE", "SQLITE", {{"PATH", dir_->file("native.sqlite")}});
        s.saveConfig();
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    std::string files() const { return dir_->file("demo"); }
    Session session() const { return Session(dir_->file("demo/engine.cfg")); }
    static TempDir* dir_;
};
TempDir* SqlSample::dir_ = nullptr;

} // namespace

TEST_F(SqlSample, FileTablesGiveTheRowsOfNativeSqlite) {
    struct { const char* files; const char* native; size_t minRows; } cases[] = {
        // three tables joined, in the WHERE form and the JOIN form
        {"SELECT c.COMPANY, o.ORDERNO, i.ITEMNO, i.QTY, o.SALEDATE FROM customer c, orders o, items i\n"
         "WHERE c.CUSTNO = o.CUSTNO AND o.ORDERNO = i.ORDERNO AND c.STATE = 'CA' ORDER BY o.ORDERNO, i.ITEMNO",
         nullptr, 50},
        {"SELECT p.DESCRIPT, v.VENDORNAME, SUM(i.QTY) AS TOTAL, COUNT(*) AS N FROM items i\n"
         "JOIN parts p ON p.PARTNO = i.PARTNO JOIN vendors v ON v.VENDORNO = p.VENDORNO\n"
         "GROUP BY p.DESCRIPT, v.VENDORNAME ORDER BY TOTAL DESC, p.DESCRIPT",
         nullptr, 50},
        {"SELECT SHIPVIA, COUNT(*), SUM(AMOUNTPAID), ROUND(AVG(FREIGHT), 4), MIN(SALEDATE), MAX(SHIPDATE)\n"
         "FROM orders GROUP BY SHIPVIA HAVING COUNT(*) > 10 ORDER BY SHIPVIA",
         nullptr, 5},
        {"SELECT CUSTNO, COMPANY, CITY FROM customer WHERE COMPANY LIKE '%dive%' OR CITY LIKE 'K_ln' ORDER BY CUSTNO",
         nullptr, 5},
        // the builder's forms: quoted field names, a double-quoted string, positions in ORDER BY
        {"SELECT\ncustomer.\"Company\",\norders.\"OrderNo\",\norders.\"AmountPaid\" * 2 AS Twice\nFROM\n"
         "customer,orders\nWHERE\ncustomer.\"CustNo\" = orders.\"CustNo\"\nAND customer.\"State\" =  \"CA\"\n"
         "ORDER BY\ncustomer.\"Company\",\n3 DESC",
         nullptr, 50},
        {"SELECT SUBSTRING(c.COMPANY FROM 1 FOR 4) AS P, EXTRACT(YEAR FROM o.SALEDATE) AS Y, COUNT(*)\n"
         "FROM customer c JOIN orders o ON o.CUSTNO = c.CUSTNO GROUP BY 1, 2 ORDER BY 1, 2",
         nullptr, 20},
        // every kind of field: logical, date, number with decimals, memo, date-time, float, currency
        {"SELECT CUSTNO, ACTIVE, LASTINVOIC, TAXRATE, NOTES FROM customer WHERE ACTIVE AND TAXRATE > 2 ORDER BY CUSTNO",
         nullptr, 10},
        {"SELECT PARTNO, LASTCOUNT, WEIGHT, COST, NOTES FROM parts WHERE LASTCOUNT >= '1995-06-01' ORDER BY PARTNO",
         nullptr, 10},
        // key lookups: equality and IN against a column, ranges once its key list exists
        {"SELECT o.ORDERNO, i.PARTNO FROM orders o, items i WHERE o.ORDERNO = i.ORDERNO AND o.ORDERNO IN (1001, 1500, 2999)"
         " AND i.QTY BETWEEN 5 AND 15 ORDER BY 1, 2",
         nullptr, 1},
        {"SELECT COUNT(*), SUM(QTY) FROM \"items.dbf\" WHERE ORDERNO >= 2000 AND ORDERNO < 2100",
         "SELECT COUNT(*), SUM(QTY) FROM items WHERE ORDERNO >= 2000 AND ORDERNO < 2100", 1},
        {"SELECT COMPANY FROM CUSTOMER WHERE CUSTNO = '1231'", "SELECT COMPANY FROM customer WHERE CUSTNO = '1231'", 1},
    };
    Session s = session();
    for (const auto& c : cases) {
        std::string got = run(s, files(), c.files);
        std::string want = run(s, "NATIVE", c.native ? c.native : c.files);
        EXPECT_EQ(got, want) << c.files;
        EXPECT_GE(size_t(std::count(want.begin(), want.end(), '\n')), c.minRows) << c.files;
    }
}

TEST_F(SqlSample, QueryIsACursorWithTypedFields) {
    Session s = session();
    Query q(s);
    q.setDatabaseName(files());
    q.sql() = {"SELECT o.ORDERNO, o.SALEDATE, o.AMOUNTPAID, c.ACTIVE, c.CUSTNO, o.CUSTNO, COUNT(*) OVER () AS N,",
               "  o.AMOUNTPAID / 3 AS THIRD", "FROM orders o JOIN customer c ON c.CUSTNO = o.CUSTNO ORDER BY o.ORDERNO"};
    q.open();
    EXPECT_EQ(q.fieldByName("SALEDATE").dataType(), FieldType::Date);
    EXPECT_EQ(q.fieldByName("AMOUNTPAID").dataType(), FieldType::Float);
    EXPECT_EQ(q.fieldByName("AMOUNTPAID").decimals(), 2);
    EXPECT_EQ(q.fieldByName("ACTIVE").dataType(), FieldType::Boolean);
    EXPECT_EQ(q.fieldByName("N").dataType(), FieldType::Integer);
    EXPECT_EQ(q.fieldByName("THIRD").dataType(), FieldType::Float);
    // the second CUSTNO keeps its own name
    EXPECT_EQ(q.field(5).name(), "CUSTNO_1");
    EXPECT_EQ(q.fieldByName("SALEDATE").value().kind(), Value::Kind::Date);
    EXPECT_EQ(q.fieldByName("ACTIVE").value().kind(), Value::Kind::Bool);

    // Random access far ahead, then the cursor from both ends.
    std::vector<Value> row;
    ASSERT_TRUE(q.hasRow(2500));
    q.readRow(2500, row);
    EXPECT_EQ(row[0].toInt(), 3501);
    EXPECT_FALSE(q.hasRow(3000));
    EXPECT_EQ(q.recordCount(), 3000);
    q.last();
    EXPECT_EQ(q.fieldByName("ORDERNO").asInteger(), 4000);
    EXPECT_EQ(q.fieldByName("AMOUNTPAID").asString().find('.') + 3, q.fieldByName("AMOUNTPAID").asString().size());
    q.prior();
    EXPECT_EQ(q.fieldByName("ORDERNO").asInteger(), 3999);
    Bookmark b = q.bookmark();
    q.first();
    EXPECT_EQ(q.fieldByName("ORDERNO").asInteger(), 1001);
    q.gotoBookmark(b);
    EXPECT_EQ(q.fieldByName("ORDERNO").asInteger(), 3999);
    EXPECT_THROW(q.edit(), EngineError);

    // The dataset's own filter applies to query rows too.
    q.setFilterText("[ORDERNO] >= 3990");
    q.setFiltered(true);
    EXPECT_EQ(q.recordCount(), 11);
    q.first();
    EXPECT_EQ(q.fieldByName("ORDERNO").asInteger(), 3990);
}

TEST_F(SqlSample, SqliteDatabaseThroughItsAlias) {
    Session s = session();
    auto names = s.tableNames("NATIVE", "*", true);
    EXPECT_EQ(names, (std::vector<std::string>{"customer", "employee", "items", "orders", "parts", "vendors"}));
    EXPECT_EQ(s.tableNames("NATIVE", "p*"), std::vector<std::string>{"parts"});

    // A SQLite table opens as a table: types from its declarations, rows by position.
    Table native(s), file(s);
    native.setDatabaseName("NATIVE");
    native.setTableName("CUSTOMER");
    native.open();
    file.setDatabaseName(files());
    file.setTableName("customer.dbf");
    file.open();
    ASSERT_EQ(native.fieldDefs().size(), file.fieldDefs().size());
    for (size_t i = 0; i < file.fieldDefs().size(); ++i) {
        EXPECT_EQ(native.fieldDefs()[i].name, file.fieldDefs()[i].name);
        EXPECT_EQ(native.fieldDefs()[i].type, file.fieldDefs()[i].type) << file.fieldDefs()[i].name;
    }
    EXPECT_EQ(rowsText(native), rowsText(file));
    EXPECT_TRUE(native.canModify());

    // Its indexes order the table like any other index.
    Query ddl(s);
    ddl.setDatabaseName("NATIVE");
    ddl.setSqlText("CREATE INDEX ByCity ON customer (CITY, CUSTNO)");
    ddl.execSQL();
    native.close();
    native.setIndexName("ByCity");
    native.open();
    native.first();
    EXPECT_EQ(native.fieldByName("CUSTNO").asString(),
              run(s, "NATIVE", "SELECT CUSTNO FROM customer ORDER BY CITY, CUSTNO LIMIT 1").substr(0, 4));
    ddl.setSqlText("DROP INDEX ByCity");
    ddl.execSQL();
}

TEST_F(SqlSample, TrvtoolSqlPrintsCatCsvOrTheCount) {
    auto tool = [&](std::vector<std::string> args) {
        std::ostringstream out, err;
        args.insert(args.begin(), {"--config", dir_->file("demo/engine.cfg")});
        int rc = runTrvtool(args, out, err);
        return std::make_pair(rc, rc == 0 ? out.str() : err.str());
    };
    auto sql = tool({"sql", files(), "SELECT * FROM customer"});
    auto cat = tool({"cat", files(), "customer.dbf"});
    ASSERT_EQ(sql.first, 0) << sql.second;
    EXPECT_EQ(sql.second, cat.second);

    auto count = tool({"sql", files(), "SELECT COUNT(*) AS N FROM orders WHERE SHIPVIA = 'UPS'"});
    ASSERT_EQ(count.second.substr(0, 2), "N\n");
    sql = tool({"sql", "NATIVE", "SELECT SHIPVIA, COUNT(*) AS N FROM orders WHERE SHIPVIA = 'UPS' GROUP BY 1"});
    EXPECT_EQ(sql.second, "SHIPVIA,N\nUPS," + count.second.substr(2));

    // Statements without rows print the count of rows they changed.
    EXPECT_EQ(tool({"sql", files(), "UPDATE orders SET SHIPVIA = SHIPVIA WHERE ORDERNO < 1011"}).second, "10\n");

    auto bad = tool({"sql", files(), "SELECT * FROM nosuch"});
    EXPECT_EQ(bad.first, 1);
    EXPECT_EQ(bad.second, "trvtool: no such table: nosuch\n");
}

// A SQLite table opened as a table takes edits, appends and deletes by rowid.
TEST(SqliteTables, EditsReachTheDatabase) {
    TempDir dir;
    {
        sqlite3* db = nullptr;
        check(db, sqlite3_open(dir.file("lite.sqlite").c_str(), &db));
        sqlite3_close(db);
    }
    Session s(dir.file("engine.cfg"));
    s.addAlias("LITE", "SQLITE", {{"PATH", dir.file("lite.sqlite")}});
    auto sql = [&](const std::string& text) {
        Query q(s);
        q.setDatabaseName("LITE");
        q.setSqlText(text);
        if (!q.returnsRows()) return std::to_string(q.execSQL());
        q.open();
        std::string out;
        for (q.first(); !q.eof(); q.next())
            for (int f = 0; f < q.fieldCount(); ++f) out += q.field(f).asString() + (f + 1 < q.fieldCount() ? "," : ";");
        return out;
    };
    sql("CREATE TABLE parts (id INTEGER PRIMARY KEY, name VARCHAR(20) NOT NULL, qty INTEGER DEFAULT 5);"
        "INSERT INTO parts VALUES (10, 'bolt', 1), (20, 'nut', 2)");
    Table t(s);
    t.setDatabaseName("LITE");
    t.setTableName("PARTS");
    t.open();
    ASSERT_TRUE(t.canModify());
    t.first();
    t.edit();
    t.fieldByName("NAME").setAsString("screw");
    t.post();
    t.append();
    t.fieldByName("NAME").setAsString("pin");  // id and qty null: the rowid and the default apply
    t.post();
    EXPECT_EQ(t.recordCount(), 3);
    t.first();
    t.next();
    t.deleteRecord();
    EXPECT_EQ(t.recordCount(), 2);
    EXPECT_EQ(t.fieldByName("NAME").asString(), "pin");
    // Moving the row to another key keeps it readable in its new place.
    t.first();
    t.edit();
    t.fieldByName("ID").setAsInteger(99);
    t.post();
    EXPECT_EQ(sql("SELECT id, name, qty FROM parts ORDER BY id"), "21,pin,5;99,screw,1;");
    // A value the database refuses leaves the row as it was.
    t.first();
    t.edit();
    t.fieldByName("NAME").clear();
    EXPECT_THROW(t.post(), EngineError);
    t.cancel();
    EXPECT_EQ(sql("SELECT name FROM parts WHERE id = 21"), "pin;");

    // A live result of the database's own SQL writes back the same way.
    Query live(s);
    live.setDatabaseName("LITE");
    live.setRequestLive(true);
    live.setSqlText("SELECT qty, name FROM parts WHERE qty > 1");
    live.open();
    ASSERT_TRUE(live.live());
    live.edit();
    live.fieldByName("name").setAsString("peg");
    live.post();
    EXPECT_EQ(sql("SELECT id, name FROM parts ORDER BY id"), "21,peg;99,screw;");
}

TEST(SqlErrors, RaiseEngineErrorsWithSqliteMessages) {
    TempDir dir;
    createTableStore(dir.file("T.DBF"), TableType::DBase, {trvtest::field("NAME", FieldType::String, 'C', 10)}, {},
                     CreateOptions{0x03, "CP1252"});
    Session s(dir.file("engine.cfg"));
    s.addAlias("GONE", "SQLITE", {{"PATH", dir.file("missing.sqlite")}});
    struct { std::string db, sql; const char* says; EngineError::Code code; bool open; } cases[] = {
        {dir.path(), "SELEC * FROM t", "near \"SELEC\": syntax error", EngineError::General, true},
        {dir.path(), "SELECT * FROM nosuch", "no such table: nosuch", EngineError::General, true},
        {dir.path(), "SELECT NOFIELD FROM t", "no such column: NOFIELD", EngineError::General, true},
        {dir.path(), "UPDATE t SET NAME = 'x'", "returns no rows", EngineError::General, true},
        {dir.path(), "INSERT INTO t VALUES ('much too long for it')", "NAME", EngineError::InvalidValue, false},
        {dir.path(), "CREATE VIRTUAL TABLE x USING fts5(a)", "not supported", EngineError::NotSupported, false},
        {dir.path(), "   ", "No SQL statement", EngineError::General, false},
        {"GONE", "SELECT 1", "does not exist", EngineError::NotFound, true},
        {"NOALIAS", "SELECT 1", "Unknown database", EngineError::NotFound, true},
    };
    for (const auto& c : cases) {
        Query q(s);
        q.setDatabaseName(c.db);
        q.setSqlText(c.sql);
        try {
            if (c.open) q.open();
            else q.execSQL();
            ADD_FAILURE() << "no error for " << c.sql;
        } catch (const EngineError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.sql << ": " << e.what();
            EXPECT_EQ(e.code(), c.code) << c.sql << ": " << e.what();
        }
        EXPECT_FALSE(q.active());
    }
    // Nothing above wrote to the table: the refused UPDATE was never run.
    auto store = openTableStore(dir.file("T.DBF"), TableType::DBase, OpenOptions{});
    EXPECT_EQ(store->recordCount(), 0u);
}
