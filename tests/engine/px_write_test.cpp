// Paradox tables we write: every field type, keyed and unkeyed, appended,
// edited, deleted, packed and emptied, read back by the engine and by pxlib.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "engine/error.h"
#include "engine/px/px.h"
#include "engine/store.h"
#include "engine/value.h"
#include "px_oracle.h"
#include "testutil.h"

using namespace trv;
using trvtest::field;
using trvtest::TempDir;
namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void expectPxlibAgrees(TableStore& s) {
    auto px = trvtest::pxlibRead(s.path());
    ASSERT_TRUE(px.ok) << px.error;
    for (const auto& d : trvtest::compareWithPxlib(s, px)) ADD_FAILURE() << d;
}

void expectContents(TableStore& s, const std::vector<std::vector<Value>>& model) {
    ASSERT_EQ(s.recordCount(true), model.size());
    std::vector<Value> v;
    for (uint32_t r = 0; r < model.size(); ++r) {
        s.readRecord(r, v);
        for (size_t i = 0; i < v.size(); ++i)
            ASSERT_TRUE(v[i] == model[r][i]) << "record " << r + 1 << ", field " << s.fields()[i].name << ": "
                                             << (v[i].isNull() ? "(null)" : v[i].toText()) << " vs "
                                             << (model[r][i].isNull() ? "(null)" : model[r][i].toText());
    }
    EXPECT_TRUE(s.warnings().empty()) << s.warnings().front();
}

std::vector<FieldDef> allTypes() {
    return {field("Name", FieldType::String, 'A', 20),     field("Num", FieldType::Float, 'N', 0),
            field("Money", FieldType::Currency, '$', 0),   field("Small", FieldType::SmallInt, 'S', 0),
            field("Long", FieldType::Integer, 'I', 0),     field("Exact", FieldType::BCD, '#', 0, 2),
            field("Day", FieldType::Date, 'D', 0),         field("Clock", FieldType::Time, 'T', 0),
            field("Stamp", FieldType::DateTime, '@', 0),   field("Flag", FieldType::Boolean, 'L', 0),
            field("Seq", FieldType::AutoInc, '+', 0),      field("Raw", FieldType::Bytes, 'Y', 6),
            field("Notes", FieldType::Memo, 'M', 12),      field("Styled", FieldType::FmtMemo, 'F', 0),
            field("Bin", FieldType::Blob, 'B', 4),         field("Pic", FieldType::Graphic, 'G', 0),
            field("Obj", FieldType::ParadoxOle, 'O', 0)};
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::vector<Value> sample(int i) {
    auto dt = DateTime{Date::fromYmd(1990 + i % 30, 1 + i % 12, 1 + i % 28), Time{(i * 7919) % 86400000}};
    auto opt = [&](int every, Value v) { return i % every == 0 ? Value::null() : v; };
    return {
        Value::text("name " + std::to_string(i) + (i % 5 ? "" : " é€")),
        opt(7, Value::real(i * 1.25 - 40)),
        Value::real(i * 0.01),
        Value::integer(i % 2 ? -i : i),
        Value::integer(int64_t(i) * 100003 - 7),
        opt(4, Value::decimal(std::to_string(i - 50) + ".25")),
        Value::date(dt.date),
        Value::time(dt.time),
        Value::dateTime(dt),
        opt(3, Value::boolean(i % 2 == 0)),
        Value::integer(i + 1),
        opt(6, Value::bytes(bytesOf(std::to_string(100000 + i % 100)))),  // fixed size: 6 bytes
        opt(5, Value::text(std::string(size_t(i % 40), 'm') + " memo " + std::to_string(i))),  // some fit the leader
        opt(9, Value::text("{\\rtf " + std::to_string(i) + "}")),
        opt(2, Value::bytes(Bytes(size_t(i % 3000), uint8_t(i)))),
        opt(11, Value::bytes(Bytes(size_t(5000 + i), uint8_t(i * 3)))),
        Value::null(),
    };
}

} // namespace

