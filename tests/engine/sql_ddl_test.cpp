// Table and index definitions by SQL: on a directory of table files they are
// carried out on the files (read back by the engine, by Perl's XBase for dBase
// and by pxlib for Paradox); on PostgreSQL they pass through to the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <random>

#include "dbfcheck.h"
#include "engine/error.h"
#include "engine/session.h"
#include "engine/sql/ddl.h"
#include "engine/sql/query.h"
#include "engine/table.h"
#include "px_oracle.h"
#include "sql_server.h"
#include "testutil.h"

using namespace trv;
using trvtest::field;
using trvtest::TempDir;
namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename() == "engine.cfg") continue;
        std::ifstream f(e.path(), std::ios::binary);
        files[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(f), {});
    }
    return files;
}

// "NAME:Type:size.decimals" per field, as the engine reads the table.
std::string layout(const std::string& path) {
    auto s = openTableStore(path, TableType::Default, {});
    std::string r;
    for (const auto& f : s->fields())
        r += (r.empty() ? "" : " ") + f.name + ":" + engineTypeName(f.type) + ":" + std::to_string(f.size) + "." +
             std::to_string(f.decimals);
    return r;
}

std::string indexNames(const std::string& path) {
    auto s = openTableStore(path, TableType::Default, {});
    std::string r;
    for (const auto& ix : s->indexes()) r += (r.empty() ? "" : " ") + (ix.primary ? std::string("<primary>") : ix.name);
    return r;
}

// dBase fields as the independent reader sees them: "NAME C 50 0 ...".
std::string xbaseFields(const std::string& path) {
    auto d = trvtest::perlDump(path);
    if (!d.ok) return "XBase failed: " + d.error;
    std::string r;
    for (const auto& f : d.fields)
        r += (r.empty() ? "" : " ") + f.name + " " + f.type + " " + std::to_string(f.length) + " " + std::to_string(f.decimals);
    return r;
}

void expectXBaseAgrees(const std::string& path) {
    auto d = trvtest::perlDump(path);
    ASSERT_TRUE(d.ok) << d.error;
    auto diffs = trvtest::compareWithEngine(path, d);
    EXPECT_TRUE(diffs.empty()) << diffs[0];
}

struct Dir {
    TempDir dir;
    Session s{dir.file("engine.cfg")};

    int64_t exec(const std::string& sql) {
        Query q(s);
        q.setDatabaseName(dir.path());
        q.setSqlText(sql);
        return q.execSQL();
    }
    std::string rows(const std::string& sql) {
        Query q(s);
        q.setDatabaseName(dir.path());
        q.setSqlText(sql);
        q.open();
        std::string r;
        for (q.first(); !q.eof(); q.next()) {
            for (int i = 0; i < q.fieldCount(); ++i) r += (i ? "|" : "") + q.field(i).asString();
            r += "\n";
        }
        return r;
    }
    std::string path(const std::string& name) const { return dir.file(name); }

    // orders.dbf: a dBase IV table with a memo, a production index of two
    // tags and a deleted record; orders.db: a keyed Paradox table.
    void orders() {
        createTableStore(path("orders.dbf"), TableType::DBase,
                         {field("ID", FieldType::Float, 'N', 6), field("NAME", FieldType::String, 'C', 12),
                          field("QTY", FieldType::Float, 'N', 10, 2), field("NOTE", FieldType::Memo, 'M', 10)},
                         {}, CreateOptions{0x8B, "CP850"});
        auto d = openTableStore(path("orders.dbf"), TableType::Default, OpenOptions{true, false});
        for (int i = 0; i < 30; ++i)
            d->appendRecord({Value::integer(i), Value::text("n\xC3\xA4me " + std::to_string(29 - i)),
                             Value::decimal(std::to_string(i) + ".25"), i % 4 ? Value::text("memo " + std::to_string(i)) : Value()});
        d->deleteRecord(7);
        IndexDef byName;
        byName.name = "BYNAME";
        byName.fields = "NAME";
        IndexDef byQty;
        byQty.name = "BYQTY";
        byQty.expression = "STR(QTY,10,2)+NAME";
        byQty.isExpression = true;
        d->addIndex(byName, {});
        d->addIndex(byQty, {});
        d.reset();

        IndexDef key;
        key.primary = true;
        key.fields = "Id";
        createTableStore(path("orders.db"), TableType::Paradox,
                         {field("Id", FieldType::Integer, 'I', 0), field("Name", FieldType::String, 'A', 20),
                          field("Note", FieldType::Memo, 'M', 10)},
                         {key}, {});
        auto p = openTableStore(path("orders.db"), TableType::Default, {});
        for (int i = 0; i < 30; ++i)
            p->appendRecord({Value::integer(i), Value::text("name " + std::to_string(29 - i)), Value::text(std::string(size_t(i * 3), 'x'))});
    }
};

