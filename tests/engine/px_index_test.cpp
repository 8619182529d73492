// Paradox indexes: the primary index and the secondary indexes of the sample
// tables are listed and give the order of their own files; indexes we add are
// accepted by pxlib and by our reader and stay true through later writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include "engine/error.h"
#include "engine/px/index.h"
#include "engine/px/px.h"
#include "engine/session.h"
#include "engine/store.h"
#include "engine/table.h"
#include "px_oracle.h"
#include "testutil.h"

using namespace trv;
using trvtest::field;
using trvtest::TempDir;
using trvtest::testdata;
namespace fs = std::filesystem;

namespace {

std::string describe(const IndexDef& d) {
    return (d.primary ? "*" : d.name) + "(" + d.fields + ")" + (d.caseInsensitive ? " ci" : "") + (d.descending ? " desc" : "") +
           (d.usable ? "" : " unusable");
}

std::string pkText(const std::vector<Value>& rec, size_t keyFields) {
    std::string s;
    for (size_t i = 0; i < keyFields; ++i) s += (rec[i].isNull() ? "(null)" : rec[i].toText()) + "|";
    return s;
}

// The order an index file itself holds: each .X record carries the primary
// key of its record after the index fields; the table's records are in key order.
std::vector<std::string> fileOrder(TableStore& s, const std::string& xPath, size_t keyFields) {
    const auto h = px::readIndexHeader(xPath);
    size_t keyLen = 0;
    for (size_t i = 0; i < keyFields; ++i) keyLen += h.fields[h.fields.size() - 1 - keyFields + i].size;
    std::vector<uint8_t> raw;
    const uint32_t n = s.recordCount();
    if (n) s.readRawRecords(0, n, raw);
    std::map<std::string, uint32_t> byKey;
    for (uint32_t r = 0; r < n; ++r) byKey[std::string(reinterpret_cast<const char*>(&raw[size_t(r) * s.rawRecordSize()]), keyLen)] = r;
    std::vector<std::string> out;
    std::vector<Value> rec;
    for (const auto& x : px::readIndexRecords(xPath, h)) {
        auto it = byKey.find(std::string(reinterpret_cast<const char*>(&x[h.recordSize - 2 - keyLen]), keyLen));
        if (it == byKey.end()) {
            out.push_back("?");
            continue;
        }
        s.readRecord(it->second, rec);
        out.push_back(pkText(rec, keyFields));
    }
    return out;
}

std::vector<std::string> tableOrder(Session& session, const std::string& path, const std::string& index, size_t keyFields) {
    Table t(session);
    t.setDatabaseName(fs::path(path).parent_path().string());
    t.setTableName(fs::path(path).filename().string());
    t.setIndexName(index);
    t.open();
    std::vector<std::string> out;
    std::vector<Value> row;
    for (int64_t i = 0; t.hasRow(i); ++i) {
        t.readRow(i, row);
        out.push_back(pkText(row, keyFields));
    }
    return out;
}

// Every maintained secondary index of the table orders the table as its file does.
void expectOrdersMatchFiles(Session& session, const std::string& path) {
    auto s = openTableStore(path, TableType::Paradox, OpenOptions{false, true});
    const auto defs = s->indexes();
    const size_t keyFields = defs.empty() || !defs.front().primary ? 0 : size_t(std::count(defs.front().fields.begin(), defs.front().fields.end(), ';') + 1);
    std::vector<std::string> w;
    px::Header h;
    for (const auto& f : s->fields()) {
        px::PxField pf;
        pf.name = f.name;
        h.fields.push_back(pf);
    }
    h.keyFields = uint16_t(keyFields);
    auto cp = CodePage::get(s->codePage());
    for (const auto& ix : px::findSecondaryIndexes(path, h, *cp, w)) {
        // The sample events.xg0 was left behind by its table (16 of 23 records).
        if (!ix.maintained || !ix.def.usable || px::readIndexHeader(ix.xPath).recordCount != s->recordCount()) continue;
        SCOPED_TRACE(ix.xPath);
        EXPECT_EQ(tableOrder(session, path, ix.def.name, keyFields), fileOrder(*s, ix.xPath, keyFields));
    }
}

} // namespace

