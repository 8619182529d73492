#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/error.h"
#include "engine/filter.h"

using namespace trv;

namespace {

enum Col { Name, State, Qty, Amount, Price, SaleDate, Paid, CustNo, Notes, Stamp, Pic };

const std::vector<FieldDef>& fields() {
    static const std::vector<FieldDef> f = {
        {"Name", FieldType::String, 10},     {"State", FieldType::String, 2},
        {"Qty", FieldType::Integer},         {"Amount", FieldType::Float},
        {"Price", FieldType::BCD, 32, 2},    {"SaleDate", FieldType::Date},
        {"Paid", FieldType::Boolean},        {"Customer No", FieldType::Integer},
        {"Notes", FieldType::Memo},          {"Stamp", FieldType::DateTime},
        {"Pic", FieldType::Graphic},
    };
    return f;
}

Value day(int y, int m, int d) { return Value::date(Date::fromYmd(y, m, d)); }
Value stamp(int y, int m, int d, int h, int mi) {
    return Value::dateTime(DateTime{Date::fromYmd(y, m, d), Time{(h * 60 + mi) * 60000}});
}
Value s(const char* t) { return Value::text(t); }
const Value null;

const std::vector<std::vector<Value>>& records() {
    static const std::vector<std::vector<Value>> r = {
        {s("Smith     "), s("CA"), Value::integer(5), Value::real(12.5), Value::decimal("12.50"),
         day(1994, 1, 5), Value::boolean(true), Value::integer(1001), s("smith"),
         stamp(1994, 1, 5, 10, 30), Value::bytes({1, 2})},
        {s("smithson"), s("ca"), Value::integer(12), Value::real(3.0), Value::decimal("-3.50"),
         day(1994, 2, 10), Value::boolean(false), Value::integer(1002), s("Other"), null, null},
        {s("Jones"), s("NY"), null, null, null, null, null, Value::integer(1003), null,
         stamp(1994, 1, 5, 0, 0), null},
        {s("   "), s("TX"), Value::integer(-3), Value::real(-3.5),
         Value::decimal("12345678901234567890.1"), day(1993, 12, 31), Value::boolean(true),
         Value::integer(1004), s("Smi*"), null, null},
        {null, s("NY"), Value::integer(12), Value::real(12.0), Value::decimal(" 12"),
         day(1994, 1, 5), Value::boolean(false), Value::integer(1005), s("O'Brien \"x\""), null,
         null},
    };
    return r;
}

// Indexes of the matching records, "0,3" style.
std::string matching(const FilterExpr& f) {
    std::string out;
    for (size_t i = 0; i < records().size(); ++i) {
        const auto& rec = records()[i];
        if (f.matches([&](int field) { return rec.at(size_t(field)); }))
            out += (out.empty() ? "" : ",") + std::to_string(i);
    }
    return out;
}

struct MatchCase {
    const char* text;
    const char* expected;
    bool caseInsensitive = false;
    bool noPartial = false;
};

void runCases(const std::vector<MatchCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.caseInsensitive ? " [ci]" : "") +
                     (c.noPartial ? " [no partial]" : ""));
        FilterOptions o;
        o.caseInsensitive = c.caseInsensitive;
        o.noPartialCompare = c.noPartial;
        try {
            EXPECT_EQ(matching(FilterExpr::compile(c.text, fields(), o)), c.expected);
        } catch (const EngineError& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

} // namespace

