// Batch moves: copy into new tables and append to existing ones across table
// files, SQLite and PostgreSQL; mappings, record counts, key violations and
// problems into their side tables, and aborts from the progress callback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dbfcheck.h"
#include "engine/batchmove.h"
#include "engine/error.h"
#include "engine/session.h"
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

IndexDef primaryKey(const char* fields) {
    IndexDef d;
    d.fields = fields;
    d.primary = true;
    return d;
}

// A source table: five customers, one with a blank date.
const char* const SourceRows =
    "1|Ann|12.50|2024-01-05|T\n"
    "2|Bob|7.25|2024-02-10|F\n"
    "3|Cleo|100.00||T\n"
    "4|Dan|0.75|2023-12-31|F\n"
    "5|Eve|3.00|2024-03-01|T\n";

class BatchMoveTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.file("src"));
        fs::create_directories(dir_.file("dst"));
        s_.addAlias("SRC", "STANDARD", {{"PATH", dir_.file("src")}});
        s_.addAlias("DST", "STANDARD", {{"PATH", dir_.file("dst")}});
        std::ofstream(dir_.file("lite.sqlite"));  // an empty file is an empty database
        s_.addAlias("LITE", "SQLITE", {{"PATH", dir_.file("lite.sqlite")}});
        s_.open();
        createTableStore(dir_.file("src/CUST.DBF"), TableType::DBase,
                         {field("ID", FieldType::Integer, 'N', 6), field("NAME", FieldType::String, 'C', 20),
                          field("AMOUNT", FieldType::Float, 'N', 10, 2), field("SOLD", FieldType::Date, 'D', 8),
                          field("PAID", FieldType::Boolean, 'L', 1)},
                         {}, CreateOptions{});
        auto st = openTableStore(dir_.file("src/CUST.DBF"), TableType::DBase, {});
        std::string rows = SourceRows;
        for (size_t at = 0; at < rows.size();) {
            size_t end = rows.find('\n', at);
            std::vector<Value> v;
            std::string line = rows.substr(at, end - at);
            for (size_t p = 0; p <= line.size();) {
                size_t q = line.find('|', p);
                if (q == std::string::npos) q = line.size();
                std::string cell = line.substr(p, q - p);
                v.push_back(cell.empty() ? Value::null() : Value::text(cell));
                p = q + 1;
            }
            v[0] = Value::integer(std::stoll(v[0].toText()));
            v[2] = Value::decimal(v[2].toText());
            if (!v[3].isNull()) v[3] = Value::date(Value::text(v[3].toText()).toDate());
            v[4] = Value::boolean(v[4].toText() == "T");
            st->appendRecord(v);
            at = end + 1;
        }
    }

    // Every record of a table, fields joined by '|', one line each.
    std::string contents(const std::string& db, const std::string& table) {
        Table t(s_);
        t.setDatabaseName(db);
        t.setTableName(table);
        t.setReadOnly(true);
        t.open();
        std::string r;
        std::vector<Value> row;
        for (int64_t i = 0; t.hasRow(i); ++i) {
            t.readRow(i, row);
            for (size_t f = 0; f < row.size(); ++f) r += (f ? "|" : "") + row[f].toText();
            r += '\n';
        }
        return r;
    }

    std::unique_ptr<Table> source(const std::string& db = "SRC", const std::string& table = "CUST.DBF") {
        auto t = std::make_unique<Table>(s_);
        t->setDatabaseName(db);
        t->setTableName(table);
        t->open();
        return t;
    }

    int64_t move(DataSet& src, const std::string& db, const std::string& table, BatchMode mode,
                 const std::function<void(BatchMove&)>& setup = {}) {
        Table dst(s_);
        dst.setDatabaseName(db);
        dst.setTableName(table);
        BatchMove m(s_);
        m.setSource(&src);
        m.setDestination(&dst);
        m.setMode(mode);
        if (setup) setup(m);
        last_ = {0, 0, 0};
        try {
            m.execute();
        } catch (...) {
            last_ = {m.movedCount(), m.keyViolCount(), m.problemCount()};
            throw;
        }
        last_ = {m.movedCount(), m.keyViolCount(), m.problemCount()};
        return m.movedCount();
    }

    void sql(const std::string& db, const std::string& text) {
        Query q(s_);
        q.setDatabaseName(db);
        q.setSqlText(text);
        q.execSQL();
    }

    struct Counts {
        int64_t moved, keyViols, problems;
        bool operator==(const Counts&) const = default;
    };
    TempDir dir_;
    Session s_{dir_.file("engine.cfg")};
    Counts last_{0, 0, 0};
};

} // namespace