TEST(PxIndex, SampleTablesListTheirIndexesAndOrderLikeTheirFiles) {
    struct Case {
        const char* table;
        std::vector<std::string> indexes;
    };
    const Case cases[] = {
        {"dbdemos/customer.db", {"*(CustNo)", "ByCompany(Company) ci"}},
        {"dbdemos/employee.db", {"*(EmpNo)", "ByName(LastName;FirstName) ci"}},
        {"dbdemos/items.db", {"*(OrderNo;ItemNo)", "PartNo(PartNo)", "ByOrderNo(OrderNo) ci"}},
        {"dbdemos/orders.db", {"*(OrderNo)", "CustNo(CustNo)"}},
        {"dbdemos/parts.db", {"*(PartNo)", "VendorNo(VendorNo)", "ByDescription(Description) ci"}},
        {"dbdemos/reservat.db", {"*(ResNo)", "EventNo(EventNo)", "CustNo(CustNo)"}},
        {"dbdemos/custoly.db", {"*(CustNo)", "City(City)", "Names(Last_Name;First_Name) ci"}},
        {"dbdemos/events.db", {"*(EventNo)", "Date_Time(Event_Date;Event_Time) ci"}},
        {"dbdemos/country.db", {"*(Name)"}},
        {"paradoxdriver/joins/C.DB", {"*(C)", "A(A)", "B(B)"}},
        {"paradoxdriver/joins/fk4.db", {"*(ID)", "reference(FK1;FK)"}},
        {"paradoxdriver/joins/indexed.db", {"Descending(Indexed) ci desc"}},
        {"paradoxdriver/joins/case.db", {"C(C)"}},
        {"paradoxreader-java/examples/CUSTOMER.DB", {"*(CustNo)", "City(City)"}},
    };
    Session session;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        const std::string path = testdata(c.table);
        auto s = openTableStore(path, TableType::Paradox, OpenOptions{false, true});
        std::vector<std::string> got;
        for (const auto& d : s->indexes()) got.push_back(describe(d));
        EXPECT_EQ(got, c.indexes);
        EXPECT_TRUE(s->warnings().empty()) << s->warnings().front();
        s.reset();
        expectOrdersMatchFiles(session, path);
    }
    // Key order is the table's own order, and pxlib reads the sample .PX files.
    for (const char* t : {"dbdemos/orders.db", "dbdemos/items.db", "paradoxdriver/joins/C.DB"}) {
        SCOPED_TRACE(t);
        const std::string path = testdata(t);
        auto s = openTableStore(path, TableType::Paradox, OpenOptions{false, true});
        std::vector<uint8_t> raw;
        s->readRawRecords(0, s->recordCount(), raw);
        std::string pxPath = fs::path(path).replace_extension(fs::path(path).extension().string() == ".DB" ? ".PX" : ".px").string();
        auto viaIndex = trvtest::pxlibReadThroughIndex(path, pxPath, s->rawRecordSize());
        ASSERT_TRUE(viaIndex.ok) << viaIndex.error;
        ASSERT_EQ(viaIndex.keys.size(), s->recordCount());
        for (size_t r = 0; r < viaIndex.keys.size(); ++r)
            ASSERT_EQ(viaIndex.keys[r], std::string(reinterpret_cast<const char*>(&raw[r * s->rawRecordSize()]), s->rawRecordSize())) << r;
    }
}

