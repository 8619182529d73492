// Transposing one field into another: dates read from fixed positions, plain
// copies by the destination's type, errors that stop the run, and an order on
// the destination that neither skips nor repeats a record.
#include <gtest/gtest.h>

#include "engine/error.h"
#include "engine/session.h"
#include "engine/table.h"
#include "engine/transpose.h"
#include "testutil.h"

using namespace trv;
using trvtest::field;
using trvtest::TempDir;

TEST(Transpose, DatesFromFixedPositions) {
    struct { const char* text; DatePositions at; const char* want; } good[] = {
        {"19970314", {}, "1997-03-14"},
        {"970314", {1, 3, 5, true, 2000}, "2097-03-14"},
        {"970314", {1, 3, 5, true, 1900}, "1997-03-14"},
        {"14.03.1997", {7, 4, 1, false, 1900}, "1997-03-14"},
    };
    for (const auto& c : good) EXPECT_EQ(Value::date(transposeDate(c.text, c.at)).toText(), c.want) << c.text;
    for (const char* bad : {"199703", "", "1997-3-14", "19970230", "19971314", "abcd0314"})
        EXPECT_THROW(transposeDate(bad, {}), EngineError) << bad;
}

TEST(Transpose, CopiesByTheDestinationTypeInEveryRecord) {
    TempDir dir;
    Session s(dir.file("engine.cfg"));
    createTableStore(dir.file("T.DBF"), TableType::DBase,
                     {field("S", FieldType::String, 'C', 10), field("N", FieldType::Integer, 'N', 8),
                      field("D", FieldType::Date, 'D', 8), field("F", FieldType::Float, 'N', 10, 2),
                      field("L", FieldType::Boolean, 'L', 1), field("M", FieldType::Memo, 'M', 10)},
                     {}, CreateOptions{0x8B, ""});
    {
        auto st = openTableStore(dir.file("T.DBF"), TableType::DBase, OpenOptions{});
        // Source numbers descend while N ascends: ordered by N, every change moves the record.
        for (int i = 0; i < 5; ++i)
            st->appendRecord({Value::text(std::to_string(1990 + 5 - i) + "0101"), Value::integer(i), Value(),
                              Value::real(i + 0.25), Value::boolean(true), Value()});
        IndexDef byN;
        byN.name = "BYN";
        byN.fields = "N";
        st->addIndex(byN, {});
    }
    Table t(s);
    t.setDatabaseName(dir.path());
    t.setTableName("T.DBF");
    t.setIndexName("BYN");
    t.open();
    auto column = [&](const char* name) {
        std::string out;
        std::vector<Value> row;
        for (int64_t i = 0; t.hasRow(i); ++i) {
            t.readRow(i, row);
            out += row[size_t(t.fieldByName(name).fieldNo())].toText() + ";";
        }
        return out;
    };
    EXPECT_EQ(transposeField(t, "S", "D", {}), 5);
    EXPECT_EQ(column("D"), "1995-01-01;1994-01-01;1993-01-01;1992-01-01;1991-01-01;");
    EXPECT_EQ(transposeField(t, "S", "N", {}), 5);  // the order's own key
    EXPECT_EQ(column("N"), "19910101;19920101;19930101;19940101;19950101;");
    EXPECT_EQ(t.indexName(), "BYN");
    EXPECT_EQ(transposeField(t, "F", "S", {}), 5);
    EXPECT_EQ(column("S"), "4.25;3.25;2.25;1.25;0.25;");
    transposeField(t, "S", "L", {});  // logical: nothing written
    EXPECT_EQ(column("L"), "T;T;T;T;T;");
    EXPECT_THROW(transposeField(t, "S", "M", {}), EngineError);  // memo is not offered
    EXPECT_THROW(transposeField(t, "S", "S", {}), EngineError);

    // A source that does not convert stops the run; records before it keep their change.
    t.first();
    t.next();
    t.edit();
    t.fieldByName("S").setAsString("x");
    t.post();
    try {
        transposeField(t, "S", "F", {});
        ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
        EXPECT_NE(std::string(e.what()).find("x"), std::string::npos) << e.what();
    }
    EXPECT_EQ(column("F"), "4.25;3.25;2.25;1.25;0.25;");  // 4.25 copied onto itself, then 'x' stopped it
    EXPECT_FALSE(t.controlsDisabled());
    EXPECT_EQ(t.state(), DataSetState::Browse);

    // An empty view changes nothing and raises nothing.
    t.setFilterText("[N] < 0");
    t.setFiltered(true);
    EXPECT_EQ(transposeField(t, "S", "D", {}), 0);
}