// The create-table window's statement, one line per field.
const char* const Employee = "CREATE TABLE EMPLOYEE (\n"
                             "ID INTEGER,\n"
                             "NAME CHARACTER (50),\n"
                             "AMOUNT NUMERIC (20,4),\n"
                             "NOTES BLOB (0,1))";

} // namespace

TEST(SqlDdl, TypeNamesMapOntoBothFormats) {
    // the add-field templates with their parameters filled in, as the window expands them
    struct Case {
        const char* type;
        const char* paradox;  // engine type:size.decimals, or the error
        const char* dbase;
    } cases[] = {
        {"SMALLINT", "SmallInt:0.0", "SmallInt:6.0"},
        {"INTEGER", "Integer:0.0", "Integer:11.0"},
        {"DECIMAL(10,2)", "BCD:10.2", "!no field for DECIMAL"},
        {"NUMERIC(10,2)", "Float:0.0", "Float:10.2"},
        {"FLOAT(20,4)", "Float:0.0", "Float:20.4"},
        {"CHARACTER(50)", "String:50.0", "String:50.0"},
        {"VARCHAR(50)", "String:50.0", "String:50.0"},
        {"DATE", "Date:0.0", "Date:8.0"},
        {"BOOLEAN", "Boolean:0.0", "Boolean:1.0"},
        {"BLOB(20,1)", "Memo:20.0", "Memo:10.0"},
        {"BLOB(20,2)", "Blob:20.0", "Blob:10.0"},
        {"BLOB(20,3)", "FmtMemo:20.0", "!no field for BLOB"},
        {"BLOB(20,4)", "ParadoxOle:20.0", "DBaseOle:10.0"},
        {"BLOB(20,5)", "Graphic:20.0", "!no field for BLOB"},
        {"TIME", "Time:0.0", "!no field for TIME"},
        {"TIMESTAMP", "DateTime:0.0", "!no field for TIMESTAMP"},
        {"MONEY", "Currency:0.0", "Float:20.4"},
        {"AUTOINC", "AutoInc:0.0", "AutoInc:4.0"},
        {"BYTES(8)", "Bytes:8.0", "!no field for BYTES"},
        {"INT", "Integer:0.0", "Integer:11.0"},
        {"char(3)", "String:3.0", "String:3.0"},
        {"BLOB(0,9)", "!subtype 9", "!subtype 9"},
        {"BLOB", "!BLOB(n,s)", "!BLOB(n,s)"},
        {"CHARACTER", "!CHARACTER(n)", "!CHARACTER(n)"},
        {"DATE(4)", "!takes no size", "!takes no size"},
        {"NUMERIC(2,4)", "!scale", "!scale"},
        {"BYTES(0)", "!size of 0", "!size of 0"},
        {"DECIMAL(40,2)", "!precision of 40", "!no field for DECIMAL"},
        {"SERIAL", "!not known", "!not known"},
    };
    ASSERT_EQ(sql::sqlTypeRows().size(), 19u);
    for (const auto& c : cases) {
        auto parsed = sql::parseDefinition(std::string("ALTER TABLE t ADD F ") + c.type);
        const sql::SqlType& t = parsed.changes.at(0).column.type;
        for (auto [format, want] : {std::pair{TableType::Paradox, c.paradox}, std::pair{TableType::DBase, c.dbase}}) {
            std::string got;
            try {
                FieldDef d = sql::fieldForSqlType("F", t, format);
                got = std::string(engineTypeName(d.type)) + ":" + std::to_string(d.size) + "." + std::to_string(d.decimals);
            } catch (const EngineError& e) {
                got = std::string("!") + e.what();
            }
            if (want[0] == '!') EXPECT_NE(got.find(want + 1), std::string::npos) << c.type << ": " << got;
            else EXPECT_EQ(got, want) << c.type;
        }
    }
}