TEST(PxWrite, EveryFieldTypeRoundTripsAndPxlibAgrees) {
    TempDir dir;
    const std::string path = dir.file("ALL.DB");
    createTableStore(path, TableType::Paradox, allTypes(), {}, CreateOptions{0, "CP1252"});
    std::vector<std::vector<Value>> model;
    {
        auto s = openTableStore(path, TableType::Default, {});
        for (int i = 0; i < 150; ++i) {
            model.push_back(sample(i));
            EXPECT_EQ(s->appendRecord(model.back()), uint32_t(i));
        }
        expectContents(*s, model);
    }
    auto s = openTableStore(path, TableType::Default, OpenOptions{false, true});
    EXPECT_EQ(s->codePage(), "CP1252");
    std::string types;
    for (const auto& f : s->fields()) types += f.nativeType;
    EXPECT_EQ(types, "AN$SI#DT@L+YMFBGO");
    expectContents(*s, model);
    expectPxlibAgrees(*s);
}

TEST(PxWrite, EditsDeletesPackAndZapKeepTheTableSound) {
    TempDir dir;
    const std::string path = dir.file("edit.db");
    createTableStore(path, TableType::Paradox, allTypes(), {}, {});
    std::vector<std::vector<Value>> model;
    auto s = openTableStore(path, TableType::Default, OpenOptions{true, false});
    for (int i = 0; i < 200; ++i) {
        model.push_back(sample(i));
        s->appendRecord(model.back());
    }
    std::mt19937 rng(7);
    for (int step = 0; step < 150; ++step) {
        uint32_t r = uint32_t(rng() % model.size());
        if (step % 3 == 0) {
            EXPECT_TRUE(s->deleteRecord(r));
            model.erase(model.begin() + r);
        } else {
            auto v = sample(1000 + step);
            v[10] = model[r][10];  // the autoincrement number stays
            s->updateRecord(r, v);
            model[r] = v;
        }
    }
    expectContents(*s, model);
    expectPxlibAgrees(*s);

    const auto before = fs::file_size(path) + fs::file_size(dir.file("edit.mb"));
    s->pack({});
    EXPECT_LT(fs::file_size(path) + fs::file_size(dir.file("edit.mb")), before);
    expectContents(*s, model);
    expectPxlibAgrees(*s);
    // Appends after a pack continue the numbering.
    auto v = sample(5000);
    s->appendRecord(v);
    EXPECT_EQ(s->readValue(uint32_t(model.size()), 10).toInt(), 201);

    s->zap({});
    EXPECT_EQ(s->recordCount(true), 0u);
    expectPxlibAgrees(*s);
    s->appendRecord(sample(1));
    EXPECT_EQ(s->recordCount(), 1u);
    s.reset();
    auto again = openTableStore(path, TableType::Default, {});
    EXPECT_EQ(again->recordCount(), 1u);
    EXPECT_TRUE(again->warnings().empty());
}

TEST(PxWrite, KeyedTablesKeepKeyOrderAndRefuseDuplicates) {
    TempDir dir;
    const std::string path = dir.file("KEYED.DB");
    IndexDef key;
    key.primary = true;
    key.fields = "Region;Id";
    createTableStore(path, TableType::Paradox,
                     {field("Region", FieldType::String, 'A', 8), field("Id", FieldType::Integer, 'I', 0),
                      field("Note", FieldType::Memo, 'M', 5)},
                     {key}, {});
    auto s = openTableStore(path, TableType::Default, {});
    std::vector<std::vector<Value>> model;
    std::mt19937 rng(11);
    std::vector<int> ids(600);
    for (int i = 0; i < 600; ++i) ids[size_t(i)] = i;
    std::shuffle(ids.begin(), ids.end(), rng);
    auto rec = [](int id) {
        return std::vector<Value>{Value::text("R" + std::to_string(id % 7)), Value::integer(id),
                                  Value::text("note of " + std::to_string(id))};
    };
    for (int id : ids) {
        s->appendRecord(rec(id));
        model.push_back(rec(id));
    }
    auto byKey = [](const std::vector<Value>& a, const std::vector<Value>& b) {
        int c = Value::compare(a[0], b[0]);
        return c != 0 ? c < 0 : Value::compare(a[1], b[1]) < 0;
    };
    std::sort(model.begin(), model.end(), byKey);
    expectContents(*s, model);
    expectPxlibAgrees(*s);

    // A duplicate key changes nothing, not even a byte of the files.
    const std::string db = slurp(path), mb = slurp(dir.file("KEYED.MB"));
    auto dup = rec(42);
    dup[2] = Value::text(std::string(300, 'x'));  // a blob that must not be written either
    try {
        s->appendRecord(dup);
        ADD_FAILURE() << "no key violation";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.code(), EngineError::KeyViolation);
    }
    auto clash = model[10];
    clash[1] = model[11][1];
    clash[0] = model[11][0];
    try {
        s->updateRecord(10, clash);
        ADD_FAILURE() << "no key violation";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.code(), EngineError::KeyViolation);
    }
    EXPECT_EQ(slurp(path), db);
    EXPECT_EQ(slurp(dir.file("KEYED.MB")), mb);

    // A changed key moves the record, across blocks too.
    for (auto [from, id] : std::vector<std::pair<uint32_t, int>>{{0, 5000}, {590, -5}, {300, 301000}, {5, 600}}) {
        auto v = model[from];
        v[0] = Value::text("R" + std::to_string(std::abs(id) % 7));
        v[1] = Value::integer(id);
        s->updateRecord(from, v);
        model.erase(model.begin() + from);
        model.insert(std::lower_bound(model.begin(), model.end(), v, byKey), v);
    }
    s->deleteRecord(0);
    model.erase(model.begin());
    expectContents(*s, model);
    expectPxlibAgrees(*s);
}