// A copy makes a table of the destination's kind from the source's fields and
// moves every record; reading it back gives the source's values.
TEST_F(BatchMoveTest, CopiesIntoEveryKindOfDatabase) {
    struct Case {
        const char* db;
        const char* table;
        const char* expect;  // how the values read back, where a kind shows them its own way
    } cases[] = {
        {"DST", "COPY.DBF", SourceRows},
        // Paradox numbers are floating point: no stored decimals
        {"DST", "COPY.DB",
         "1|Ann|12.5|2024-01-05|T\n2|Bob|7.25|2024-02-10|F\n3|Cleo|100||T\n4|Dan|0.75|2023-12-31|F\n"
         "5|Eve|3|2024-03-01|T\n"},
        {"LITE", "copy", SourceRows},
        {"DST", "COPY.TXT", SourceRows},
    };
    auto src = source();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.db) + "/" + c.table);
        EXPECT_EQ(move(*src, c.db, c.table, BatchMode::Copy), 5);
        EXPECT_EQ(contents(c.db, c.table), c.expect);
    }
    // Read by independent readers as well.
    auto dump = trvtest::perlDump(dir_.file("dst/COPY.DBF"));
    ASSERT_TRUE(dump.ok) << dump.error;
    EXPECT_EQ(trvtest::compareWithEngine(dir_.file("dst/COPY.DBF"), dump), std::vector<std::string>{});
    EXPECT_EQ(dump.fields[1].name, "NAME");
    EXPECT_EQ(dump.fields[1].length, 20);
    auto px = trvtest::pxlibRead(dir_.file("dst/COPY.DB"));
    ASSERT_TRUE(px.ok) << px.error;
    auto store = openTableStore(dir_.file("dst/COPY.DB"), TableType::Paradox, OpenOptions{false, true});
    EXPECT_EQ(trvtest::compareWithPxlib(*store, px), std::vector<std::string>{});
}

// What a new table of each kind makes of a field it cannot hold as it is.
TEST(BatchMoveFields, FitWhatEachFormatHolds) {
    const auto dbf = std::pair{TableType::DBase, std::string("STANDARD")};
    const auto px = std::pair{TableType::Paradox, std::string("STANDARD")};
    const auto lite = std::pair{TableType::Default, std::string("SQLITE")};
    const auto pg = std::pair{TableType::Default, std::string("POSTGRESQL")};
    struct Case {
        FieldDef in;
        std::pair<TableType, std::string> to;
        const char* out;  // name:type:size:decimals
    } cases[] = {
        {field("big", FieldType::BCD, 0, 19, 0), dbf, "BIG:BCD:20:0"},
        {field("price", FieldType::BCD, 0, 10, 2), dbf, "PRICE:BCD:12:2"},
        {field("ratio", FieldType::Float, 0, 0), dbf, "RATIO:Float:20:4"},
        {field("AMOUNT", FieldType::Float, 'N', 10, 2), dbf, "AMOUNT:Float:10:2"},
        {field("AMOUNT", FieldType::Float, 'N', 10, 2), lite, "AMOUNT:BCD:9:2"},
        {field("Whole", FieldType::Integer, 'I', 4), dbf, "WHOLE:Integer:11:0"},
        {field("ID", FieldType::Integer, 'N', 6), dbf, "ID:Integer:6:0"},
        {field("Whole", FieldType::Integer, 'N', 6), px, "Whole:Integer:0:0"},
        {field("Counter", FieldType::AutoInc, '+', 4), px, "Counter:Integer:0:0"},
        {field("note", FieldType::String, 0, 300), dbf, "NOTE:Memo:0:0"},
        {field("note", FieldType::String, 0, 300), px, "note:Memo:0:0"},
        {field("note", FieldType::String, 0, 300), lite, "note:String:300:0"},
        {field("at", FieldType::Time, 0, 0), dbf, "AT:String:12:0"},
        {field("data", FieldType::Bytes, 0, 300), px, "data:Blob:0:0"},
        {field("a long field name", FieldType::Date, 0, 0), dbf, "A_LONG_FIE:Date:0:0"},
        {field("MixedCase", FieldType::Date, 'D', 8), pg, "mixedcase:Date:0:0"},
    };
    for (const auto& c : cases) {
        auto out = BatchMove::fieldsFor({c.in}, c.to.first, c.to.second);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].name + ":" + engineTypeName(out[0].type) + ":" + std::to_string(out[0].size) + ":" +
                      std::to_string(out[0].decimals),
                  c.out)
            << c.in.name << " to " << c.to.second << " " << int(c.to.first);
    }
    // Names cut to the same text are told apart.
    auto twins = BatchMove::fieldsFor({field("customer_no", FieldType::Date, 0, 0), field("customer_na", FieldType::Date, 0, 0)},
                                      TableType::DBase, "STANDARD");
    EXPECT_EQ(twins[0].name, "CUSTOMER_N");
    EXPECT_EQ(twins[1].name, "CUSTOMER_2");
}

