// Table datasets over real dBase files: cursor, editing, filter, master/detail,
// listeners and locking.
#include <gtest/gtest.h>

#include "engine/error.h"
#include "engine/session.h"
#include "engine/table.h"
#include "testutil.h"

using namespace trv;
using trvtest::field;
using trvtest::TempDir;

namespace {

const char* const Cities[] = {"Freeport", "Kapaa", "Bogota", "Freetown", "Zürich"};

class TableTest : public ::testing::Test {
protected:
    TableTest() : session(dir.file("engine.cfg")) {}

    // CUST.DBF: ID 1..n, CITY cycling through Cities, AMOUNT = ID * 1.5; the
    // records listed in deleted carry the deleted flag.
    void makeCustomers(int n, std::vector<int> deleted = {}) {
        createTableStore(dir.file("CUST.DBF"), TableType::DBase,
                         {field("ID", FieldType::Integer, 'N', 6), field("CITY", FieldType::String, 'C', 15),
                          field("AMOUNT", FieldType::Float, 'N', 10, 2), field("SOLD", FieldType::Date, 'D', 8)},
                         {}, CreateOptions{});
        auto s = openTableStore(dir.file("CUST.DBF"), TableType::DBase, OpenOptions{});
        for (int i = 1; i <= n; ++i)
            s->appendRecord({Value::integer(i), Value::text(Cities[(i - 1) % 5]),
                             Value::decimal(formatDouble(i * 1.5)), Value::date(Date::fromYmd(1994, 1, i % 28 + 1))});
        for (int d : deleted) s->deleteRecord(uint32_t(d - 1));
    }

    Table& open(Table& t, const std::string& name = "CUST.DBF") {
        t.setDatabaseName(dir.path());
        t.setTableName(name);
        t.open();
        return t;
    }

    std::vector<int64_t> ids(Table& t) {
        std::vector<int64_t> r;
        std::vector<Value> row;
        for (int64_t i = 0; t.hasRow(i); ++i) {
            t.readRow(i, row);
            r.push_back(row[0].toInt());
        }
        return r;
    }

    TempDir dir;
    Session session;
};

} // namespace

TEST_F(TableTest, CursorWalksTheRowsAndHidesDeletedRecords) {
    makeCustomers(10, {3, 4, 10});
    Table t(session);
    open(t);
    EXPECT_EQ(t.recordCount(), 7);
    EXPECT_TRUE(t.bof());
    EXPECT_FALSE(t.eof());
    EXPECT_EQ(t.fieldByName("id").asInteger(), 1);
    t.next();
    t.next();
    EXPECT_EQ(t.fieldByName("ID").asInteger(), 5);  // 3 and 4 are deleted
    EXPECT_EQ(t.recNo(), 3);
    t.last();
    EXPECT_TRUE(t.eof());
    EXPECT_EQ(t.fieldByName("ID").asInteger(), 9);
    t.next();
    EXPECT_TRUE(t.eof());
    EXPECT_EQ(t.fieldByName("ID").asInteger(), 9);
    EXPECT_EQ(t.moveBy(-100), -6);
    EXPECT_TRUE(t.bof());
    t.prior();
    EXPECT_TRUE(t.bof());
    EXPECT_EQ(ids(t), (std::vector<int64_t>{1, 2, 5, 6, 7, 8, 9}));

    ASSERT_EQ(t.setShowDeleted(true), 0);
    EXPECT_EQ(t.recordCount(), 10);
    ASSERT_TRUE(t.moveTo(2));
    EXPECT_TRUE(t.currentDeleted());
    t.undeleteCurrent();
    ASSERT_EQ(t.setShowDeleted(false), 0);
    EXPECT_EQ(ids(t), (std::vector<int64_t>{1, 2, 3, 5, 6, 7, 8, 9}));
}