TEST(FilterMatch, OperatorsAndNumbers) {
    runCases({
        {"[Qty] = 12", "1,4"},
        {"[Qty] <> 12", "0,2,3"},  // null is unequal to a number
        {"[Qty] < 5", "2,3"},       // and below it
        {"[Qty] <= 5", "0,2,3"},
        {"[Qty] > 5", "1,4"},
        {"[Qty] >= 5", "0,1,4"},
        {"qty = '12'", "1,4"},
        {"5 < [Qty]", "1,4"},
        {"'12' = QTY", "1,4"},
        {"[Customer No] = 1003", "2"},
        {"[Qty] > 4.5", "0,1,4"},
        {"[Qty] < -2.5", "2,3"},
        {"[Qty] = 5.0", "0"},
        {"[Qty] = 5.5", ""},
        {"[Qty] < 99999999999999999999", "0,1,2,3,4"},
        {"[Qty] > -99999999999999999999.5", "0,1,3,4"},
        {"[Amount] = 12.5", "0"},
        {"[Amount] = 12", "4"},
        {"[Amount] >= -3.5", "0,1,3,4"},
        {"[Amount] = '1.25e1'", "0"},
        {"[Price] = 12.5", "0"},
        {"[Price] = '12.500'", "0"},
        {"[Price] = 12", "4"},
        {"[Price] < 0", "1,2"},
        {"[Price] = -3.5", "1"},
        {"[Price] > 12345678901234567890", "3"},
        {"[Price] = 12345678901234567890.1", "3"},
        {"[Price] = 12345678901234567890.2", ""},  // beyond double precision
        {"[Qty] > [Amount]", "1,3"},
        {"[Qty] = [Amount]", "2,4"},  // null equals null
        {"[Price] >= [Amount]", "0,2,3,4"},
        {"[Qty] = null", "2"},
        {"[Qty] = ''", "2"},
        {"[Qty] <> ''", "0,1,3,4"},
        {"null = [Qty]", "2"},
        {"[Qty] > null", "0,1,3,4"},
        {"[Pic] <> null", "0"},
        {"", "0,1,2,3,4"},
        {"  \t ", "0,1,2,3,4"},
    });
}

TEST(FilterMatch, TextComparisons) {
    runCases({
        {"[Name] = 'Smith'", "0"},  // stored blank-padded
        {"[Name] = 'Smith   '", "0"},
        {"[Name] = 'smith'", ""},
        {"[Name] = 'smith'", "0", true},
        {"[Name] = \"SMITH\"", "0", true},
        {"[Name] < 'Smith'", "2,3,4"},
        {"[Name] > 'SMITH'", "1", true},
        {"[Name] = ''", "3,4"},  // blank and null
        {"[Name] = null", "4"},
        {"[Name] <> null", "0,1,2,3"},
        {"[Name] > ''", "0,1,2"},
        {"[Notes] = 'O''Brien \"x\"'", "4"},
        {"[Notes] = \"O'Brien \"\"x\"\"\"", "4"},
        {"[Name] = [Notes]", ""},
        {"[Name] = [Notes]", "0", true},
        {"[Name] = 'Smi*'", "0"},
        {"[Name] = 'Smi*'", "0,1", true},
        {"[Name] <> 'Smi*'", "1,2,3,4"},
        {"[Name] = 'Smi*'", "", false, true},
        {"[Notes] = 'Smi*'", "3", false, true},
        {"[Notes] = 'SMI*'", "0,3", true},
        {"[Name] = 'Smith *'", "0", true},  // the blank belongs to the prefix
        {"[Name] = '*'", "0,1,2,3,4"},
        {"[Name] >= 'Smi*'", "0,1"},        // '*' is literal outside = and <>
        {"[SaleDate] = '1994-01*'", "0,4"},
        {"[Price] = '12*'", "0,3,4"},
    });
}

TEST(FilterMatch, DatesAndLogicals) {
    runCases({
        {"[SaleDate] >= '1994-01-05'", "0,1,4"},
        {"[SaleDate] = '01/05/1994'", "0,4"},
        {"[SaleDate] < '1994-01-05'", "2,3"},
        {"[SaleDate] = '19940210'", "1"},
        {"[SaleDate] = null", "2"},
        {"[SaleDate] = ''", "2"},
        {"[Stamp] >= '1994-01-05 10:00'", "0"},
        {"[Stamp] = '1994-01-05'", "2"},
        {"[Stamp] > [SaleDate]", "0,2"},
        {"[Paid] = true", "0,3"},
        {"[Paid] = FALSE", "1,4"},
        {"[Paid] = 'Y'", "0,3"},
        {"[Paid] = null", "2"},
        {"[Paid]", "0,3"},
        {"not [Paid]", "1,2,4"},
    });
}

TEST(FilterMatch, Precedence) {
    runCases({
        {"[State] = 'CA' or [State] = 'NY' and [Qty] = 12", "0,4"},
        {"([State] = 'CA' or [State] = 'NY') and [Qty] = 12", "4"},
        {"([State] = 'CA' or [State] = 'NY') and [Qty] = 12", "1,4", true},
        {"not [State] = 'CA' and [Qty] = 12", "1,4"},
        {"not ([State] = 'CA' or [Qty] = 12)", "2,3"},
        {"not not [State] = 'TX'", "3"},
        {"[Qty] = 5 OR [Qty] = -3 AnD NOT [Paid] = false", "0,3"},
        {"(([Qty]=5))or([Qty]=-3)", "0,3"},
    });
}