// From SQL (a query, and a SQLite table) back into files, and the field names
// and types a format cannot hold made to fit.
TEST_F(BatchMoveTest, CopiesQueriesAndFitsNamesAndTypesToTheFormat) {
    sql("LITE", "CREATE TABLE people (id INTEGER, a_rather_long_name VARCHAR(30), a_rather_long_note TEXT, "
                "at TIME, price NUMERIC(8,2))");
    sql("LITE", "INSERT INTO people VALUES (1, 'Ann', 'likes tea', '10:30:00', 12.5), (2, 'Bob', NULL, NULL, 7)");
    Query q(s_);
    q.setDatabaseName("LITE");
    q.setSqlText("SELECT * FROM people ORDER BY id DESC");
    q.open();
    EXPECT_EQ(move(q, "DST", "PEOPLE.DBF", BatchMode::Copy), 2);
    Table t(s_);
    t.setDatabaseName("DST");
    t.setTableName("PEOPLE.DBF");
    t.open();
    std::vector<std::string> names;
    for (const auto& d : t.fieldDefs()) names.push_back(d.name + ":" + engineTypeName(d.type));
    EXPECT_EQ(names, (std::vector<std::string>{"ID:Float", "A_RATHER_L:String", "A_RATHER_2:Memo", "AT:String",
                                               "PRICE:Float"}));
    t.close();
    EXPECT_EQ(contents("DST", "PEOPLE.DBF"), "2|Bob|||7.00\n1|Ann|likes tea|10:30:00|12.50\n");

    // A query on the table it appends to sees the rows it had, not the ones it adds.
    q.close();
    sql("LITE", "CREATE TABLE many (n INTEGER); WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 20000) "
                "INSERT INTO many SELECT n FROM c");
    q.setSqlText("SELECT * FROM many");
    q.open();
    EXPECT_EQ(move(q, "LITE", "many", BatchMode::Append), 20000);
    q.close();

    auto lite = source("LITE", "people");
    EXPECT_EQ(move(*lite, "DST", "PEOPLE.DB", BatchMode::Copy), 2);
    EXPECT_EQ(contents("DST", "PEOPLE.DB"), "1|Ann|likes tea|10:30:00|12.50\n2|Bob|||7.00\n");
}

