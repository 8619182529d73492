// Restructuring Paradox tables: fields added and dropped, values converted,
// every record kept (read back by pxlib), indexes rebuilt, keys still
// enforced; a refused or stopped restructure leaves every file as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "engine/error.h"
#include "engine/px/index.h"
#include "engine/store.h"
#include "px_oracle.h"
#include "testutil.h"

using namespace trv;
using trvtest::field;
using trvtest::TempDir;
namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::ifstream f(e.path(), std::ios::binary);
        files[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(f), {});
    }
    return files;
}

struct Fixture {
    TempDir dir;
    std::string path = dir.file("STOCK.DB");
    std::vector<std::vector<Value>> model;  // in key order

    Fixture(bool keyed = true) {
        IndexDef key;
        key.primary = true;
        key.fields = "Id";
        IndexDef byName;
        byName.name = "ByName";
        byName.fields = "Name";
        byName.caseInsensitive = true;
        std::vector<IndexDef> indexes;
        if (keyed) indexes = {key, byName};
        createTableStore(path, TableType::Paradox,
                         {field("Id", FieldType::Integer, 'I', 0), field("Name", FieldType::String, 'A', 20),
                          field("Price", FieldType::Currency, '$', 0), field("Note", FieldType::Memo, 'M', 4)},
                         indexes, {});
        auto s = openTableStore(path, TableType::Paradox, {});
        for (int i = 0; i < 700; ++i) {
            int id = keyed ? (i * 37) % 700 : i % 350;  // unkeyed: every id twice
            std::vector<Value> v{Value::integer(id), Value::text((i % 3 ? "item " : "Item ") + std::to_string(keyed ? i % 50 : i)),
                                 i % 5 ? Value::real(id * 0.25) : Value::null(),
                                 Value::text(std::string(size_t(i % 90), 'n') + std::to_string(i))};
            s->appendRecord(v);
            model.push_back(v);
        }
        if (keyed) std::sort(model.begin(), model.end(), [](const auto& a, const auto& b) { return a[0].toInt() < b[0].toInt(); });
    }
};

} // namespace

TEST(PxRestructure, AddAndDropFieldsKeepEveryRecordAndIndex) {
    Fixture t;
    auto s = openTableStore(t.path, TableType::Paradox, OpenOptions{true, false});
    RestructureSpec secdef;
    secdef.fields = {field("Id", FieldType::Integer, 'I', 0), field("Name", FieldType::String, 'A', 30),
                   field("Note", FieldType::Memo, 'M', 4), field("Added", FieldType::Date, 'D', 0),
                   field("Price", FieldType::Float, 'N', 0), field("Seq", FieldType::AutoInc, '+', 0)};
    secdef.source = {0, 1, 3, -1, 2, -1};
    int calls = 0;
    s->restructure(secdef, [&](int, const std::string&) { return ++calls > 0; });
    EXPECT_GT(calls, 0);

    std::string types;
    for (const auto& f : s->fields()) types += f.nativeType;
    EXPECT_EQ(types, "IAMDN+");
    ASSERT_EQ(s->recordCount(true), t.model.size());
    std::vector<Value> v;
    for (uint32_t r = 0; r < t.model.size(); ++r) {
        s->readRecord(r, v);
        const auto& m = t.model[r];
        ASSERT_TRUE(v[0] == m[0] && v[1] == m[1] && v[2] == m[3] && v[3].isNull()) << r;
        ASSERT_EQ(v[4].isNull(), m[2].isNull()) << r;
        if (!m[2].isNull()) {
            ASSERT_DOUBLE_EQ(v[4].toFloat(), m[2].toFloat());
        }
        ASSERT_EQ(v[5].toInt(), int64_t(r) + 1);
    }
    auto px = trvtest::pxlibRead(t.path);
    ASSERT_TRUE(px.ok) << px.error;
    for (const auto& d : trvtest::compareWithPxlib(*s, px)) ADD_FAILURE() << d;
    EXPECT_TRUE(trvtest::pxlibReadThroughIndex(t.path, t.dir.file("STOCK.PX"), 4).ok);
    ASSERT_EQ(s->indexes().size(), 2u);
    EXPECT_EQ(px::readIndexHeader(t.dir.file("STOCK.XG0")).recordCount, t.model.size());

    // The key is still enforced, and appends number on from the records kept.
    std::vector<Value> dup = v;
    dup[0] = t.model[3][0];
    try {
        s->appendRecord(dup);
        ADD_FAILURE() << "no key violation";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.code(), EngineError::KeyViolation);
    }
    dup[0] = Value::integer(100000);
    s->appendRecord(dup);
    EXPECT_EQ(s->readValue(uint32_t(t.model.size()), 5).toInt(), int64_t(t.model.size()) + 1);

    // Dropping the field an index is built on drops the index.
    RestructureSpec drop;
    for (int i : {0, 2, 3, 4, 5}) {
        drop.fields.push_back(s->fields()[size_t(i)]);
        drop.source.push_back(i);
    }
    s->restructure(drop, {});
    EXPECT_EQ(s->indexes().size(), 1u);
    EXPECT_FALSE(fs::exists(t.dir.file("STOCK.XG0")));
    EXPECT_EQ(s->recordCount(true), t.model.size() + 1);
}

