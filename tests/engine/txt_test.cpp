// ASCII text tables: .TXT data with a .SCH schema, or plain comma-separated text.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "engine/error.h"
#include "engine/store.h"
#include "engine/txt/txt.h"
#include "engine/value.h"
#include "testutil.h"

using namespace trv;
using trvtest::field;
using trvtest::TempDir;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void spit(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

std::vector<std::string> texts(TableStore& s, uint32_t r) {
    std::vector<Value> v;
    s.readRecord(r, v);
    std::vector<std::string> out;
    for (const auto& x : v) out.push_back(x.isNull() ? "<null>" : x.toText());
    return out;
}

using Row = std::vector<std::string>;

} // namespace

TEST(TxtTable, CreatedTablesRoundTripEveryType) {
    TempDir dir;
    std::string path = dir.file("SALES.TXT");
    createTableStore(path, TableType::Default,
                     {field("NAME", FieldType::String, 0, 20), field("QTY", FieldType::Integer, 0, 0),
                      field("PRICE", FieldType::Float, 0, 10, 2), field("DAY", FieldType::Date, 0, 0),
                      field("AT", FieldType::Time, 0, 0), field("STAMP", FieldType::DateTime, 0, 0),
                      field("PAID", FieldType::Boolean, 0, 0)},
                     {}, CreateOptions{0, "CP1252"});
    EXPECT_NE(slurp(dir.file("SALES.SCH")).find("Field3=PRICE,NUMBER,10,2,0"), std::string::npos)
        << slurp(dir.file("SALES.SCH"));
    {
        auto s = openTableStore(path, TableType::Default, OpenOptions{});
        s->appendRecord({Value::text("Smith, \"Bob\""), Value::integer(5), Value::decimal("12.50"),
                         Value::date(Date::fromYmd(1999, 12, 31)), Value::time(Time{(13 * 3600 + 5) * 1000}),
                         Value::dateTime(DateTime{Date::fromYmd(2001, 2, 3), Time{4000}}), Value::boolean(true)});
        s->appendRecord({Value::text("Müller"), Value(), Value(), Value(), Value(), Value(), Value::boolean(false)});
        EXPECT_THROW(s->appendRecord({Value::text(std::string(21, 'x')), Value(), Value(), Value(), Value(), Value(), Value()}),
                     EngineError);
        EXPECT_THROW(s->appendRecord({Value::text("€uro"), Value::text("many"), Value(), Value(), Value(), Value(), Value()}),
                     EngineError);
    }
    EXPECT_EQ(slurp(path), "\"Smith, \"\"Bob\"\"\",5,12.50,1999-12-31,13:00:05,2001-02-03 00:00:04,T\r\n"
                           "\"M\xFCller\",,,,,,F\r\n");
    auto s = openTableStore(path, TableType::Default, OpenOptions{false, true});
    ASSERT_EQ(s->recordCount(), 2u);
    EXPECT_EQ(texts(*s, 0), (Row{"Smith, \"Bob\"", "5", "12.50", "1999-12-31", "13:00:05", "2001-02-03 00:00:04", "T"}));
    EXPECT_EQ(texts(*s, 1), (Row{"Müller", "<null>", "<null>", "<null>", "<null>", "<null>", "F"}));
    EXPECT_TRUE(s->warnings().empty());

    EXPECT_THROW(createTableStore(dir.file("M.TXT"), TableType::Default, {field("NOTE", FieldType::Memo, 0, 10)}, {}, {}),
                 EngineError);
}