TEST_F(TableTest, EmptyTableIsAtBothEnds) {
    makeCustomers(0);
    Table t(session);
    open(t);
    EXPECT_TRUE(t.bof());
    EXPECT_TRUE(t.eof());
    EXPECT_TRUE(t.isEmpty());
    EXPECT_EQ(t.recordCount(), 0);
    EXPECT_TRUE(t.fieldByName("CITY").isNull());
    t.next();
    t.last();
    EXPECT_TRUE(t.eof());
    EXPECT_THROW(t.deleteRecord(), EngineError);
}

TEST_F(TableTest, EditsReachTheFileAndOtherHandles) {
    makeCustomers(5);
    Table t(session), other(session);
    open(t);
    open(other);

    t.moveTo(1);
    t.edit();
    t.fieldByName("CITY").setAsString("Köln");
    t.fieldByName("AMOUNT").setAsString(" 12.75");
    t.post();
    other.refresh();
    other.moveTo(1);
    EXPECT_EQ(other.fieldByName("CITY").asString(), "Köln");
    EXPECT_EQ(other.fieldByName("AMOUNT").asString(), "12.75");

    t.edit();
    t.fieldByName("CITY").setAsString("Never");
    t.cancel();
    EXPECT_EQ(t.fieldByName("CITY").asString(), "Köln");

    t.append();
    t.fieldByName("ID").setAsInteger(6);
    t.fieldByName("SOLD").setAsString("1995-02-28");
    t.next();  // moving away posts
    EXPECT_EQ(t.recordCount(), 6);
    other.refresh();
    EXPECT_EQ(other.recordCount(), 6);
    other.last();
    EXPECT_EQ(other.fieldByName("SOLD").asString(), "1995-02-28");
    EXPECT_TRUE(other.fieldByName("CITY").isNull());

    t.first();
    t.deleteRecord();
    EXPECT_EQ(t.recordCount(), 5);
    EXPECT_EQ(t.fieldByName("ID").asInteger(), 2);

    // Conversions are refused before anything is written, naming the field.
    t.edit();
    try {
        t.fieldByName("ID").setAsString("twelve");
        FAIL();
    } catch (const EngineError& e) {
        EXPECT_NE(std::string(e.what()).find("ID"), std::string::npos);
    }
    EXPECT_THROW(t.fieldByName("SOLD").setAsString("1995-02-30"), EngineError);
    t.cancel();
    EXPECT_THROW(t.fieldByName("ID").setAsInteger(1), EngineError);  // not editing

    Table ro(session);
    ro.setReadOnly(true);
    open(ro);
    EXPECT_THROW(ro.edit(), EngineError);
}

TEST_F(TableTest, FilterKeepsItsRowsTrueThroughEdits) {
    makeCustomers(20, {6});
    Table t(session);
    open(t);
    t.setFilterText("[CITY] = 'Free*' and [AMOUNT] < 20");
    EXPECT_EQ(t.recordCount(), 19);  // not filtered yet
    t.setFiltered(true);
    EXPECT_EQ(ids(t), (std::vector<int64_t>{1, 4, 9, 11}));  // 6 is deleted, 14 is too dear

    t.moveTo(1);
    Bookmark four = t.bookmark();
    t.edit();
    t.fieldByName("CITY").setAsString("Bogota");  // leaves the filter
    t.post();
    EXPECT_EQ(ids(t), (std::vector<int64_t>{1, 9, 11}));
    EXPECT_FALSE(t.bookmarkValid(four));
    EXPECT_THROW(t.gotoBookmark(four), EngineError);

    t.append();
    t.fieldByName("ID").setAsInteger(2);
    t.fieldByName("CITY").setAsString("Freeport");
    t.fieldByName("AMOUNT").setAsFloat(1);
    t.post();
    EXPECT_EQ(ids(t), (std::vector<int64_t>{1, 9, 11, 2}));  // natural order: appended last
    EXPECT_EQ(t.fieldByName("ID").asInteger(), 2);

    FilterOptions o;
    o.caseInsensitive = true;
    t.setFilterOptions(o);
    t.setFilterText("[CITY] = 'FREETOWN'");
    EXPECT_EQ(ids(t), (std::vector<int64_t>{9, 14, 19}));

    EXPECT_THROW(t.setFilterText("[CITY] = "), EngineError);
    EXPECT_EQ(t.filterText(), "[CITY] = 'FREETOWN'");  // a bad expression changes nothing
    EXPECT_EQ(ids(t), (std::vector<int64_t>{9, 14, 19}));
    t.setFiltered(false);
    EXPECT_EQ(t.recordCount(), 20);
}