TEST(PxRestructure, RefusedOrStoppedRestructuresChangeNothing) {
    Fixture t;
    const auto before = snapshot(t.dir.path());
    auto s = openTableStore(t.path, TableType::Paradox, OpenOptions{true, false});
    auto keep = [&](std::vector<FieldDef> fields, std::vector<int> source, int keys = -1) {
        RestructureSpec secdef;
        secdef.fields = std::move(fields);
        secdef.source = std::move(source);
        secdef.keyFields = keys;
        return secdef;
    };
    const auto& f = s->fields();
    struct Case {
        RestructureSpec secdef;
        EngineError::Code code;
    };
    const Case cases[] = {
        // Names no longer fit their field.
        {keep({f[0], field("Name", FieldType::String, 'A', 4), f[2], f[3]}, {0, 1, 2, 3}), EngineError::InvalidValue},
        // The key field would go without a new key.
        {keep({f[1], f[2]}, {1, 2}), EngineError::InvalidValue},
        // A new key over Price repeats (blank prices).
        {keep({f[2], f[0], f[1]}, {2, 0, 1}, 1), EngineError::KeyViolation},
        {keep({f[0]}, {0, 1}), EngineError::InvalidValue},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        try {
            s->restructure(cases[i].secdef, {});
            ADD_FAILURE() << "restructured";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.code(), cases[i].code) << e.what();
        }
    }
    // Stopped by the progress handler, early and late.
    for (int stopAt : {1, 2}) {
        int calls = 0;
        try {
            s->restructure(keep({f[0], f[1], f[2], f[3], field("X", FieldType::SmallInt, 'S', 0)}, {0, 1, 2, 3, -1}),
                           [&](int, const std::string&) { return ++calls < stopAt; });
            ADD_FAILURE() << "not stopped";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.code(), EngineError::Aborted);
        }
    }
    s.reset();
    EXPECT_EQ(snapshot(t.dir.path()), before);
}

TEST(PxRestructure, AKeyAddedToAnUnkeyedTableSortsItOrRefusesDuplicates) {
    Fixture t(false);
    auto s = openTableStore(t.path, TableType::Paradox, {});
    IndexDef key;
    key.primary = true;
    key.fields = "Id";
    const auto before = snapshot(t.dir.path());
    try {
        s->addIndex(key, {});
        ADD_FAILURE() << "no key violation";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.code(), EngineError::KeyViolation);
    }
    EXPECT_EQ(snapshot(t.dir.path()), before);

    key.fields = "Id;Name";
    s->addIndex(key, {});
    ASSERT_EQ(s->indexes().size(), 1u);
    EXPECT_TRUE(s->indexes()[0].primary);
    std::vector<Value> prev, cur;
    for (uint32_t r = 0; r < s->recordCount(true); ++r) {
        s->readRecord(r, cur);
        if (r) {
            ASSERT_LE(prev[0].toInt(), cur[0].toInt()) << r;
        }
        prev = cur;
    }
    EXPECT_EQ(s->recordCount(), t.model.size());
    EXPECT_TRUE(trvtest::pxlibReadThroughIndex(t.path, t.dir.file("STOCK.PX"), 4).ok);
    s->deleteIndex("");
    EXPECT_TRUE(s->indexes().empty());
    EXPECT_FALSE(fs::exists(t.dir.file("STOCK.PX")));
}
