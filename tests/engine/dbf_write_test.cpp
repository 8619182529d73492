// Tables the engine writes, read back by an independent reader: new, appended,
// edited (memos grown and shrunk), deleted and packed, for each layout.
#include <gtest/gtest.h>

#include "dbfcheck.h"
#include "engine/error.h"
#include "engine/store.h"
#include "engine/value.h"
#include "testutil.h"

using namespace trv;
using trvtest::field;
using trvtest::TempDir;

namespace {

struct Layout {
    const char* name;
    int version;
    const char* file;
    std::vector<FieldDef> fields;
};

std::vector<Layout> layouts() {
    using T = FieldType;
    return {
        {"dBase III", 0x03, "D3.DBF",
         {field("NAME", T::String, 'C', 20), field("AMOUNT", T::Float, 'N', 10, 2), field("OK", T::Boolean, 'L', 1),
          field("DAY", T::Date, 'D', 8)}},
        {"dBase III memo", 0x83, "D3M.DBF",
         {field("NAME", T::String, 'C', 20), field("AMOUNT", T::Float, 'N', 10, 2), field("OK", T::Boolean, 'L', 1),
          field("DAY", T::Date, 'D', 8), field("NOTES", T::Memo, 'M', 10)}},
        {"dBase IV", 0x8B, "D4.DBF",
         {field("NAME", T::String, 'C', 20), field("AMOUNT", T::Float, 'N', 10, 2), field("RATE", T::Float, 'F', 12, 4),
          field("OK", T::Boolean, 'L', 1), field("DAY", T::Date, 'D', 8), field("NOTES", T::Memo, 'M', 10),
          field("IMAGE", T::Blob, 'B', 10)}},
        {"dBase 7", 0x04, "D7.DBF",
         {field("NAME", T::String, 'C', 20), field("AMOUNT", T::Float, 'N', 10, 2), field("QTY", T::Integer, 'I', 4),
          field("WEIGHT", T::Float, 'O', 8), field("OK", T::Boolean, 'L', 1), field("DAY", T::Date, 'D', 8),
          field("STAMP", T::DateTime, '@', 8), field("NOTES", T::Memo, 'M', 10)}},
        {"FoxPro 2", 0xF5, "F2.DBF",
         {field("NAME", T::String, 'C', 20), field("AMOUNT", T::Float, 'N', 10, 2), field("RATE", T::Float, 'F', 12, 4),
          field("OK", T::Boolean, 'L', 1), field("DAY", T::Date, 'D', 8), field("NOTES", T::Memo, 'M', 10)}},
        {"Visual FoxPro", 0x30, "VF.DBF",
         {field("NAME", T::String, 'C', 20), field("AMOUNT", T::Float, 'N', 10, 2), field("QTY", T::Integer, 'I', 4),
          field("WEIGHT", T::Float, 'B', 8), field("COST", T::Currency, 'Y', 8, 4), field("OK", T::Boolean, 'L', 1),
          field("DAY", T::Date, 'D', 8), field("STAMP", T::DateTime, 'T', 8), field("NOTES", T::Memo, 'M', 4)}},
    };
}

// A value for field f of record i; some records leave fields empty.
Value sample(const FieldDef& f, int i) {
    if (i % 7 == 3 && f.type != FieldType::String) return Value();
    switch (f.type) {
    case FieldType::String: return Value::text(i % 5 == 0 ? "Müller & Söhne " + std::to_string(i) : "Item " + std::to_string(i));
    case FieldType::Float:
        if (f.nativeType == 'N' || f.nativeType == 'F') return Value::decimal(std::to_string(i * 37 - 500) + ".25");
        return Value::real(i * 1.5 - 20.125);
    case FieldType::Integer: return Value::integer(i * 1000 - 70000);
    case FieldType::Currency: return Value::decimal(std::to_string(i * 3) + ".1234");
    case FieldType::Boolean: return Value::boolean(i % 2 == 0);
    case FieldType::Date: return Value::date(Date::fromYmd(1990 + i % 30, 1 + i % 12, 1 + i % 28));
    case FieldType::DateTime:
        return Value::dateTime(DateTime{Date::fromYmd(2001, 1 + i % 12, 3), Time{(i * 3671 % 86400) * 1000}});
    case FieldType::Memo: return Value::text(std::string(size_t(i * 97 % 1500), 'x') + "\nÉté " + std::to_string(i));
    case FieldType::Blob: {
        Bytes b(size_t(i * 13 % 700 + 1));
        for (size_t k = 0; k < b.size(); ++k) b[k] = uint8_t(k * 7 + i);
        return Value::bytes(b);
    }
    default: return Value();
    }
}

std::vector<Value> row(const std::vector<FieldDef>& fields, int i) {
    std::vector<Value> r;
    for (const auto& f : fields) r.push_back(sample(f, i));
    return r;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += "\n  " + x;
    return s;
}

void expectReaderAgrees(const std::string& path) {
    auto dump = trvtest::perlDump(path);
    ASSERT_TRUE(dump.ok) << dump.error;
    auto diffs = trvtest::compareWithEngine(path, dump);
    EXPECT_TRUE(diffs.empty()) << joined(diffs);
}

} // namespace