TEST(PxIndex, OrphanIndexFilesConfuseNothing) {
    // master.xg0 and master.yg0 lie beside master.dbf, a dBase table.
    EXPECT_THROW(openTableStore(testdata("dbdemos/master.xg0"), TableType::Paradox, {}), EngineError);
    auto dbf = openTableStore(testdata("dbdemos/master.dbf"), TableType::Default, OpenOptions{false, true});
    for (const auto& d : dbf->indexes()) EXPECT_NE(d.name, "Growth");
    // An index left by an earlier table whose fields are gone is listed as unusable, with a note.
    TempDir dir;
    fs::copy_file(testdata("dbdemos/customer.xg0"), dir.file("T.XG0"));
    IndexDef key;
    key.primary = true;
    key.fields = "CustNo";
    createTableStore(dir.file("T.DB"), TableType::Paradox, {field("CustNo", FieldType::Float, 'N', 0)}, {key}, {});
    EXPECT_FALSE(fs::exists(dir.file("T.XG0")));  // create clears what belonged to an earlier table
    fs::copy_file(testdata("dbdemos/customer.xg0"), dir.file("T.XG0"));
    auto s = openTableStore(dir.file("T.DB"), TableType::Paradox, {});
    auto defs = s->indexes();
    ASSERT_EQ(defs.size(), 2u);
    EXPECT_FALSE(defs[1].usable);
    EXPECT_FALSE(s->warnings().empty());
    s->appendRecord({Value::real(1)});  // a write leaves what it cannot keep alone
    EXPECT_EQ(s->readValue(0, 0).toInt(), 1);
}

TEST(PxIndex, AddedIndexesAreAcceptedAndStayTrueThroughWrites) {
    TempDir dir;
    const std::string path = dir.file("PEOPLE.DB");
    IndexDef key;
    key.primary = true;
    key.fields = "Region;Id";
    // A long key makes the .PX grow a second level.
    createTableStore(path, TableType::Paradox,
                     {field("Region", FieldType::String, 'A', 120), field("Id", FieldType::Integer, 'I', 0),
                      field("Name", FieldType::String, 'A', 20), field("Born", FieldType::Date, 'D', 0),
                      field("Note", FieldType::Memo, 'M', 5)},
                     {key}, {});
    const char* names[] = {"smith", "Smith", "ABEL", "abel", "Zorn", "müller", "Müller", "baker", "", "Ode"};
    auto rec = [&](int id) {
        return std::vector<Value>{Value::text("R" + std::to_string(id % 7) + std::string(100, 'x')), Value::integer(id),
                                  std::string(names[id % 10]).empty() ? Value::null() : Value::text(names[id % 10]),
                                  Value::date(Date::fromYmd(1950 + id % 50, 1 + id % 12, 1 + id % 28)), Value::text("note " + std::to_string(id))};
    };
    Session session;
    auto s = openTableStore(path, TableType::Paradox, {});
    std::mt19937 rng(3);
    std::vector<int> ids(1500);
    for (int i = 0; i < 1500; ++i) ids[size_t(i)] = i;
    std::shuffle(ids.begin(), ids.end(), rng);
    for (int i = 0; i < 1000; ++i) s->appendRecord(rec(ids[size_t(i)]));

    IndexDef byName;
    byName.fields = "Name";
    s->addIndex(byName, {});
    IndexDef folded;
    folded.name = "ByNameBorn";
    folded.fields = "Name;Born";
    folded.caseInsensitive = true;
    s->addIndex(folded, {});
    std::vector<std::string> got;
    for (const auto& d : s->indexes()) got.push_back(describe(d));
    EXPECT_EQ(got, (std::vector<std::string>{"*(Region;Id)", "Name(Name)", "ByNameBorn(Name;Born) ci"}));
    EXPECT_TRUE(fs::exists(dir.file("PEOPLE.X03")) && fs::exists(dir.file("PEOPLE.Y03")));
    EXPECT_TRUE(fs::exists(dir.file("PEOPLE.XG0")) && fs::exists(dir.file("PEOPLE.YG0")));
    EXPECT_THROW(s->addIndex(folded, {}), EngineError);  // the name is taken

    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        // pxlib reads the .PX (two levels here) and the .X files as tables of their own.
        EXPECT_GT(px::readIndexHeader(dir.file("PEOPLE.PX")).levels, 1);
        auto viaIndex = trvtest::pxlibReadThroughIndex(path, dir.file("PEOPLE.PX"), 124);
        ASSERT_TRUE(viaIndex.ok) << viaIndex.error;
        std::vector<uint8_t> raw;
        s->readRawRecords(0, s->recordCount(true), raw);
        ASSERT_EQ(viaIndex.keys.size(), s->recordCount());
        for (size_t r = 0; r < viaIndex.keys.size(); ++r)
            ASSERT_EQ(viaIndex.keys[r], std::string(reinterpret_cast<const char*>(&raw[r * s->rawRecordSize()]), 124)) << r;
        for (const char* x : {"PEOPLE.X03", "PEOPLE.XG0"}) {
            auto px = trvtest::pxlibRead(dir.file(x));
            ASSERT_TRUE(px.ok) << x << ": " << px.error;
            EXPECT_EQ(px.rows.size(), s->recordCount()) << x;
        }
        expectOrdersMatchFiles(session, path);
        auto again = openTableStore(path, TableType::Paradox, OpenOptions{false, true});
        EXPECT_TRUE(again->warnings().empty()) << again->warnings().front();
    };
    check("added");

    for (int step = 0; step < 200; ++step) {
        const uint32_t n = s->recordCount(true);
        const uint32_t r = uint32_t(rng() % n);
        if (step % 4 == 0) {
            s->deleteRecord(r);
        } else if (step % 4 == 1) {
            s->appendRecord(rec(ids[size_t(1000 + step)]));
        } else {
            std::vector<Value> v;
            s->readRecord(r, v);
            v[2] = Value::text(names[rng() % 9]);
            if (step % 8 == 2) v[1] = Value::integer(5000 + step);  // the record moves
            s->updateRecord(r, v);
        }
    }
    check("edited");
    s.reset();
    openTableStore(path, TableType::Paradox, OpenOptions{true, false})->pack({});
    s = openTableStore(path, TableType::Paradox, {});
    check("packed");

    // Regenerate rebuilds a lost tree file; delete removes both files.
    fs::remove(dir.file("PEOPLE.YG0"));
    s->regenerateIndexes({});
    EXPECT_TRUE(fs::exists(dir.file("PEOPLE.YG0")));
    check("regenerated");
    s->deleteIndex("name");
    EXPECT_THROW(s->deleteIndex("name"), EngineError);
    EXPECT_FALSE(fs::exists(dir.file("PEOPLE.X03")) || fs::exists(dir.file("PEOPLE.Y03")));
    s->deleteIndex("bynameborn");
    EXPECT_FALSE(fs::exists(dir.file("PEOPLE.XG0")) || fs::exists(dir.file("PEOPLE.YG0")));
    EXPECT_EQ(s->indexes().size(), 1u);
}

