// UPDATE, INSERT and DELETE through local SQL reach the dBase files: read back
// through the table engine, with untouched fields kept exactly.
#include <gtest/gtest.h>

#include "engine/error.h"
#include "engine/session.h"
#include "engine/sql/query.h"
#include "engine/table.h"
#include "testutil.h"

using namespace trv;
using trvtest::field;
using trvtest::TempDir;

namespace {

struct Fixture {
    TempDir dir;
    Session s{dir.file("engine.cfg")};
    Fixture() {
        createTableStore(dir.file("stock.dbf"), TableType::DBase,
                         {field("NAME", FieldType::String, 'C', 12), field("QTY", FieldType::Float, 'N', 20, 4),
                          field("DAY", FieldType::Date, 'D', 8), field("OK", FieldType::Boolean, 'L', 1),
                          field("NOTE", FieldType::Memo, 'M', 10)},
                         {}, CreateOptions{0x8B, "CP1252"});
        auto st = openTableStore(dir.file("stock.dbf"), TableType::DBase, OpenOptions{});
        // 17 significant digits: more than a double holds
        st->appendRecord({Value::text("bolt"), Value::decimal("1234567890123.4567"),
                          Value::date(Date::fromYmd(1999, 12, 31)), Value::boolean(true), Value::text("keep me")});
        st->appendRecord({Value::text("nut"), Value::decimal("2.5000"), Value(), Value::boolean(false), Value()});
        st->appendRecord({Value::text("gone"), Value::decimal("9.0000"), Value(), Value(), Value()});
        st->deleteRecord(2);
    }
    int64_t exec(const std::string& sql) {
        Query q(s);
        q.setDatabaseName(dir.path());
        q.setSqlText(sql);
        return q.execSQL();
    }
    // The table as the engine reads it, deleted records hidden.
    std::vector<std::string> table() {
        Table t(s);
        t.setDatabaseName(dir.path());
        t.setTableName("STOCK.DBF");
        t.open();
        std::vector<std::string> r;
        std::vector<Value> row;
        for (int64_t i = 0; t.hasRow(i); ++i) {
            t.readRow(i, row);
            std::string line;
            for (size_t f = 0; f < row.size(); ++f) line += (f ? "|" : "") + row[f].toText();
            r.push_back(line);
        }
        return r;
    }
};

} // namespace

TEST(SqlWrite, ChangesReachTheFile) {
    Fixture f;
    EXPECT_EQ(f.exec("UPDATE stock SET OK = NOT OK, DAY = '2001-02-03' WHERE NAME = 'bolt'"), 1);
    EXPECT_EQ(f.exec("INSERT INTO \"stock.dbf\" (NAME, QTY, DAY, NOTE) VALUES ('washer', 0.125, '2024-02-29', 'new\nline')"), 1);
    EXPECT_EQ(f.exec("INSERT INTO stock (NAME, QTY) SELECT NAME || '2', QTY * 2 FROM stock.dbf WHERE NAME = 'nut'"), 1);
    EXPECT_EQ(f.exec("UPDATE stock SET QTY = QTY + 1 WHERE NAME LIKE 'nut%'"), 2);
    EXPECT_EQ(f.exec("DELETE FROM stock WHERE NAME = 'nut'"), 1);
    EXPECT_EQ(f.table(), (std::vector<std::string>{
                             // QTY and NOTE were not assigned: their stored digits and memo stay as they were
                             "bolt|1234567890123.4567|2001-02-03|F|keep me",
                             "washer|0.1250|2024-02-29||new\nline",
                             "nut2|6.0000|||",
                         }));
    // The deleted record is flagged, not removed (dBase), and SQL does not see it.
    auto st = openTableStore(f.dir.file("stock.dbf"), TableType::DBase, OpenOptions{});
    EXPECT_EQ(st->recordCount(), 5u);
    EXPECT_TRUE(st->isDeleted(1));
    EXPECT_TRUE(st->isDeleted(2));
    Query q(f.s);
    q.setDatabaseName(f.dir.path());
    q.setSqlText("SELECT COUNT(*) FROM stock");
    q.open();
    EXPECT_EQ(q.field(0).asInteger(), 3);
}

TEST(SqlWrite, RefusedValueLeavesTheRecordAndSaysWhy) {
    Fixture f;
    try {
        f.exec("UPDATE stock SET NAME = 'a name much too long' WHERE NAME = 'nut'");
        ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.code(), EngineError::InvalidValue) << e.what();
        EXPECT_NE(std::string(e.what()).find("NAME"), std::string::npos) << e.what();
    }
    EXPECT_EQ(f.table()[1], "nut|2.5000||F|");
}