TEST_F(TableTest, DetailFollowsItsMaster) {
    makeCustomers(3);
    createTableStore(dir.file("ORDERS.DBF"), TableType::DBase,
                     {field("ORDERNO", FieldType::Integer, 'N', 6), field("ID", FieldType::Integer, 'N', 6)}, {},
                     CreateOptions{});
    {
        auto s = openTableStore(dir.file("ORDERS.DBF"), TableType::DBase, OpenOptions{});
        for (int i = 0; i < 9; ++i) s->appendRecord({Value::integer(100 + i), Value::integer(i % 3 + 1)});
    }
    Table master(session), detail(session), detail2(session);
    open(master);
    detail.setMasterSource(&master);
    detail.setMasterFields("ID");
    open(detail, "ORDERS.DBF");
    EXPECT_EQ(ids(detail), (std::vector<int64_t>{100, 103, 106}));
    master.next();
    EXPECT_EQ(ids(detail), (std::vector<int64_t>{101, 104, 107}));

    // A detail of a detail follows both.
    detail2.setMasterSource(&detail);
    detail2.setMasterFields("ORDERNO");
    open(detail2, "ORDERS.DBF");
    EXPECT_EQ(ids(detail2), (std::vector<int64_t>{101}));
    master.next();
    EXPECT_EQ(ids(detail2), (std::vector<int64_t>{102}));

    // The master going away leaves the detail usable.
    master.close();
    EXPECT_NO_THROW(detail.refresh());
}

TEST_F(TableTest, MasterDestroyedFirstIsForgotten) {
    makeCustomers(3);
    Table detail(session);
    {
        Table master(session);
        open(master);
        detail.setMasterSource(&master);
        detail.setMasterFields("ID");
        open(detail);
        EXPECT_EQ(ids(detail), (std::vector<int64_t>{1}));
    }
    EXPECT_EQ(detail.masterSource(), nullptr);
}

namespace {
struct Recorder : DataSetListener {
    std::vector<DataEvent> events;
    void dataSetEvent(DataSet&, DataEvent e) override { events.push_back(e); }
};
} // namespace

TEST_F(TableTest, DisabledControlsHearOneChangeAtTheEnd) {
    makeCustomers(5);
    Table t(session);
    Recorder r;
    t.addListener(&r);
    open(t);
    EXPECT_EQ(r.events, (std::vector<DataEvent>{DataEvent::Opened}));
    r.events.clear();
    t.disableControls();
    t.disableControls();
    t.next();
    t.next();
    t.enableControls();
    EXPECT_TRUE(r.events.empty());
    t.enableControls();
    EXPECT_EQ(r.events, (std::vector<DataEvent>{DataEvent::DataChanged}));
    r.events.clear();
    t.fieldByName("ID").setIndex(2);
    EXPECT_EQ(t.field(2).name(), "ID");
    EXPECT_EQ(t.field(0).name(), "CITY");
    EXPECT_EQ(r.events, (std::vector<DataEvent>{DataEvent::LayoutChanged}));
    // Columns changed while disabled are announced as such.
    r.events.clear();
    t.disableControls();
    t.fieldByName("ID").setVisible(false);
    t.next();
    t.enableControls();
    EXPECT_EQ(r.events, (std::vector<DataEvent>{DataEvent::LayoutChanged, DataEvent::DataChanged}));
    t.removeListener(&r);
}

