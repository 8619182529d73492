#include <gtest/gtest.h>

#include "engine/error.h"
#include "engine/value.h"

using namespace trv;

TEST(Value, DatesRoundTripThroughJulianDays) {
    struct { int y, m, d; const char* text; } cases[] = {
        {1, 1, 1, "0001-01-01"},   {1582, 10, 15, "1582-10-15"}, {1899, 12, 30, "1899-12-30"},
        {2000, 2, 29, "2000-02-29"}, {1994, 5, 1, "1994-05-01"}, {9999, 12, 31, "9999-12-31"},
    };
    for (const auto& c : cases) {
        Date d = Date::fromYmd(c.y, c.m, c.d);
        int y, m, dd;
        d.toYmd(y, m, dd);
        EXPECT_EQ(y * 10000 + m * 100 + dd, c.y * 10000 + c.m * 100 + c.d) << c.text;
        EXPECT_EQ(formatDate(d), c.text);
        Date back;
        ASSERT_TRUE(parseDate(c.text, back)) << c.text;
        EXPECT_EQ(back, d);
    }
    EXPECT_EQ(Date::fromYmd(2000, 3, 1).jdn - Date::fromYmd(2000, 2, 28).jdn, 2);
    Date ignored;
    for (const char* bad : {"2001-02-29", "1994-13-01", "19940100", "abc", "", "12/32/1994"})
        EXPECT_FALSE(parseDate(bad, ignored)) << bad;
    ASSERT_TRUE(parseDate("01/05/1994", ignored));
    EXPECT_EQ(formatDate(ignored), "1994-01-05");
}

TEST(Value, TextFormsAreTheCanonicalOnes) {
    struct { Value v; const char* text; } cases[] = {
        {Value::null(), ""},
        {Value::boolean(true), "T"},
        {Value::boolean(false), "F"},
        {Value::integer(-42), "-42"},
        {Value::real(0.1), "0.1"},
        {Value::real(1e21), "1000000000000000000000"},
        {Value::real(-2.5e-7), "-0.00000025"},
        {Value::real(123456.789), "123456.789"},
        {Value::decimal("12.50"), "12.50"},
        {Value::bytes({0x00, 0xAB, 0x7f}), "00ab7f"},
        {Value::time(Time{(13 * 3600 + 5 * 60 + 9) * 1000}), "13:05:09"},
        {Value::time(Time{(13 * 3600 + 5 * 60 + 9) * 1000 + 7}), "13:05:09.007"},
        {Value::dateTime(DateTime{Date::fromYmd(1995, 1, 2), Time{3600000}}), "1995-01-02 01:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.v.toText(), c.text);
}

TEST(Value, ConversionsAndTheirRefusals) {
    EXPECT_EQ(Value::decimal("12.50").toFloat(), 12.5);
    EXPECT_EQ(Value::text(" 17 ").toInt(), 17);
    EXPECT_EQ(Value::decimal("3.6").toInt(), 4);
    EXPECT_TRUE(Value::text("yes").toBool());
    EXPECT_EQ(Value::text("1994-05-01 10:30").toDateTime().time.ms, (10 * 60 + 30) * 60000);
    EXPECT_THROW(Value::text("abc").toInt(), EngineError);
    EXPECT_THROW(Value::text("maybe").toBool(), EngineError);
    EXPECT_THROW(Value::text("not a date").toDateTime(), EngineError);
}

TEST(Value, CompareOrdersNullFirstAndNumbersByValue) {
    EXPECT_LT(Value::compare(Value::null(), Value::integer(-5)), 0);
    EXPECT_EQ(Value::compare(Value::null(), Value::null()), 0);
    EXPECT_LT(Value::compare(Value::decimal("9.5"), Value::decimal("10")), 0);
    EXPECT_EQ(Value::compare(Value::integer(10), Value::decimal("10.00")), 0);
    EXPECT_LT(Value::compare(Value::text("Apple"), Value::text("apple")), 0);
    EXPECT_EQ(Value::compare(Value::text("Ärger"), Value::text("ärger"), true), 0);
    EXPECT_LT(Value::compare(Value::date(Date::fromYmd(1994, 1, 1)),
                             Value::dateTime(DateTime{Date::fromYmd(1994, 1, 1), Time{1}})), 0);
}