TEST(TxtTable, HandWrittenSchemasAndUsersFiles) {
    TempDir dir;
    // Fixed columns, OEM text, dates as old programs wrote them.
    spit(dir.file("PARTS.SCH"), "[PARTS]\r\nFILETYPE = FIXED\r\nCHARSET = ascii\r\n"
                                "Field1 = PartNo,LONGINT,5,00,00\r\nField2 = Descr,CHAR,12,00,05\r\n"
                                "Field3 = Bought,DATE,8,00,17\r\nField4 = Ok,BOOL,1,00,25\r\n");
    spit(dir.file("PARTS.TXT"),
         "  900Dive mask   02/28/95T\r\n 1313Fins \x81" "ber   12/01/03F\r\n\r\n   17Washer      13/45/99X\r\n\x1A");
    auto p = openTableStore(dir.file("PARTS.TXT"), TableType::Default, OpenOptions{});
    ASSERT_EQ(p->recordCount(), 3u);
    EXPECT_EQ(texts(*p, 0), (Row{"900", "Dive mask", "1995-02-28", "T"}));
    EXPECT_EQ(texts(*p, 1), (Row{"1313", "Fins über", "2003-12-01", "F"}));
    EXPECT_EQ(texts(*p, 2), (Row{"17", "Washer", "<null>", "<null>"}));
    ASSERT_EQ(p->warnings().size(), 2u);
    EXPECT_NE(p->warnings()[0].find("record 3, field Bought: '13/45/99' is not a date"), std::string::npos)
        << p->warnings()[0];
    p->appendRecord({Value::integer(4), Value::text("Reg"), Value::date(Date::fromYmd(2020, 1, 2)), Value()});
    EXPECT_EQ(texts(*p, 3), (Row{"4", "Reg", "2020-01-02", "<null>"}));
    std::string all = slurp(dir.file("PARTS.TXT"));
    EXPECT_EQ(all.substr(all.find("   17")), "   17Washer      13/45/99X\r\n    4Reg         20200102\r\n");

    // No schema: comma-separated strings sized to the longest value; no line end at the end.
    spit(dir.file("LIST.TXT"), "a,\"b, c\",d\n\"long value\",x\n\nlast,one,two,three");
    auto l = openTableStore(dir.file("LIST.TXT"), TableType::Default, OpenOptions{false, true});
    ASSERT_EQ(l->recordCount(), 3u);
    std::string shape;
    for (const auto& f : l->fields()) shape += f.name + ":" + std::to_string(f.size) + " ";
    EXPECT_EQ(shape, "FLD1:10 FLD2:4 FLD3:3 FLD4:5 ");
    EXPECT_EQ(texts(*l, 0), (Row{"a", "b, c", "d", "<null>"}));
    EXPECT_EQ(texts(*l, 2), (Row{"last", "one", "two", "three"}));

    // A schema that cannot be understood names its line.
    spit(dir.file("BAD.SCH"), "[BAD]\nFILETYPE=VARYING\nField1=A,CHAR,10\nField2=B,PICTURE,10\n");
    spit(dir.file("BAD.TXT"), "");
    try {
        openTableStore(dir.file("BAD.TXT"), TableType::Default, OpenOptions{});
        ADD_FAILURE() << "opened";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.code(), EngineError::Damaged);
        EXPECT_NE(std::string(e.what()).find("Field2: type PICTURE"), std::string::npos) << e.what();
    }
}

TEST(TxtTable, ChangesNeedExclusiveUseAndAppendsFromTwoProcessesAllArrive) {
    TempDir dir;
    std::string path = dir.file("LOG.TXT");
    createTableStore(path, TableType::ASCII, {field("ID", FieldType::Integer, 0, 0), field("WHO", FieldType::String, 0, 10)},
                     {}, {});
    const int each = 500;
    std::vector<pid_t> kids;
    for (int k = 1; k <= 2; ++k) {
        pid_t pid = ::fork();
        if (pid == 0) {
            try {
                auto s = openTableStore(path, TableType::Default, OpenOptions{});
                for (int i = 0; i < each; ++i) s->appendRecord({Value::integer(k * 10000 + i), Value::text("p" + std::to_string(k))});
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t p : kids) {
        int status = 0;
        ::waitpid(p, &status, 0);
        EXPECT_EQ(status, 0);
    }
    auto s = openTableStore(path, TableType::Default, OpenOptions{});
    ASSERT_EQ(s->recordCount(), uint32_t(2 * each));
    std::set<int64_t> ids;
    std::vector<Value> v;
    for (uint32_t r = 0; r < s->recordCount(); ++r) {
        s->readRecord(r, v);
        ids.insert(v[0].toInt());
        EXPECT_EQ(v[1].toText(), "p" + std::to_string(v[0].toInt() / 10000));
    }
    EXPECT_EQ(ids.size(), size_t(2 * each));

    try {
        s->updateRecord(0, {Value::integer(1), Value::text("x")});
        ADD_FAILURE() << "changed a shared text table";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.code(), EngineError::Locked);
    }
    s.reset();
    auto x = openTableStore(path, TableType::Default, OpenOptions{true, false});
    x->updateRecord(0, {Value::integer(1), Value::text("first")});
    EXPECT_TRUE(x->deleteRecord(1));
    EXPECT_EQ(x->recordCount(), uint32_t(2 * each - 1));
    EXPECT_EQ(texts(*x, 0), (Row{"1", "first"}));
    x->zap({});
    EXPECT_EQ(x->recordCount(), 0u);
    x.reset();
    deleteTableFiles(path, TableType::Default);
    EXPECT_FALSE(std::ifstream(dir.file("LOG.SCH")).good());
}