TEST_F(BatchMoveTest, CopyRefusesAnExistingTableUnlessToldToReplaceIt) {
    auto src = source();
    sql("LITE", "CREATE TABLE copy (x INTEGER); INSERT INTO copy VALUES (42)");
    fs::copy_file(dir_.file("src/CUST.DBF"), dir_.file("dst/COPY.DBF"));
    for (const char* db : {"DST", "LITE"}) {
        SCOPED_TRACE(db);
        std::string table = std::string(db) == "DST" ? "COPY.DBF" : "copy";
        std::string before = contents(db, table);
        try {
            move(*src, db, table, BatchMode::Copy, [](BatchMove& m) { m.mappings() = {"NAME"}; });
            FAIL() << "copied onto an existing table";
        } catch (const EngineError& e) {
            EXPECT_NE(std::string(e.what()).find("already exists"), std::string::npos) << e.what();
        }
        EXPECT_EQ(contents(db, table), before);
        if (std::string(db) == "DST") {
            // not while someone has the table open
            Table open(s_);
            open.setDatabaseName(db);
            open.setTableName(table);
            open.open();
            EXPECT_THROW(move(*src, db, table, BatchMode::Copy, [](BatchMove& m) { m.setReplaceExisting(true); }), EngineError);
            open.close();
            EXPECT_EQ(contents(db, table), before);
        }
        move(*src, db, table, BatchMode::Copy, [](BatchMove& m) {
            m.mappings() = {"NAME"};
            m.setReplaceExisting(true);
        });
        EXPECT_EQ(contents(db, table), "Ann\nBob\nCleo\nDan\nEve\n");
    }
    EXPECT_FALSE(fs::exists(dir_.file("dst/.trv-copy-COPY.DBF")));
}

// Mappings rename fields (D=S) or take a field of the same name (D), without
// regard to case; unmapped destination fields stay empty; the count limits.
TEST_F(BatchMoveTest, AppendsThroughMappingsAndARecordCount) {
    createTableStore(dir_.file("dst/TARGET.DB"), TableType::Paradox,
                     {field("Who", FieldType::String, 'A', 10), field("Paid", FieldType::Boolean, 'L', 0),
                      field("Owed", FieldType::Float, 'N', 0), field("Note", FieldType::String, 'A', 5)},
                     {}, CreateOptions{});
    sql("LITE", "CREATE TABLE target (who VARCHAR(10), paid BOOLEAN, owed FLOAT, note VARCHAR(5))");
    auto src = source();
    for (const auto& [db, table] : {std::pair{"DST", "TARGET.DB"}, std::pair{"LITE", "target"}}) {
        SCOPED_TRACE(db);
        EXPECT_EQ(move(*src, db, table, BatchMode::Append, [](BatchMove& m) {
                      m.mappings() = {"who=name", "PAID", "Owed=Amount"};
                      m.setRecordCount(3);
                  }),
                  3);
        // no mapping: by name (only PAID matches)
        EXPECT_EQ(move(*src, db, table, BatchMode::Append, [](BatchMove& m) { m.setRecordCount(1); }), 1);
        EXPECT_EQ(contents(db, table), "Ann|T|12.5|\nBob|F|7.25|\nCleo|T|100|\n|T||\n");
    }
    // Columns no source field feeds keep their defaults: numbered keys, constants.
    sql("LITE", "CREATE TABLE numbered (id INTEGER PRIMARY KEY, name VARCHAR(10), kind VARCHAR(5) DEFAULT 'cust')");
    EXPECT_EQ(move(*src, "LITE", "numbered", BatchMode::Append, [](BatchMove& m) { m.setRecordCount(2); }), 2);
    EXPECT_EQ(contents("LITE", "numbered"), "1|Ann|cust\n2|Bob|cust\n");

    // An open destination shows what it was given.
    Table open(s_);
    open.setDatabaseName("DST");
    open.setTableName("TARGET.DB");
    open.open();
    BatchMove m(s_);
    m.setSource(src.get());
    m.setDestination(&open);
    m.setRecordCount(2);
    EXPECT_EQ(m.execute(), 2);
    EXPECT_EQ(open.recordCount(), 6);
    open.close();

    // Names that are not there, and nothing in common at all.
    EXPECT_THROW(move(*src, "DST", "TARGET.DB", BatchMode::Append, [](BatchMove& m) { m.mappings() = {"Who=Nobody"}; }),
                 EngineError);
    EXPECT_THROW(move(*src, "DST", "TARGET.DB", BatchMode::Append, [](BatchMove& m) { m.mappings() = {"Nobody=Name"}; }),
                 EngineError);
    sql("LITE", "CREATE TABLE other (x INTEGER)");
    EXPECT_THROW(move(*src, "LITE", "other", BatchMode::Append), EngineError);
    EXPECT_THROW(move(*src, "SRC", "CUST.DBF", BatchMode::Append), EngineError);  // onto itself
    // side tables that would replace the source or the destination
    for (const char* side : {"CUST", "TARGET"})
        EXPECT_THROW(move(*src, std::string(side) == "CUST" ? "SRC" : "DST", "TARGET.DBF", BatchMode::Copy,
                          [&](BatchMove& m) { m.setProblemTableName(side); }),
                     EngineError)
            << side;
    EXPECT_EQ(contents("SRC", "CUST.DBF"), SourceRows);
}