TEST(DbfWrite, TheIndependentReaderReadsWhatWeWrite) {
    for (const auto& l : layouts()) {
        SCOPED_TRACE(l.name);
        TempDir dir;
        std::string path = dir.file(l.file);
        createTableStore(path, TableType::Default, l.fields, {}, CreateOptions{l.version, "CP1252"});
        expectReaderAgrees(path);  // empty

        const int n = 40;
        {
            auto s = openTableStore(path, TableType::Default, OpenOptions{});
            for (int i = 0; i < n; ++i) s->appendRecord(row(l.fields, i));
            // Edits: memos grow past their blocks and shrink, values go null.
            s->updateRecord(5, row(l.fields, 33));
            s->updateRecord(6, row(l.fields, 3));
            s->updateRecord(7, row(l.fields, 1));
            for (int r : {2, 9, 10, 39}) s->deleteRecord(uint32_t(r));
        }
        expectReaderAgrees(path);
        {
            // What we read is what we wrote.
            auto s = openTableStore(path, TableType::Default, OpenOptions{false, true});
            std::vector<Value> got;
            s->readRecord(5, got);
            auto want = row(l.fields, 33);
            for (size_t k = 0; k < got.size(); ++k)
                EXPECT_EQ(Value::compare(got[k], want[k]), 0) << l.fields[k].name << ": " << got[k].toText();
            EXPECT_TRUE(s->isDeleted(9));
        }

        auto pack = openTableStore(path, TableType::Default, OpenOptions{true, false});
        pack->pack({});
        EXPECT_EQ(pack->recordCount(), uint32_t(n - 4));
        pack.reset();
        expectReaderAgrees(path);
    }
}

TEST(DbfWrite, ValuesThatDoNotFitAreRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    std::string path = dir.file("T.DBF");
    createTableStore(path, TableType::DBase,
                     {field("NAME", FieldType::String, 'C', 5), field("N", FieldType::Float, 'N', 5, 2),
                      field("NOTES", FieldType::Memo, 'M', 10)},
                     {}, CreateOptions{0x8B, "CP437"});
    auto s = openTableStore(path, TableType::Default, OpenOptions{});
    s->appendRecord({Value::text("ok"), Value::decimal("1.5"), Value::text("memo")});
    const struct {
        std::vector<Value> values;
        const char* says;
    } cases[] = {
        {{Value::text("toolong"), Value(), Value()}, "NAME"},
        {{Value::text("a"), Value::decimal("1234.5"), Value()}, "N"},
        {{Value::text("€"), Value(), Value()}, "NAME"},  // no euro sign in CP437
        {{Value::text("a"), Value::text("abc"), Value()}, "N"},
    };
    for (const auto& c : cases) {
        try {
            s->appendRecord(c.values);
            ADD_FAILURE() << "accepted a value for " << c.says;
        } catch (const EngineError& e) {
            EXPECT_EQ(e.code(), EngineError::InvalidValue);
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        try {
            s->updateRecord(0, c.values);
            ADD_FAILURE() << "accepted a value for " << c.says;
        } catch (const EngineError&) {
        }
    }
    EXPECT_EQ(s->recordCount(true), 1u);
    std::vector<Value> r;
    s->readRecord(0, r);
    EXPECT_EQ(r[0], Value::text("ok"));
    EXPECT_EQ(r[2], Value::text("memo"));
    s.reset();
    expectReaderAgrees(path);
}