TEST(SqlDdl, CreateTableMakesParadoxOrDBaseFilesByTheName) {
    Dir d;
    // no extension: Paradox, named as written
    d.exec(Employee);
    ASSERT_TRUE(fs::exists(d.path("EMPLOYEE.DB")));
    EXPECT_EQ(layout(d.path("EMPLOYEE.DB")), "ID:Integer:0.0 NAME:String:50.0 AMOUNT:Float:0.0 NOTES:Memo:10.0");
    // the same fields in quoted names with extensions
    std::string body = std::string(Employee).substr(std::string(Employee).find(" (\n"));
    d.exec("CREATE TABLE \"new.db\"" + body);
    EXPECT_EQ(layout(d.path("new.db")), layout(d.path("EMPLOYEE.DB")));
    d.exec("CREATE TABLE \"emp.dbf\"" + body + ";");
    EXPECT_EQ(xbaseFields(d.path("emp.dbf")), "ID N 11 0 NAME C 50 0 AMOUNT N 20 4 NOTES M 10 0");

    // every type of the create-table list, in both formats
    d.exec("CREATE TABLE ALLTYPES (S SMALLINT, I INTEGER, N NUMERIC (20,4), F FLOAT (20,4), C CHARACTER (50), "
           "V VARCHAR (50), D DATE, B BOOLEAN, M BLOB (0,1), BI BLOB (0,2), FM BLOB (0,3), O BLOB (0,4), G BLOB (0,5), "
           "T TIME, TS TIMESTAMP, MO MONEY, A AUTOINC, BY BYTES (16), DE DECIMAL (12,3))");
    EXPECT_EQ(layout(d.path("ALLTYPES.DB")),
              "S:SmallInt:0.0 I:Integer:0.0 N:Float:0.0 F:Float:0.0 C:String:50.0 V:String:50.0 D:Date:0.0 B:Boolean:0.0 "
              "M:Memo:10.0 BI:Blob:0.0 FM:FmtMemo:0.0 O:ParadoxOle:0.0 G:Graphic:0.0 T:Time:0.0 TS:DateTime:0.0 "
              "MO:Currency:0.0 A:AutoInc:0.0 BY:Bytes:16.0 DE:BCD:32.3");
    auto px = trvtest::pxlibRead(d.path("ALLTYPES.DB"));
    EXPECT_TRUE(px.ok) << px.error;
    EXPECT_EQ(px.fields.size(), 19u);
    d.exec("CREATE TABLE \"alltypes.dbf\" (S SMALLINT, I INTEGER, N NUMERIC (20,4), F FLOAT (20,4), C CHARACTER (50), "
           "V VARCHAR (50), D DATE, B BOOLEAN, M BLOB (0,1), BI BLOB (0,2), O BLOB (0,4), MO MONEY)");
    EXPECT_EQ(xbaseFields(d.path("alltypes.dbf")),
              "S N 6 0 I N 11 0 N N 20 4 F F 20 4 C C 50 0 V C 50 0 D D 8 0 B L 1 0 M M 10 0 BI B 10 0 O G 10 0 MO F 20 4");
    // an autoincrement field needs dBase 7
    d.exec("CREATE TABLE \"counted.dbf\" (A AUTOINC, NAME CHARACTER (10))");
    EXPECT_EQ(xbaseFields(d.path("counted.dbf")), "A + 4 0 NAME C 10 0");

    // a primary key
    d.exec("CREATE TABLE keyed (Id INTEGER, Name CHARACTER (10), PRIMARY KEY (Id))");
    EXPECT_EQ(indexNames(d.path("keyed.db")), "<primary>");

    // The new tables take rows at once through the same connection.
    d.exec("INSERT INTO EMPLOYEE (ID, NAME, AMOUNT, NOTES) VALUES (7, 'Ann', 12.5, 'long note')");
    d.exec("INSERT INTO \"emp.dbf\" (ID, NAME, AMOUNT) VALUES (8, 'Bob', 1.2345)");
    d.exec("INSERT INTO counted (NAME) VALUES ('one'); INSERT INTO counted (NAME) VALUES ('two')");
    EXPECT_EQ(d.rows("SELECT ID, NAME, NOTES FROM EMPLOYEE"), "7|Ann|long note\n");
    EXPECT_EQ(d.rows("SELECT NAME, AMOUNT FROM emp"), "Bob|1.2345\n");
    EXPECT_EQ(d.rows("SELECT A, NAME FROM counted"), "1|one\n2|two\n");
    expectXBaseAgrees(d.path("emp.dbf"));
    expectXBaseAgrees(d.path("counted.dbf"));
}