TEST(PxWrite, CreateRefusesWhatParadoxCannotHold) {
    TempDir dir;
    IndexDef notLeading;
    notLeading.primary = true;
    notLeading.fields = "B";
    IndexDef memoKey;
    memoKey.primary = true;
    memoKey.fields = "M";
    struct Case {
        std::vector<FieldDef> fields;
        std::vector<IndexDef> indexes;
        EngineError::Code code;
    };
    const Case cases[] = {
        {{field("A", FieldType::String, 'A', 0)}, {}, EngineError::InvalidValue},
        {{field("A", FieldType::String, 'A', 256)}, {}, EngineError::InvalidValue},
        {{field("ABCDEFGHIJKLMNOPQRSTUVWXYZ", FieldType::Integer, 'I', 0)}, {}, EngineError::InvalidValue},
        {{field("A", FieldType::Integer, 'I', 0), field("a", FieldType::Integer, 'I', 0)}, {}, EngineError::InvalidValue},
        {{field("A", FieldType::Integer, 'I', 0), field("B", FieldType::Integer, 'I', 0)}, {notLeading}, EngineError::InvalidValue},
        {{field("M", FieldType::Memo, 'M', 10)}, {memoKey}, EngineError::InvalidValue},
        {{field("M", FieldType::Memo, 'M', 241)}, {}, EngineError::InvalidValue},
        {{field("X", FieldType::Unknown, 0, 0)}, {}, EngineError::NotSupported},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const std::string path = dir.file("bad" + std::to_string(i) + ".db");
        try {
            createTableStore(path, TableType::Paradox, cases[i].fields, cases[i].indexes, {});
            ADD_FAILURE() << "created";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.code(), cases[i].code) << e.what();
        }
        EXPECT_FALSE(fs::exists(path));
    }

    // Values that do not fit are refused before anything is written.
    const std::string path = dir.file("fit.db");
    px::create(path, {field("A", FieldType::String, 'A', 3), field("S", FieldType::SmallInt, 'S', 0),
                      field("B", FieldType::BCD, '#', 0, 1)},
               0, {});
    auto s = openTableStore(path, TableType::Default, {});
    const std::vector<Value> bad[] = {
        {Value::text("abcd"), Value::null(), Value::null()},
        {Value::null(), Value::integer(40000), Value::null()},
        {Value::null(), Value::null(), Value::decimal("1.25")},
        {Value::text("中"), Value::null(), Value::null()},
    };
    for (const auto& v : bad) EXPECT_THROW(s->appendRecord(v), EngineError);
    EXPECT_EQ(s->recordCount(true), 0u);
    EXPECT_THROW(deleteTableFiles(path, TableType::Default), EngineError);  // still open
    s.reset();
    deleteTableFiles(path, TableType::Default);
    EXPECT_FALSE(fs::exists(path));
}