// Records whose key is taken go to the key-violation table; values a field
// cannot hold send their record to the problem table; the rest are moved.
TEST_F(BatchMoveTest, KeyViolationsAndProblemsGoToTheirTables) {
    // Paradox: ID is the key and 2 and 4 are there already.
    createTableStore(dir_.file("dst/KEYED.DB"), TableType::Paradox,
                     {field("ID", FieldType::Integer, 'I', 0), field("NAME", FieldType::String, 'A', 20)},
                     {primaryKey("ID")}, CreateOptions{});
    {
        auto st = openTableStore(dir_.file("dst/KEYED.DB"), TableType::Paradox, {});
        st->appendRecord({Value::integer(2), Value::text("old 2")});
        st->appendRecord({Value::integer(4), Value::text("old 4")});
    }
    sql("LITE", "CREATE TABLE keyed (id INTEGER UNIQUE, name VARCHAR(20)); INSERT INTO keyed VALUES (2, 'old 2'), (4, 'old 4')");
    auto src = source();
    for (const auto& [db, table, side] : {std::tuple{"DST", "KEYED.DB", "AKEYVIOL.DB"}, std::tuple{"LITE", "keyed", "AKEYVIOL"}}) {
        SCOPED_TRACE(db);
        move(*src, db, table, BatchMode::Append, [](BatchMove& m) {
            m.setAbortOnKeyViol(false);
            m.setKeyViolTableName("AKEYVIOL");
        });
        EXPECT_EQ(last_, (Counts{3, 2, 0}));
        EXPECT_EQ(contents(db, side), "2|Bob|7.25|2024-02-10|F\n4|Dan|0.75|2023-12-31|F\n");
    }
    EXPECT_EQ(contents("LITE", "keyed"), "2|old 2\n4|old 4\n1|Ann\n3|Cleo\n5|Eve\n");

    // dBase: a name too long for C(3), an amount too large for N(1).
    createTableStore(dir_.file("dst/NARROW.DBF"), TableType::DBase,
                     {field("NAME", FieldType::String, 'C', 3), field("AMOUNT", FieldType::Integer, 'N', 1)}, {},
                     CreateOptions{});
    move(*src, "DST", "NARROW.DBF", BatchMode::Append, [](BatchMove& m) {
        m.setAbortOnProblem(false);
        m.setProblemTableName("APROBLEM");
    });
    EXPECT_EQ(last_, (Counts{3, 0, 2}));
    EXPECT_EQ(contents("DST", "NARROW.DBF"), "Bob|7\nDan|1\nEve|3\n");
    EXPECT_EQ(contents("DST", "APROBLEM.DBF"), "1|Ann|12.50|2024-01-05|T\n3|Cleo|100.00||T\n");
    auto dump = trvtest::perlDump(dir_.file("dst/APROBLEM.DBF"));
    ASSERT_TRUE(dump.ok) << dump.error;
    EXPECT_EQ(trvtest::compareWithEngine(dir_.file("dst/APROBLEM.DBF"), dump), std::vector<std::string>{});
    // A second run replaces the side table.
    move(*src, "DST", "NARROW.DBF", BatchMode::Append, [](BatchMove& m) {
        m.setAbortOnProblem(false);
        m.setProblemTableName("APROBLEM");
        m.setRecordCount(1);
    });
    EXPECT_EQ(contents("DST", "APROBLEM.DBF"), "1|Ann|12.50|2024-01-05|T\n");
}