TEST(SqlDdl, AlterTableAddsAndDropsFieldsKeepingEveryRecord) {
    Dir d;
    d.orders();
    const std::string before = d.rows("SELECT ID, NAME, QTY, NOTE FROM \"orders.dbf\" ORDER BY ID");
    // the add-field window's two lines, then the field commands' DROP
    d.exec("ALTER TABLE \"orders.dbf\"\n ADD QTY2 NUMERIC(10,2)");
    d.exec("ALTER TABLE \"orders.dbf\"\n ADD FLAG BOOLEAN, ADD BIG BLOB(0,2)");
    EXPECT_EQ(xbaseFields(d.path("orders.dbf")),
              "ID N 6 0 NAME C 12 0 QTY N 10 2 NOTE M 10 0 QTY2 N 10 2 FLAG L 1 0 BIG B 10 0");
    d.exec("UPDATE \"orders.dbf\" SET QTY2 = QTY * 2, FLAG = ID % 2 WHERE ID < 3");
    EXPECT_EQ(d.rows("SELECT ID, NAME, QTY, NOTE FROM \"orders.dbf\" ORDER BY ID"), before);
    EXPECT_EQ(d.rows("SELECT ID, QTY2, FLAG FROM \"orders.dbf\" WHERE ID < 3 OR ID = 29 ORDER BY ID"),
              "0|0.50|F\n1|2.50|T\n2|4.50|F\n29||\n");
    {
        auto s = openTableStore(d.path("orders.dbf"), TableType::Default, {});
        EXPECT_EQ(s->recordCount(), 30u);
        EXPECT_TRUE(s->isDeleted(7));  // a restructure is not a pack
        EXPECT_EQ(s->readValue(9, 3).toText(), "memo 9");
        EXPECT_EQ(s->codePage(), "CP850");
    }
    EXPECT_EQ(indexNames(d.path("orders.dbf")), "BYNAME BYQTY");
    expectXBaseAgrees(d.path("orders.dbf"));

    // Dropping QTY takes the tag whose key names it; the other tag stays and keeps order.
    d.exec("ALTER TABLE \"orders.dbf\"\n DROP QTY");
    d.exec("ALTER TABLE \"orders.dbf\" DROP BIG, DROP FLAG");
    EXPECT_EQ(xbaseFields(d.path("orders.dbf")), "ID N 6 0 NAME C 12 0 NOTE M 10 0 QTY2 N 10 2");
    EXPECT_EQ(indexNames(d.path("orders.dbf")), "BYNAME");
    expectXBaseAgrees(d.path("orders.dbf"));
    {
        Table t(d.s);
        t.setDatabaseName(d.dir.path());
        t.setTableName("orders.dbf");
        t.setIndexName("BYNAME");
        t.open();
        std::vector<Value> row;
        ASSERT_TRUE(t.hasRow(0));
        t.readRow(0, row);
        EXPECT_EQ(row[0].toText(), "29");
    }
    // Without its memo fields the table loses its memo file, and its memo bit.
    d.exec("ALTER TABLE \"orders.dbf\" DROP NOTE");
    EXPECT_FALSE(fs::exists(d.path("orders.dbt")));
    EXPECT_EQ(trvtest::perlDump(d.path("orders.dbf")).version, 0x03);
    expectXBaseAgrees(d.path("orders.dbf"));

    // Paradox: the statement quotes the file name; the key stays, as do the records.
    d.exec("ALTER TABLE \"orders.db\"\n ADD QTY NUMERIC(10,2)");
    d.exec("ALTER TABLE \"orders.db\"\n DROP Note");
    EXPECT_EQ(layout(d.path("orders.db")), "Id:Integer:0.0 Name:String:20.0 QTY:Float:0.0");
    EXPECT_EQ(indexNames(d.path("orders.db")), "<primary>");
    EXPECT_EQ(d.rows("SELECT COUNT(*), MIN(Name), MAX(Id) FROM orders WHERE QTY IS NULL"), "30|name 0|29\n");
    auto px = trvtest::pxlibRead(d.path("orders.db"));
    ASSERT_TRUE(px.ok) << px.error;
    auto store = openTableStore(d.path("orders.db"), TableType::Default, {});
    auto diffs = trvtest::compareWithPxlib(*store, px);
    EXPECT_TRUE(diffs.empty()) << diffs[0];
}