TEST(FilterCompile, ErrorsNamePosition) {
    struct Bad {
        std::string text;
        int position;
        const char* message;
    };
    std::string nots;
    for (int i = 0; i < 500; ++i) nots += "not ";
    const std::vector<Bad> cases = {
        {"[Nmae] = 'x'", 1, "unknown field [Nmae]"},
        {"[Name] = 'x' and [Nmae] = 1", 18, "unknown field [Nmae]"},
        {"Nmae = 1", 1, "unknown field [Nmae]"},
        {"[Name] = 'ééé' and [Nope] = 1", 20, "unknown field [Nope]"},  // characters, not bytes
        {"([Qty] = 1", 11, "expected ')'"},
        {"[Name] = 'abc", 10, "unterminated string"},
        {"[Name = 'x'", 1, "missing ']'"},
        {"[ ] = 1", 1, "empty field name"},
        {"[Qty] = 'abc'", 9, "'abc' is not a valid number for field [Qty]"},
        {"[Qty] = '12*' or [Qty] < '12*'", 26, "'12*' is not a valid number"},
        {"[Amount] = 'inf'", 12, "not a valid number"},
        {"[SaleDate] = '1994-13-45'", 14, "'1994-13-45' is not a valid date for field [SaleDate]"},
        {"[Paid] = 'maybe'", 10, "not a valid logical value for field [Paid]"},
        {"[Qty] 12", 7, "expected a comparison operator"},
        {"[Qty] = ", 9, "expected a field or value"},
        {"[Qty] = 1 and", 14, "expected a field or value"},
        {"[Qty] = and", 9, "expected a field or value"},
        {"()", 2, "expected a field or value"},
        {"1 = 1", 1, "a comparison needs a field"},
        {"[Qty] = 1 [Name] = 'x'", 11, "expected 'and', 'or'"},
        {"[Qty] = 1)", 10, "unexpected ')'"},
        {"[Qty] ! 1", 7, "unexpected character '!'"},
        {"[Qty] = 12abc", 9, "invalid number '12abc'"},
        {"[Qty] = 1.2.3", 9, "invalid number"},
        {"[Qty] = [Name]", 9, "cannot compare [Qty] with [Name]"},
        {"[SaleDate] < [Qty]", 14, "cannot compare"},
        {"[Pic] = 'x'", 9, "can only be compared with null"},
        {"[Name] = true", 10, "true/false"},
        {std::string(300, '(') + "[Qty] = 1" + std::string(300, ')'), 257, "nested too deeply"},
        {nots + "[Paid]", 1025, "nested too deeply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        try {
            FilterExpr::compile(c.text, fields(), FilterOptions{});
            ADD_FAILURE() << "compiled";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.code(), EngineError::BadExpression);
            std::string msg = e.what();
            std::string head = "Filter error at position " + std::to_string(c.position) + ": ";
            EXPECT_EQ(msg.substr(0, head.size()), head) << msg;
            EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
        }
    }
}

TEST(FilterCompile, ReadsOnlyReferencedFields) {
    FilterExpr f;
    {
        std::string text = "[qty] > 1 and (Name = 'x' or [QTY] < [Amount]) or not [Paid]";
        f = FilterExpr::compile(text, fields(), FilterOptions{});
    }  // the compiled filter keeps nothing of the text
    EXPECT_EQ(f.referencedFields(), (std::vector<int>{Name, Qty, Amount, Paid}));

    std::set<int> read;
    std::string hits;
    for (size_t i = 0; i < records().size(); ++i) {
        const auto& rec = records()[i];
        if (f.matches([&](int field) {
                read.insert(field);
                return rec.at(size_t(field));
            }))
            hits += std::to_string(i);
    }
    EXPECT_EQ(hits, "0124");
    for (int field : read) EXPECT_TRUE(field == Name || field == Qty || field == Amount || field == Paid);

    EXPECT_TRUE(FilterExpr().matches([](int) { return Value(); }));
    EXPECT_TRUE(FilterExpr::compile("", fields(), FilterOptions{}).referencedFields().empty());
}