// Abort flags: the first offending record ends the move with its error;
// what was appended before it stays, and no side table is made.
TEST_F(BatchMoveTest, AbortFlagsStopAtTheFirstOffendingRecord) {
    sql("LITE", "CREATE TABLE keyed (id INTEGER PRIMARY KEY, name VARCHAR(20)); INSERT INTO keyed VALUES (3, 'old')");
    auto src = source();
    try {
        move(*src, "LITE", "keyed", BatchMode::Append, [](BatchMove& m) { m.setKeyViolTableName("AKEYVIOL"); });
        FAIL() << "no key violation";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.code(), EngineError::KeyViolation);
    }
    EXPECT_EQ(last_, (Counts{2, 1, 0}));
    EXPECT_EQ(contents("LITE", "keyed"), "1|Ann\n2|Bob\n3|old\n");
    EXPECT_EQ(s_.tableNames("LITE", "akeyviol").size(), 0u);

    createTableStore(dir_.file("dst/NARROW.DBF"), TableType::DBase, {field("NAME", FieldType::String, 'C', 3)}, {},
                     CreateOptions{});
    try {
        move(*src, "DST", "NARROW.DBF", BatchMode::Append);
        FAIL() << "no problem";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.code(), EngineError::InvalidValue);
    }
    EXPECT_EQ(contents("DST", "NARROW.DBF"), "Ann\nBob\n");
    // A copy that stops on a problem leaves nothing behind.
    sql("LITE", "CREATE TABLE src (word VARCHAR(3)); INSERT INTO src VALUES ('abc'), ('abcd')");
    EXPECT_THROW(move(*source("LITE", "src"), "DST", "WORDS.DBF", BatchMode::Copy), EngineError);
    EXPECT_FALSE(fs::exists(dir_.file("dst/WORDS.DBF")));
}

// The progress callback sees percentages and messages; answering abort ends
// the move: appended blocks stay, a copy leaves no table.
TEST_F(BatchMoveTest, TheProgressCallbackReportsAndAborts) {
    const int n = 20000;
    createTableStore(dir_.file("src/BIG.DBF"), TableType::DBase, {field("N", FieldType::Integer, 'N', 8)}, {}, CreateOptions{});
    {
        auto st = openTableStore(dir_.file("src/BIG.DBF"), TableType::DBase, OpenOptions{true, false});
        for (int i = 0; i < n; ++i) st->appendRecord({Value::integer(i)});
    }
    auto src = source("SRC", "BIG.DBF");
    std::vector<int> percents;
    int messages = 0;
    s_.registerCallback(CallbackKind::GenProgress, [&](CallbackKind, int pct, const std::string& msg) {
        if (pct >= 0) {
            percents.push_back(pct);
        } else {
            ++messages;
            EXPECT_NE(msg.find("Records moved"), std::string::npos);
        }
        return CallbackResult::Continue;
    });
    EXPECT_EQ(move(*src, "LITE", "big", BatchMode::Copy), n);
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.front(), 0);
    EXPECT_EQ(percents.back(), 100);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_GT(messages, 1);
    // a filtered source ends at 100 too
    percents.clear();
    src->setFilterText("[N] < 5000");
    src->setFiltered(true);
    EXPECT_EQ(move(*src, "LITE", "some", BatchMode::Copy), 5000);
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    src->setFiltered(false);

    for (const char* db : {"DST", "LITE"}) {
        SCOPED_TRACE(db);
        std::string table = std::string(db) == "DST" ? "HALF.DBF" : "half";
        int calls = 0;
        s_.registerCallback(CallbackKind::GenProgress, [&](CallbackKind, int pct, const std::string&) {
            return pct >= 0 && ++calls == 3 ? CallbackResult::Abort : CallbackResult::Continue;
        });
        try {
            move(*src, db, table, BatchMode::Copy);
            FAIL() << "not aborted";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.code(), EngineError::Aborted);
        }
        EXPECT_TRUE(s_.tableNames(db, table == "half" ? "half" : "HALF*").empty());
        // The same as an append: the blocks written before the abort stay.
        s_.registerCallback(CallbackKind::GenProgress, {});
        move(*src, db, table, BatchMode::Copy, [](BatchMove& m) { m.setStructureOnly(true); });
        EXPECT_EQ(contents(db, table), "");
        calls = 0;
        s_.registerCallback(CallbackKind::GenProgress, [&](CallbackKind, int pct, const std::string&) {
            return pct >= 0 && ++calls == 3 ? CallbackResult::Abort : CallbackResult::Continue;
        });
        EXPECT_THROW(move(*src, db, table, BatchMode::Append), EngineError);
        EXPECT_GT(last_.moved, 0);
        EXPECT_LT(last_.moved, n);
        s_.registerCallback(CallbackKind::GenProgress, {});
        Table t(s_);
        t.setDatabaseName(db);
        t.setTableName(table);
        t.open();
        EXPECT_EQ(t.recordCount(), last_.moved);
    }
}