TEST_F(TableTest, ExclusiveOpenIsARealLock) {
    makeCustomers(2);
    Table a(session), b(session);
    a.setExclusive(true);
    open(a);
    try {
        open(b);
        FAIL() << "a second handle opened an exclusively open table";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.code(), EngineError::Locked);
    }
    a.close();
    open(b);
    Table c(session);
    c.setExclusive(true);
    EXPECT_THROW(open(c), EngineError);
    EXPECT_THROW(c.emptyTable(), EngineError);
    b.close();
    c.emptyTable();
    open(c);
    EXPECT_EQ(c.recordCount(), 0);
}

TEST_F(TableTest, PackAndDeleteTable) {
    makeCustomers(6, {2, 5});
    Table t(session);
    t.setExclusive(true);
    open(t);

    // The progress handler may stop it; the table is then as it was.
    std::vector<std::string> heard;
    session.registerCallback(CallbackKind::GenProgress, [&](CallbackKind, int, const std::string& msg) {
        heard.push_back(msg);
        return CallbackResult::Abort;
    });
    try {
        t.pack();
        ADD_FAILURE() << "pack was not stopped";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.code(), EngineError::Aborted);
    }
    EXPECT_FALSE(heard.empty());
    ASSERT_EQ(t.setShowDeleted(true), 0);
    EXPECT_EQ(t.recordCount(), 6);
    ASSERT_EQ(t.setShowDeleted(false), 0);
    session.registerCallback(CallbackKind::GenProgress, {});

    t.pack();
    EXPECT_EQ(t.recordCount(), 4);
    ASSERT_EQ(t.setShowDeleted(true), 0);
    EXPECT_EQ(ids(t), (std::vector<int64_t>{1, 3, 4, 6}));
    EXPECT_THROW(t.deleteTable(), EngineError);  // open
    t.close();
    t.deleteTable();
    EXPECT_THROW(open(t), EngineError);
}

// A detail in the order of a tag on its master field: the range is a run of
// that order (read from the tag's file), kept true through edits that move a
// record out of the range and appends into it.
TEST_F(TableTest, DetailInAnIndexOrderShowsTheRunOfItsMasterKey) {
    makeCustomers(3);
    createTableStore(dir.file("ORDERS.DBF"), TableType::DBase,
                     {field("ORDERNO", FieldType::Integer, 'N', 6), field("ID", FieldType::Integer, 'N', 6)}, {},
                     CreateOptions{0x8B, ""});
    {
        auto s = openTableStore(dir.file("ORDERS.DBF"), TableType::DBase, OpenOptions{});
        for (int i = 0; i < 12; ++i) s->appendRecord({Value::integer(100 + i), Value::integer(i % 3 + 1)});
        s->deleteRecord(3);  // order 103 (customer 1) is gone
        IndexDef byId;
        byId.name = "BYID";
        byId.fields = "ID";
        s->addIndex(byId, {});
        std::vector<uint32_t> order;
        ASSERT_TRUE(s->indexOrder("BYID", order));
    }
    Table master(session), detail(session);
    open(master);
    detail.setMasterSource(&master);
    detail.setMasterFields("ID");
    detail.setIndexName("BYID");
    open(detail, "ORDERS.DBF");
    EXPECT_EQ(ids(detail), (std::vector<int64_t>{100, 106, 109}));
    master.next();
    EXPECT_EQ(ids(detail), (std::vector<int64_t>{101, 104, 107, 110}));
    master.next();
    EXPECT_EQ(ids(detail), (std::vector<int64_t>{102, 105, 108, 111}));

    detail.first();
    detail.edit();
    detail.fieldByName("ID").setAsInteger(1);  // leaves this range for customer 1's
    detail.post();
    EXPECT_EQ(ids(detail), (std::vector<int64_t>{105, 108, 111}));
    detail.append();
    detail.fieldByName("ORDERNO").setAsInteger(112);
    detail.fieldByName("ID").setAsInteger(3);
    detail.post();
    EXPECT_EQ(ids(detail), (std::vector<int64_t>{105, 108, 111, 112}));
    master.first();
    EXPECT_EQ(ids(detail), (std::vector<int64_t>{100, 102, 106, 109}));
}
