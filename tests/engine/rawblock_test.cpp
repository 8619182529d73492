// Raw record blocks: one field taken out of a raw record gives what the
// store's own record read gives, and the raw deleted flag is the record's.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/error.h"
#include "engine/store.h"
#include "testutil.h"

using namespace trv;
using trvtest::field;
using trvtest::TempDir;

namespace {

struct RawCase {
    const char* file;
    TableType type;
    std::vector<FieldDef> fields;
    std::vector<int> deleted;  // record numbers, 0-based
};

Value sampleValue(const FieldDef& f, int i) {
    if (i % 4 == 3) return Value::null();  // blanks in every field
    switch (f.type) {
    case FieldType::String: return Value::text("text " + std::to_string(i));
    case FieldType::Date: return Value::date(Date::fromYmd(2000 + i % 30, 1 + i % 12, 1 + i % 28));
    case FieldType::Time: return Value::time(Time{(i * 7919) % 86400000});
    case FieldType::DateTime:
        return Value::dateTime(DateTime{Date::fromYmd(1999, 12, 1 + i % 28), Time{(i * 1000) % 86400000}});
    case FieldType::Boolean: return Value::boolean(i % 2);
    case FieldType::Float: return Value::real(i * 1.25 - 40);
    default: return Value::integer(i * 3 - 100);
    }
}

} // namespace

TEST(RawBlockTest, OneFieldOutOfARawRecordIsTheStoredValue) {
    const std::vector<RawCase> cases = {
        {"RAW.DBF", TableType::DBase,
         {field("NAME", FieldType::String, 'C', 12), field("QTY", FieldType::Integer, 'N', 6),
          field("PRICE", FieldType::Float, 'N', 10, 2), field("SOLD", FieldType::Date, 'D', 8),
          field("PAID", FieldType::Boolean, 'L', 1)},
         {0, 5, 299}},
        {"RAW.DB", TableType::Paradox,
         {field("Name", FieldType::String, 'A', 12), field("Qty", FieldType::Integer, 'I', 0),
          field("Price", FieldType::Float, 'N', 0), field("Day", FieldType::Date, 'D', 0),
          field("Clock", FieldType::Time, 'T', 0), field("Stamp", FieldType::DateTime, '@', 0)},
         {}},
    };
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        const std::string path = dir.file(c.file);
        createTableStore(path, c.type, c.fields, {}, {});
        auto s = openTableStore(path, c.type, OpenOptions{});
        const int n = 300;  // more than one block of the engine's reads
        for (int i = 0; i < n; ++i) {
            std::vector<Value> v;
            for (const FieldDef& f : c.fields) v.push_back(sampleValue(f, i));
            s->appendRecord(v);
        }
        for (int d : c.deleted) s->deleteRecord(uint32_t(d));
        const uint32_t count = s->recordCount(true);
        const uint32_t size = s->rawRecordSize();
        ASSERT_GT(size, 0u);

        std::vector<uint8_t> raw;
        s->readRawRecords(0, count, raw);
        ASSERT_EQ(raw.size(), size_t(count) * size);
        std::vector<Value> rec;
        for (uint32_t r = 0; r < count; ++r) {
            const uint8_t* p = &raw[size_t(r) * size];
            EXPECT_EQ(s->rawDeleted(p), s->isDeleted(r)) << "record " << r;
            s->readRecord(r, rec);
            for (int f = 0; f < int(c.fields.size()); ++f) {
                ASSERT_TRUE(s->valueFromRaw(p, f) == rec[size_t(f)]) << "record " << r << ", field " << f;
                // Where the store reads a number in place, it is the value's.
                double x = 0;
                const int got = s->numberFromRaw(p, f, x);
                if (got == 1)
                    EXPECT_EQ(x, rec[size_t(f)].toFloat()) << "record " << r << ", field " << f;
                else if (got == 0)
                    EXPECT_TRUE(rec[size_t(f)].isNull()) << "record " << r << ", field " << f;
            }
        }
        // A block in the middle is the same bytes as the whole read.
        std::vector<uint8_t> mid;
        s->readRawRecords(128, 128, mid);
        EXPECT_TRUE(std::equal(mid.begin(), mid.end(), raw.begin() + 128 * size));
        EXPECT_THROW(s->readRawRecords(count - 1, 2, mid), EngineError);
        EXPECT_THROW(s->valueFromRaw(raw.data(), int(c.fields.size())), EngineError);
    }
}

TEST(RawBlockTest, NumbersReadInPlaceAgreeWithTheDecodedValue) {
    TempDir dir;
    const std::string path = dir.file("NUM.DBF");
    createTableStore(path, TableType::DBase,
                     {field("NAME", FieldType::String, 'C', 4), field("PRICE", FieldType::Float, 'N', 10, 2)}, {}, {});
    auto s = openTableStore(path, TableType::DBase, OpenOptions{});
    s->appendRecord({Value::text("a"), Value::real(1)});
    std::vector<uint8_t> raw;
    s->readRawRecords(0, 1, raw);
    const size_t at = 1 + 4;  // after the deleted flag and NAME
    const char* texts[] = {"     12.50", "+5", "-0.25", "", "1,5", "inf", "nan", "1e3", "-", ".5", "5.", "12 34"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        std::string cell(10, ' ');
        cell.replace(10 - std::strlen(t), std::strlen(t), t);
        std::copy(cell.begin(), cell.end(), raw.begin() + long(at));
        const Value v = s->valueFromRaw(raw.data(), 1);
        double x = 0;
        switch (s->numberFromRaw(raw.data(), 1, x)) {
        case 1: ASSERT_FALSE(v.isNull()); EXPECT_EQ(x, v.toFloat()); break;
        case 0: EXPECT_TRUE(v.isNull()); break;
        default: break;  // left to the decoded value
        }
        if (std::string(t) == "inf" || std::string(t) == "nan") EXPECT_NE(s->numberFromRaw(raw.data(), 1, x), 1);
    }
}