// Runs of records go into plain dBase and Paradox tables as one write; a
// refused row keeps the rows before it and none after. Independent readers
// agree with what the engine wrote, across the end of a partly filled block.
TEST_F(BatchMoveTest, StoresAppendRunsUpToARefusedRow) {
    struct Case {
        const char* file;
        TableType type;
        std::vector<FieldDef> fields;
    } cases[] = {
        {"RUN.DBF", TableType::DBase, {field("N", FieldType::Integer, 'N', 6), field("S", FieldType::String, 'C', 8)}},
        {"RUN.DB", TableType::Paradox, {field("N", FieldType::Integer, 'I', 0), field("S", FieldType::String, 'A', 8)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir_.file(std::string("dst/") + c.file);
        createTableStore(path, c.type, c.fields, {}, CreateOptions{});
        auto st = openTableStore(path, c.type, {});
        st->appendRecord({Value::integer(0), Value::text("first")});
        std::vector<std::vector<Value>> rows;
        for (int i = 1; i <= 500; ++i) rows.push_back({Value::integer(i), Value::text("r" + std::to_string(i))});
        rows[300][1] = Value::text("too long!");
        size_t done = 99;
        try {
            st->appendRecords(rows, done);
            FAIL() << "the long value was taken";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.code(), EngineError::InvalidValue);
        }
        EXPECT_EQ(done, 300u);
        st->appendRecords(std::span(rows).subspan(301), done);
        EXPECT_EQ(done, 199u);
        EXPECT_EQ(st->recordCount(true), 500u);
        std::vector<Value> v;
        st->readRecord(301, v);  // record 0, the 300 before the refused row, then the row after it
        EXPECT_EQ(v[1].toText(), "r302");
        st->readRecord(499, v);
        EXPECT_EQ(v[0].toText(), "500");
        st.reset();
        if (c.type == TableType::DBase) {
            auto dump = trvtest::perlDump(path);
            ASSERT_TRUE(dump.ok) << dump.error;
            EXPECT_EQ(trvtest::compareWithEngine(path, dump), std::vector<std::string>{});
        } else {
            auto px = trvtest::pxlibRead(path);
            ASSERT_TRUE(px.ok) << px.error;
            auto store = openTableStore(path, TableType::Paradox, OpenOptions{false, true});
            EXPECT_EQ(px.rows.size(), 500u);
            EXPECT_EQ(trvtest::compareWithPxlib(*store, px), std::vector<std::string>{});
        }
    }
}

// An ODBC data source (the SQLite driver): rows go in one statement each.
TEST_F(BatchMoveTest, CopiesAndAppendsThroughOdbc) {
    std::ofstream(dir_.file("odbc.sqlite"));
    s_.addAlias("ODBC", "ODBC", {{"CONNSTR", "DRIVER=SQLite3;Database=" + dir_.file("odbc.sqlite")}});
    auto src = source();
    EXPECT_EQ(move(*src, "ODBC", "cust", BatchMode::Copy), 5);
    EXPECT_EQ(move(*src, "ODBC", "cust", BatchMode::Append, [](BatchMove& m) {
                  m.mappings() = {"ID", "NAME"};
                  m.setRecordCount(1);
              }),
              1);
    // logicals as 0/1: the one form every ODBC database takes
    EXPECT_EQ(contents("ODBC", "cust"),
              "1|Ann|12.5|2024-01-05|1\n2|Bob|7.25|2024-02-10|0\n3|Cleo|100||1\n4|Dan|0.75|2023-12-31|0\n"
              "5|Eve|3|2024-03-01|1\n1|Ann|||\n");
}

// ---------------------------------------------------------------- PostgreSQL

namespace {

class BatchMovePg : public BatchMoveTest {
protected:
    static void SetUpTestSuite() {
        Session s("/nonexistent/engine.cfg");
        trvtest::addPgAlias(s, "PG");
        info_ = s.describeDatabase("PG").params;
    }
    static void TearDownTestSuite() {
        Session s("/nonexistent/engine.cfg");
        trvtest::addPgAlias(s, "PG");
        Query q(s);
        q.setDatabaseName("PG");
        q.setSqlText("DROP SCHEMA IF EXISTS " + trvtest::pgSchema() + " CASCADE");
        q.execSQL();
    }
    void SetUp() override {
        BatchMoveTest::SetUp();
        s_.addAlias("PG", "POSTGRESQL", info_);
        sql("PG", "DROP TABLE IF EXISTS copy, keyed, akeyviol, aproblem, target, numbered");
    }
    static std::map<std::string, std::string> info_;
};
std::map<std::string, std::string> BatchMovePg::info_;

} // namespace

TEST_F(BatchMovePg, CopiesAndAppendsWithKeyViolationsAndProblems) {
    auto src = source();
    EXPECT_EQ(move(*src, "PG", "COPY", BatchMode::Copy), 5);
    EXPECT_EQ(contents("PG", "copy"), SourceRows);
    EXPECT_THROW(move(*src, "PG", "copy", BatchMode::Copy), EngineError);

    // back from the server into a file
    auto pg = source("PG", "copy");
    EXPECT_EQ(move(*pg, "DST", "FROMPG.DBF", BatchMode::Copy), 5);
    EXPECT_EQ(contents("DST", "FROMPG.DBF"), SourceRows);

    sql("PG", "CREATE TABLE keyed (id integer PRIMARY KEY, name varchar(3)); INSERT INTO keyed VALUES (2, 'old')");
    move(*src, "PG", "keyed", BatchMode::Append, [](BatchMove& m) {
        m.mappings() = {"id", "name"};
        m.setAbortOnKeyViol(false);
        m.setAbortOnProblem(false);
        m.setKeyViolTableName("AKEYVIOL");
        m.setProblemTableName("APROBLEM");
    });
    EXPECT_EQ(last_, (Counts{3, 1, 1}));
    EXPECT_EQ(contents("PG", "keyed"), "1|Ann\n2|old\n4|Dan\n5|Eve\n");
    EXPECT_EQ(contents("PG", "AKEYVIOL"), "2|Bob|7.25|2024-02-10|F\n");
    EXPECT_EQ(contents("PG", "APROBLEM"), "3|Cleo|100.00||T\n");

    // A serial key and a default fill the columns nothing is mapped to.
    sql("PG", "CREATE TABLE numbered (id serial PRIMARY KEY, name varchar(10), kind varchar(5) DEFAULT 'cust')");
    EXPECT_EQ(move(*src, "PG", "numbered", BatchMode::Append, [](BatchMove& m) { m.mappings() = {"name"}; }), 5);
    EXPECT_EQ(contents("PG", "numbered"), "1|Ann|cust\n2|Bob|cust\n3|Cleo|cust\n4|Dan|cust\n5|Eve|cust\n");

    // Abort on the key violation: the records before it stay.
    sql("PG", "DELETE FROM keyed WHERE id <> 2");
    EXPECT_THROW(move(*src, "PG", "keyed", BatchMode::Append, [](BatchMove& m) { m.mappings() = {"id"}; }), EngineError);
    EXPECT_EQ(contents("PG", "keyed"), "1|\n2|old\n");
}