TEST(SqlDdl, IndexStatementsOfTheIndexCommands) {
    Dir d;
    d.orders();
    // dBase: ascending, unique and descending tags; dropped by both spellings
    d.exec("CREATE INDEX BYID ON \"orders.dbf\" (ID)");
    d.exec("CREATE UNIQUE INDEX UID ON \"orders.dbf\" (ID)");
    d.exec("CREATE DESC INDEX DNAME ON orders.dbf (NAME, ID)");
    {
        auto s = openTableStore(d.path("orders.dbf"), TableType::Default, {});
        std::map<std::string, IndexDef> ix;
        for (const auto& i : s->indexes()) ix[i.name] = i;
        ASSERT_EQ(ix.size(), 5u);
        EXPECT_TRUE(ix["UID"].unique);
        EXPECT_TRUE(ix["DNAME"].descending);
        EXPECT_EQ(ix["DNAME"].expression, "NAME+STR(ID,6,0)");
    }
    d.exec("DROP INDEX \"orders.dbf\".\"BYID\"");
    d.exec("DROP INDEX UID ON \"orders.dbf\"");
    d.exec("DROP INDEX orders.dbf.DNAME");
    EXPECT_EQ(indexNames(d.path("orders.dbf")), "BYNAME BYQTY");
    expectXBaseAgrees(d.path("orders.dbf"));

    // Paradox: a secondary index, and the key itself
    d.exec("CREATE INDEX ByName ON \"orders.db\" (Name)");
    EXPECT_EQ(indexNames(d.path("orders.db")), "<primary> ByName");
    d.exec("DROP INDEX \"orders.db\".\"ByName\"");
    EXPECT_EQ(indexNames(d.path("orders.db")), "<primary>");
    d.exec("DROP INDEX \"orders.db\".PRIMARY");
    EXPECT_EQ(indexNames(d.path("orders.db")), "");

    d.exec("DROP TABLE \"orders.db\"");
    EXPECT_FALSE(fs::exists(d.path("orders.db")));
    EXPECT_THROW(d.rows("SELECT * FROM \"orders.db\""), EngineError);
}

TEST(SqlDdl, RefusedStatementsSayWhyAndLeaveTheFiles) {
    Dir d;
    d.orders();
    d.exec("CREATE INDEX ByName ON \"orders.db\" (Name)");
    const auto files = snapshot(d.dir.path());
    struct Case {
        const char* sql;
        const char* says;
    } cases[] = {
        {"CREATE TABLE T1 (A FOO)", "FOO is not known"},
        {"CREATE TABLE T1 (A CHARACTER (300))", "300"},
        {"CREATE TABLE \"t1.dbf\" (A CHARACTER (255))", "1 to 254"},
        {"CREATE TABLE \"t1.dbf\" (A TIME)", "dBase tables have no field for TIME"},
        {"CREATE TABLE \"t1.dbf\" (A NUMERIC (30,2))", "width of 30"},
        {"CREATE TABLE T1 (A NUMERIC (,4))", "size is missing"},
        {"CREATE TABLE T1 (A BYTES (0))", "size of 0"},
        {"CREATE TABLE T1 (A BLOB (0,9))", "subtype 9"},
        {"CREATE TABLE T1 (A INTEGER, A DATE)", "named twice"},
        {"CREATE TABLE T1 (A INTEGER, PRIMARY KEY (B))", "B"},
        {"CREATE TABLE T1 (A INTEGER, B DATE, PRIMARY KEY (B))", "first fields"},
        {"CREATE TABLE \"t1.dbf\" (A INTEGER, PRIMARY KEY (A))", "no primary key"},
        {"CREATE TABLE \"t1.txt\" (A INTEGER)", "only Paradox"},
        {"CREATE TABLE T1", "expected '('"},
        {"CREATE TABLE EMPLOYEE (", "a name is missing at the end"},  // a grid with no complete row
        {"CREATE TABLE T1 (A INTEGER NOT NULL)", "expected ')' near \"NOT\""},
        {"CREATE TABLE \"ORDERS.DB\" (A INTEGER)", "already exists"},
        {"ALTER TABLE \"orders.db\" ADD name CHARACTER (5)", "already exists"},
        {"ALTER TABLE \"orders.db\" DROP Nope", "has no field Nope"},
        {"ALTER TABLE \"orders.db\" DROP Id", "primary key"},
        {"ALTER TABLE \"orders.db\" ADD B BYTES (300)", "300"},
        {"ALTER TABLE \"orders.db\" DROP Id, DROP Name, DROP Note", "at least one field"},
        {"ALTER TABLE \"orders.dbf\" ADD T TIMESTAMP", "dBase tables have no field for TIMESTAMP"},
        {"ALTER TABLE \"orders.dbf\" ADD A AUTOINC", "dBase IV tables have no field for AutoInc"},
        {"ALTER TABLE \"orders.dbf\" ADD W NUMERIC(30,2)", "width of 30"},
        {"ALTER TABLE \"orders.dbf\" ADD NAME2 CHARACTER (10), ADD NAME CHARACTER (3)", "NAME already exists"},
        {"ALTER TABLE \"orders.dbf\" ADD A_NAME_TOO_LONG DATE", "at most 10 characters"},
        {"ALTER TABLE \"orders.dbf\" RENAME NAME", "expected ADD or DROP"},
        {"ALTER TABLE nope ADD X INTEGER", "does not exist: nope"},
        {"CREATE INDEX I ON \"orders.dbf\" (NOPE)", "has no field NOPE"},
        {"CREATE INDEX BYNAME ON \"orders.dbf\" (ID)", "already exists"},
        {"CREATE INDEX I ON \"orders.dbf\" (NOTE)", "cannot be indexed"},
        {"CREATE DESC INDEX I ON \"orders.db\" (Name)", "ascending"},
        {"DROP INDEX \"orders.dbf\".\"NOPE\"", "does not exist"},
        {"DROP INDEX NOPE ON \"orders.db\"", "does not exist"},
        {"DROP INDEX ByName", "table.index"},
        {"DROP TABLE nope", "does not exist"},
    };
    for (const auto& c : cases) {
        try {
            d.exec(c.sql);
            ADD_FAILURE() << c.sql << ": no error";
        } catch (const EngineError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.sql << ": " << e.what();
        }
        ASSERT_TRUE(snapshot(d.dir.path()) == files) << c.sql << " changed the files";
    }
    // A script runs up to the definition that is refused.
    EXPECT_THROW(d.exec("CREATE TABLE T2 (A INTEGER); CREATE TABLE T3 (A FOO)"), EngineError);
    EXPECT_TRUE(fs::exists(d.path("T2.DB")));
    EXPECT_FALSE(fs::exists(d.path("T3.DB")));
    // Opening a definition for its rows is refused before it runs.
    Query q(d.s);
    q.setDatabaseName(d.dir.path());
    q.setSqlText("CREATE TABLE T4 (A INTEGER)");
    EXPECT_FALSE(q.returnsRows());
    EXPECT_THROW(q.open(), EngineError);
    EXPECT_FALSE(fs::exists(d.path("T4.DB")));
}

