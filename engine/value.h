#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trv {

// Calendar date as a Julian day number, so that comparisons and differences are
// plain integer work and any proleptic Gregorian year is representable.
struct Date {
    int32_t jdn = 0;
    static Date fromYmd(int y, int m, int d);
    void toYmd(int& y, int& m, int& d) const;
    static bool validYmd(int y, int m, int d);
    bool operator==(const Date&) const = default;
    auto operator<=>(const Date&) const = default;
};

// Time of day in milliseconds since midnight.
struct Time {
    int32_t ms = 0;
    bool operator==(const Time&) const = default;
    auto operator<=>(const Time&) const = default;
};

struct DateTime {
    Date date;
    Time time;
    bool operator==(const DateTime&) const = default;
    auto operator<=>(const DateTime&) const = default;
};

using Bytes = std::vector<uint8_t>;

// Exact decimal kept as its text ("-12.50"), for dBase N/F and BCD fields whose
// stored digits matter more than a binary approximation.
struct Decimal {
    std::string digits;
    bool operator==(const Decimal&) const = default;
};

// One field value. Text is always UTF-8; the codecs convert at the file edge.
class Value {
public:
    enum class Kind { Null, Bool, Int, Float, Decimal, String, Bytes, Date, Time, DateTime };

    Value() = default;
    static Value null() { return Value(); }
    static Value boolean(bool b) { Value v; v.v_ = b; return v; }
    static Value integer(int64_t i) { Value v; v.v_ = i; return v; }
    static Value real(double d) { Value v; v.v_ = d; return v; }
    static Value decimal(std::string digits) { Value v; v.v_ = Decimal{std::move(digits)}; return v; }
    static Value text(std::string s) { Value v; v.v_ = std::move(s); return v; }
    static Value bytes(Bytes b) { Value v; v.v_ = std::move(b); return v; }
    static Value date(Date d) { Value v; v.v_ = d; return v; }
    static Value time(Time t) { Value v; v.v_ = t; return v; }
    static Value dateTime(DateTime dt) { Value v; v.v_ = dt; return v; }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool isNull() const { return kind() == Kind::Null; }

    // Conversions used by fields: they throw EngineError when the value cannot
    // be read as the asked kind ("'abc' is not a valid integer").
    std::string toText() const;   // canonical text, as trvtool cat prints it
    int64_t toInt() const;
    double toFloat() const;
    bool toBool() const;
    DateTime toDateTime() const;
    Date toDate() const { return toDateTime().date; }
    Time toTime() const { return toDateTime().time; }
    const Bytes& asBytes() const;          // Bytes kind only
    const std::string& asString() const;   // String kind only

    bool operator==(const Value& o) const { return v_ == o.v_; }

    // Total order used by indexes and filters: null first, numbers by value,
    // text by bytes (or case-folded when caseInsensitive).
    static int compare(const Value& a, const Value& b, bool caseInsensitive = false);

private:
    std::variant<std::monostate, bool, int64_t, double, Decimal, std::string, Bytes, Date, Time,
                 DateTime>
        v_;
};

// Formatting helpers shared by codecs and tools.
std::string formatDate(Date d);              // YYYY-MM-DD
std::string formatTime(Time t);              // HH:MM:SS or HH:MM:SS.mmm
std::string formatDateTime(const DateTime&); // YYYY-MM-DD HH:MM:SS[.mmm]
std::string formatDouble(double d);          // shortest round-trip form, never an exponent
std::string hexBytes(const Bytes& b);        // lower-case hex

// Parsers for user text; false when the text is not one.
bool parseDate(std::string_view s, Date& out);        // YYYY-MM-DD, YYYYMMDD, MM/DD/YYYY
bool parseTime(std::string_view s, Time& out);        // HH:MM[:SS[.mmm]]
bool parseDateTime(std::string_view s, DateTime& out);
bool parseInt(std::string_view s, int64_t& out);
bool parseDouble(std::string_view s, double& out);

// ASCII-only case folding for names and case-insensitive compares of UTF-8
// text; Latin letters beyond ASCII fold through a small table.
std::string foldCase(std::string_view s);
bool iequals(std::string_view a, std::string_view b);

} // namespace trv