TEST(PxIndex, WhatParadoxIndexesCannotBeIsRefused) {
    TempDir dir;
    const std::string keyed = dir.file("K.DB"), loose = dir.file("U.DB");
    IndexDef key;
    key.primary = true;
    key.fields = "Id";
    createTableStore(keyed, TableType::Paradox, {field("Id", FieldType::Integer, 'I', 0), field("M", FieldType::Memo, 'M', 5)}, {key}, {});
    createTableStore(loose, TableType::Paradox, {field("Id", FieldType::Integer, 'I', 0), field("B", FieldType::Integer, 'I', 0)}, {}, {});
    auto k = openTableStore(keyed, TableType::Paradox, {});
    auto u = openTableStore(loose, TableType::Paradox, {});
    auto def = [](const char* name, const char* fields, bool primary = false) {
        IndexDef d;
        d.name = name;
        d.fields = fields;
        d.primary = primary;
        return d;
    };
    IndexDef desc = def("D", "Id"), expr = def("E", "");
    desc.descending = true;
    expr.isExpression = true;
    expr.expression = "Id";
    struct Case {
        TableStore* store;
        IndexDef def;
        EngineError::Code code;
    };
    const Case cases[] = {
        {k.get(), desc, EngineError::NotSupported},          {k.get(), expr, EngineError::NotSupported},
        {k.get(), def("M", "M"), EngineError::InvalidValue}, {k.get(), def("X", "Nope"), EngineError::NotFound},
        {k.get(), def("", "Id", true), EngineError::General}, {u.get(), def("B", "B"), EngineError::NotSupported},
        {u.get(), def("", "B", true), EngineError::InvalidValue},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        try {
            cases[i].store->addIndex(cases[i].def, {});
            ADD_FAILURE() << "added";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.code(), cases[i].code) << e.what();
        }
    }
    EXPECT_THROW(k->deleteIndex("nothing"), EngineError);
}