TEST(SqlDdl, ATableInUseIsNotRestructured) {
    Dir d;
    d.orders();
    Table t(d.s);
    t.setDatabaseName(d.dir.path());
    t.setTableName("orders.dbf");
    t.open();
    const auto files = snapshot(d.dir.path());
    try {
        d.exec("ALTER TABLE \"orders.dbf\" ADD X DATE");
        ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.code(), EngineError::Locked) << e.what();
    }
    EXPECT_TRUE(snapshot(d.dir.path()) == files);
    t.close();
    // A query still reading another table does not hold this one back, and
    // the next statement sees the new field.
    Query other(d.s);
    other.setDatabaseName(d.dir.path());
    other.setSqlText("SELECT o.Id FROM orders o, orders p");
    other.open();
    ASSERT_FALSE(other.eof());
    EXPECT_EQ(d.rows("SELECT COUNT(*) FROM \"orders.dbf\""), "29\n");
    d.exec("ALTER TABLE \"orders.dbf\" ADD X DATE");
    EXPECT_NE(layout(d.path("orders.dbf")).find("X:Date"), std::string::npos);
    EXPECT_EQ(d.rows("SELECT COUNT(*) FROM \"orders.dbf\" WHERE X IS NULL"), "29\n");
    other.last();
    EXPECT_EQ(other.recordCount(), 900);
}