TEST(SqlWrite, FilesAreFreeBetweenStatementsAndOthersWritesAreSeen) {
    Fixture f;
    Query q(f.s);
    q.setDatabaseName(f.dir.path());
    q.setSqlText("SELECT NAME FROM stock WHERE NAME = 'late'");
    q.open();
    EXPECT_TRUE(q.isEmpty());
    q.close();
    // No statement runs, so the table can be opened exclusively (pack, index changes).
    {
        Table t(f.s);
        t.setDatabaseName(f.dir.path());
        t.setTableName("stock.dbf");
        t.setExclusive(true);
        ASSERT_NO_THROW(t.open());
    }
    // Another writer appends: the next statement finds the record, even
    // through the key list the first lookup built.
    openTableStore(f.dir.file("stock.dbf"), TableType::DBase, OpenOptions{})
        ->appendRecord({Value::text("late"), Value(), Value(), Value(), Value()});
    q.open();
    EXPECT_EQ(q.recordCount(), 1);
    q.refresh();
    EXPECT_EQ(q.recordCount(), 1);
}

// A live result: edits, appends and deletes of its rows reach the file at once,
// the row stays where it was, and untouched columns (the memo) are not rewritten.
TEST(SqlWrite, LiveQueryWritesThroughToTheFile) {
    Fixture f;
    Query q(f.s);
    q.setDatabaseName(f.dir.path());
    q.setRequestLive(true);
    q.setSqlText("SELECT QTY, NAME AS WHAT FROM stock WHERE QTY > 2 ORDER BY 2");
    q.open();
    ASSERT_TRUE(q.live());
    ASSERT_EQ(q.recordCount(), 2);
    EXPECT_EQ(q.fieldCount(), 2);  // the rowid the result carries is not a field
    q.first();
    EXPECT_EQ(q.field(1).asString(), "bolt");
    q.edit();
    q.fieldByName("WHAT").setAsString("screw");
    q.post();
    q.next();
    q.edit();
    q.fieldByName("QTY").setAsFloat(1);  // no longer matches, still shown
    q.post();
    EXPECT_EQ(q.recNo(), 2);
    EXPECT_EQ(q.fieldByName("QTY").asString(), "1.0000");
    q.append();
    q.fieldByName("WHAT").setAsString("pin");
    q.fieldByName("QTY").setAsFloat(7);
    q.post();
    EXPECT_EQ(q.recordCount(), 3);
    EXPECT_EQ(f.table(), (std::vector<std::string>{"screw|1234567890123.4567|1999-12-31|T|keep me",
                                                   "nut|1.0000||F|", "pin|7.0000|||"}));
    q.first();
    q.deleteRecord();
    EXPECT_EQ(q.recordCount(), 2);
    EXPECT_EQ(q.fieldByName("WHAT").asString(), "nut");
    EXPECT_EQ(f.table(), (std::vector<std::string>{"nut|1.0000||F|", "pin|7.0000|||"}));
    // A refused value leaves the row as it was, in the file and in the result.
    q.edit();
    q.fieldByName("WHAT").setAsString("a name much too long");
    EXPECT_THROW(q.post(), EngineError);
    q.cancel();
    EXPECT_EQ(q.fieldByName("WHAT").asString(), "nut");
    EXPECT_EQ(f.table()[0], "nut|1.0000||F|");
    q.refresh();
    EXPECT_EQ(q.recordCount(), 1);  // 'nut' no longer matches once run again
}

// What cannot be traced back to single rows of one table opens read-only.
TEST(SqlWrite, LiveRequestOnOtherStatementsGivesReadOnlyRows) {
    Fixture f;
    for (const char* sql : {"SELECT COUNT(*) FROM stock", "SELECT DISTINCT NAME FROM stock",
                            "SELECT NAME, QTY * 2 FROM stock", "SELECT a.NAME FROM stock a, stock b",
                            "SELECT a.NAME FROM stock a JOIN stock b ON a.NAME = b.NAME",
                            "SELECT NAME FROM stock GROUP BY NAME", "SELECT NAME FROM stock UNION SELECT 'x'"}) {
        Query q(f.s);
        q.setDatabaseName(f.dir.path());
        q.setRequestLive(true);
        q.setSqlText(sql);
        ASSERT_NO_THROW(q.open()) << sql;
        EXPECT_FALSE(q.live()) << sql;
        EXPECT_THROW(q.edit(), EngineError) << sql;
    }
}