// The dBase store's restructure by itself: conversions, Visual FoxPro null
// and autoincrement fields, an abort, and a run cut between its renames.
TEST(DbfRestructure, ConvertsKeepsCountersAndStopsCleanly) {
    TempDir dir;
    const std::string path = dir.file("V.DBF");
    FieldDef note = field("NOTE", FieldType::Memo, 'M', 4);
    note.nullable = true;
    FieldDef id = field("ID", FieldType::AutoInc, 'I', 4);
    createTableStore(path, TableType::FoxPro,
                     {id, field("NAME", FieldType::String, 'C', 8), note, field("AMT", FieldType::Float, 'N', 8, 2)}, {},
                     CreateOptions{0x30, "CP1252"});
    {
        auto s = openTableStore(path, TableType::Default, {});
        for (int i = 0; i < 5; ++i)
            s->appendRecord({Value(), Value::text("r" + std::to_string(i)), i % 2 ? Value::text("m" + std::to_string(i)) : Value(),
                             Value::decimal(std::to_string(i) + ".50")});
    }
    auto s = openTableStore(path, TableType::Default, OpenOptions{true, false});
    RestructureSpec wanted;
    wanted.fields = s->fields();
    wanted.source = {0, 1, 2, 3};
    wanted.fields[3] = field("AMT", FieldType::String, 'C', 10);  // a number becomes text
    FieldDef extra = field("WHEN", FieldType::DateTime, 'T', 8);
    extra.nullable = true;
    wanted.fields.push_back(extra);
    wanted.source.push_back(-1);

    const auto files = snapshot(dir.path());
    EXPECT_THROW(s->restructure(wanted, [](int, const std::string&) { return false; }), EngineError);
    EXPECT_TRUE(snapshot(dir.path()) == files);

    s->restructure(wanted, {});
    std::string got;
    for (const auto& f : s->fields()) got += f.name + ":" + engineTypeName(f.type) + ":" + std::to_string(f.size) + " ";
    EXPECT_EQ(got, "ID:AutoInc:4 NAME:String:8 NOTE:Memo:4 AMT:String:10 WHEN:DateTime:8 ");
    std::vector<Value> row;
    s->readRecord(3, row);
    EXPECT_EQ(row[0].toText(), "4");
    EXPECT_EQ(row[2].toText(), "m3");
    EXPECT_EQ(row[3].toText(), "3.50");
    EXPECT_TRUE(row[4].isNull());
    s->readRecord(2, row);
    EXPECT_TRUE(row[2].isNull());  // null memo stays null though its bit moved
    // the counter goes on where it was
    s->appendRecord({Value(), Value::text("new"), Value(), Value::text("x"), Value()});
    s->readRecord(5, row);
    EXPECT_EQ(row[0].toText(), "6");
    s.reset();
    expectXBaseAgrees(path);

    // A value that does not fit its new field stops the restructure.
    auto s2 = openTableStore(path, TableType::Default, OpenOptions{true, false});
    RestructureSpec narrow;
    narrow.fields = s2->fields();
    narrow.source = {0, 1, 2, 3, 4};
    narrow.fields[1].size = 1;
    const auto before = snapshot(dir.path());
    try {
        s2->restructure(narrow, {});
        ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
        EXPECT_NE(std::string(e.what()).find("record 1"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(snapshot(dir.path()) == before);
}

TEST(DbfRestructure, ARunCutBetweenItsRenamesIsFinishedByTheNextOpen) {
    Dir d;
    d.orders();
    const std::string path = d.path("orders.dbf"), memo = d.path("orders.dbt"), mdx = d.path("orders.mdx");
    auto slurp = [](const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    auto spit = [](const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; };
    const std::string oldDbf = slurp(path), oldMdx = slurp(mdx);
    d.exec("ALTER TABLE \"orders.dbf\" ADD X DATE");
    // the memo file already replaced, the index and the table not yet
    spit(mdx + ".tmp-1", slurp(mdx));
    spit(path + ".tmp-1", slurp(path));
    spit(mdx, oldMdx);
    spit(path, oldDbf);
    spit(path + ".trv-pack", memo + ".tmp-1\t" + memo + "\n" + mdx + ".tmp-1\t" + mdx + "\n" + path + ".tmp-1\t" + path + "\n");
    EXPECT_NE(layout(path).find("X:Date"), std::string::npos);
    EXPECT_FALSE(fs::exists(path + ".trv-pack"));
    EXPECT_EQ(d.rows("SELECT COUNT(*), MAX(NOTE) FROM \"orders.dbf\" WHERE X IS NULL"), "29|memo 9\n");
    expectXBaseAgrees(path);
}

TEST(DbfRestructure, AKilledRestructureLeavesTheOldTableOrTheNew) {
    TempDir dir;
    const std::string path = dir.file("T.DBF");
    const uint32_t total = 6000;
    createTableStore(path, TableType::DBase,
                     {field("ID", FieldType::Float, 'N', 8), field("NAME", FieldType::String, 'C', 20),
                      field("NOTE", FieldType::Memo, 'M', 10)},
                     {}, CreateOptions{0x8B, "CP1252"});
    {
        auto s = openTableStore(path, TableType::Default, {});
        for (uint32_t i = 0; i < total; ++i)
            s->appendRecord({Value::integer(i), Value::text("name " + std::to_string(i)), Value::text("memo " + std::to_string(i))});
        IndexDef byName;
        byName.name = "BYNAME";
        byName.fields = "NAME";
        s->addIndex(byName, {});
    }
    auto slurp = [](const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    auto spit = [](const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; };
    const std::map<std::string, std::string> original{
        {path, slurp(path)}, {dir.file("T.DBT"), slurp(dir.file("T.DBT"))}, {dir.file("T.MDX"), slurp(dir.file("T.MDX"))}};
    auto restructureInChild = [&] {
        pid_t pid = ::fork();
        if (pid == 0) {
            try {
                auto s = openTableStore(path, TableType::Default, OpenOptions{true, false});
                RestructureSpec wanted;
                wanted.fields = s->fields();
                wanted.fields.insert(wanted.fields.begin(), field("FLAG", FieldType::Boolean, 'L', 1));
                wanted.source = {-1, 0, 1, 2};
                s->restructure(wanted, {});
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        return pid;
    };
    auto waitFor = [](pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    };
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(waitFor(restructureInChild()), 0);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();

    std::mt19937 rng(11);
    int sawOld = 0, sawNew = 0;
    for (int trial = 0; trial < 12; ++trial) {
        for (const auto& [p, bytes] : original) spit(p, bytes);
        pid_t pid = restructureInChild();
        ::usleep(useconds_t(rng() % uint64_t(micros + 1)));
        ::kill(pid, SIGKILL);
        waitFor(pid);

        auto s = openTableStore(path, TableType::Default, {});
        EXPECT_TRUE(s->warnings().empty()) << s->warnings()[0];
        ASSERT_EQ(s->recordCount(), total);
        const int at = s->fields().size() == 4 ? 1 : 0;  // FLAG comes first in the new table
        (at ? sawNew : sawOld)++;
        for (uint32_t r = 0; r < total; r += 97) {
            ASSERT_EQ(s->readValue(r, at).toInt(), int64_t(r)) << "trial " << trial;
            ASSERT_EQ(s->readValue(r, at + 2).toText(), "memo " + std::to_string(r)) << "trial " << trial;
        }
        EXPECT_EQ(s->indexes().size(), 1u);
        s.reset();
        expectXBaseAgrees(path);
    }
    EXPECT_EQ(sawOld + sawNew, 12);
    RecordProperty("old", sawOld);
    RecordProperty("new", sawNew);
}

// The same statements on a PostgreSQL alias go to the server as written.
TEST(SqlDdlPg, StatementsPassThroughToTheServer) {
    TempDir dir;
    Session s(dir.file("engine.cfg"));
    trvtest::addPgAlias(s, "PGDDL");
    auto run = [&](const std::string& alias, const std::string& sql) {
        Query q(s);
        q.setDatabaseName(alias);
        q.setSqlText(sql);
        return q.execSQL();
    };
    auto exec = [&](const std::string& sql) { return run("PGDDL", sql); };
    struct DropSchema {
        std::function<void()> f;
        ~DropSchema() {
            try {
                f();
            } catch (const EngineError&) {
            }
        }
    } dropSchema{[&] { run("PGDDL_ROOT", "DROP SCHEMA IF EXISTS " + trvtest::pgSchema() + " CASCADE"); }};
    auto columns = [&](const std::string& table) {
        Table t(s);
        t.setDatabaseName("PGDDL");
        t.setTableName(table);
        t.open();
        std::string r;
        for (int i = 0; i < t.fieldCount(); ++i)
            r += (i ? " " : "") + t.field(i).name() + ":" + engineTypeName(t.field(i).dataType());
        return r;
    };
    // The create-table window's statement: the memo BLOB becomes a text column.
    exec(Employee);
    EXPECT_EQ(columns("employee"), "id:Integer name:String amount:BCD notes:Memo");

    // Add field and delete field: table names without quotes on a server.
    exec("CREATE TABLE orders (id INTEGER PRIMARY KEY, name VARCHAR(20))");
    exec("ALTER TABLE orders\n ADD QTY NUMERIC(10,2)");
    exec("ALTER TABLE orders\n ADD WHEN_ TIMESTAMP");
    EXPECT_EQ(columns("orders"), "id:Integer name:String qty:BCD when_:DateTime");
    exec("ALTER TABLE orders\n DROP QTY");
    EXPECT_EQ(columns("orders"), "id:Integer name:String when_:DateTime");

    // Index commands: CREATE INDEX runs; DROP INDEX ... ON loses its table.
    exec("CREATE INDEX ByName ON orders (name)");
    {
        Table t(s);
        t.setDatabaseName("PGDDL");
        t.setTableName("orders");
        t.open();
        bool found = false;
        for (const auto& ix : t.indexDefs()) found = found || iequals(ix.name, "byname");
        EXPECT_TRUE(found);
    }
    exec("DROP INDEX ByName ON orders");
    EXPECT_THROW(exec("DROP INDEX ByName"), EngineError);  // gone
}
