#include "value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "error.h"

namespace trv {

// Julian day number <-> proleptic Gregorian (Fliegel & Van Flandern).
Date Date::fromYmd(int y, int m, int d) {
    int a = (14 - m) / 12;
    int yy = y + 4800 - a;
    int mm = m + 12 * a - 3;
    return Date{d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - yy / 100 + yy / 400 - 32045};
}

void Date::toYmd(int& y, int& m, int& d) const {
    int a = jdn + 32044;
    int b = (4 * a + 3) / 146097;
    int c = a - 146097 * b / 4;
    int dd = (4 * c + 3) / 1461;
    int e = c - 1461 * dd / 4;
    int mm = (5 * e + 2) / 153;
    d = e - (153 * mm + 2) / 5 + 1;
    m = mm + 3 - 12 * (mm / 10);
    y = 100 * b + dd - 4800 + mm / 10;
}

bool Date::validYmd(int y, int m, int d) {
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int dim = days[m - 1];
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) dim = 29;
    return d <= dim;
}

std::string formatDate(Date d) {
    int y, m, dd;
    d.toYmd(y, m, dd);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, dd);
    return buf;
}

std::string formatTime(Time t) {
    int ms = t.ms % 1000, s = t.ms / 1000;
    char buf[32];
    if (ms)
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", s / 3600, s / 60 % 60, s % 60, ms);
    else
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

std::string formatDateTime(const DateTime& dt) { return formatDate(dt.date) + " " + formatTime(dt.time); }

std::string formatDouble(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    if (d == 0) return "0";
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string hexBytes(const Bytes& b) {
    static const char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t c : b) {
        s.push_back(hex[c >> 4]);
        s.push_back(hex[c & 15]);
    }
    return s;
}

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool digitsTo(std::string_view s, int& out) {
    if (s.empty()) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > 100000000) return false;
    }
    out = v;
    return true;
}

} // namespace

bool parseDate(std::string_view s, Date& out) {
    s = trim(s);
    int y = 0, m = 0, d = 0;
    if (s.size() == 10 && s[4] == '-' && s[7] == '-') {
        if (!digitsTo(s.substr(0, 4), y) || !digitsTo(s.substr(5, 2), m) || !digitsTo(s.substr(8, 2), d))
            return false;
    } else if (s.size() == 8 && s.find_first_not_of("0123456789") == std::string_view::npos) {
        digitsTo(s.substr(0, 4), y);
        digitsTo(s.substr(4, 2), m);
        digitsTo(s.substr(6, 2), d);
    } else {
        auto p1 = s.find('/');
        auto p2 = p1 == std::string_view::npos ? p1 : s.find('/', p1 + 1);
        if (p2 == std::string_view::npos) return false;
        if (!digitsTo(s.substr(0, p1), m) || !digitsTo(s.substr(p1 + 1, p2 - p1 - 1), d) ||
            !digitsTo(s.substr(p2 + 1), y))
            return false;
        if (s.size() - p2 - 1 <= 2) y += y < 50 ? 2000 : 1900;
    }
    if (!Date::validYmd(y, m, d)) return false;
    out = Date::fromYmd(y, m, d);
    return true;
}

bool parseTime(std::string_view s, Time& out) {
    s = trim(s);
    int h = 0, mi = 0, sec = 0, ms = 0;
    auto c1 = s.find(':');
    if (c1 == std::string_view::npos) return false;
    if (!digitsTo(s.substr(0, c1), h)) return false;
    auto rest = s.substr(c1 + 1);
    auto c2 = rest.find(':');
    if (!digitsTo(rest.substr(0, c2 == std::string_view::npos ? rest.size() : c2), mi)) return false;
    if (c2 != std::string_view::npos) {
        auto secs = rest.substr(c2 + 1);
        auto dot = secs.find('.');
        if (!digitsTo(secs.substr(0, dot), sec)) return false;
        if (dot != std::string_view::npos) {
            auto frac = secs.substr(dot + 1);
            if (frac.empty() || frac.size() > 3 || !digitsTo(frac, ms)) return false;
            for (size_t i = frac.size(); i < 3; ++i) ms *= 10;
        }
    }
    if (h > 23 || mi > 59 || sec > 59) return false;
    out = Time{((h * 60 + mi) * 60 + sec) * 1000 + ms};
    return true;
}

bool parseDateTime(std::string_view s, DateTime& out) {
    s = trim(s);
    auto sp = s.find_first_of(" T");
    if (sp == std::string_view::npos) {
        if (!parseDate(s, out.date)) return false;
        out.time = Time{0};
        return true;
    }
    return parseDate(s.substr(0, sp), out.date) && parseTime(s.substr(sp + 1), out.time);
}

bool parseInt(std::string_view s, int64_t& out) {
    s = trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

bool parseDouble(std::string_view s, double& out) {
    s = trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string foldCase(std::string_view s) {
    std::string r(s);
    for (size_t i = 0; i < r.size(); ++i) {
        unsigned char c = r[i];
        if (c >= 'A' && c <= 'Z') {
            r[i] = char(c + 32);
        } else if (c == 0xC3 && i + 1 < r.size()) {
            // Latin-1 capitals U+00C0..U+00DE (but not the multiplication sign).
            unsigned char n = r[i + 1];
            if (n >= 0x80 && n <= 0x9E && n != 0x97) r[i + 1] = char(n + 0x20);
            ++i;
        }
    }
    return r;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x == y) continue;
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return foldCase(a) == foldCase(b);
    }
    return true;
}

std::string Value::toText() const {
    switch (kind()) {
    case Kind::Null: return {};
    case Kind::Bool: return std::get<bool>(v_) ? "T" : "F";
    case Kind::Int: return std::to_string(std::get<int64_t>(v_));
    case Kind::Float: return formatDouble(std::get<double>(v_));
    case Kind::Decimal: return std::get<Decimal>(v_).digits;
    case Kind::String: return std::get<std::string>(v_);
    case Kind::Bytes: return hexBytes(std::get<Bytes>(v_));
    case Kind::Date: return formatDate(std::get<Date>(v_));
    case Kind::Time: return formatTime(std::get<Time>(v_));
    case Kind::DateTime: return formatDateTime(std::get<DateTime>(v_));
    }
    return {};
}

namespace {
[[noreturn]] void badConversion(const Value& v, const char* what) {
    throw EngineError("'" + v.toText() + "' is not a valid " + what, EngineError::InvalidValue);
}
} // namespace

int64_t Value::toInt() const {
    switch (kind()) {
    case Kind::Bool: return std::get<bool>(v_) ? 1 : 0;
    case Kind::Int: return std::get<int64_t>(v_);
    case Kind::Float: {
        double d = std::get<double>(v_);
        if (!(d > -9.3e18 && d < 9.3e18)) badConversion(*this, "integer");
        return static_cast<int64_t>(std::llround(d));
    }
    case Kind::Decimal:
    case Kind::String: {
        const std::string& s = kind() == Kind::Decimal ? std::get<Decimal>(v_).digits : std::get<std::string>(v_);
        int64_t i;
        if (parseInt(s, i)) return i;
        double d;
        if (parseDouble(s, d) && d > -9.3e18 && d < 9.3e18) return static_cast<int64_t>(std::llround(d));
        badConversion(*this, "integer");
    }
    case Kind::Null: return 0;
    default: badConversion(*this, "integer");
    }
}

double Value::toFloat() const {
    switch (kind()) {
    case Kind::Null: return 0;
    case Kind::Bool: return std::get<bool>(v_) ? 1 : 0;
    case Kind::Int: return double(std::get<int64_t>(v_));
    case Kind::Float: return std::get<double>(v_);
    case Kind::Decimal:
    case Kind::String: {
        const std::string& s = kind() == Kind::Decimal ? std::get<Decimal>(v_).digits : std::get<std::string>(v_);
        double d;
        if (parseDouble(s, d)) return d;
        badConversion(*this, "number");
    }
    case Kind::Date: return std::get<Date>(v_).jdn;
    default: badConversion(*this, "number");
    }
}

bool Value::toBool() const {
    switch (kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return std::get<bool>(v_);
    case Kind::Int: return std::get<int64_t>(v_) != 0;
    case Kind::Float: return std::get<double>(v_) != 0;
    case Kind::String: {
        auto s = foldCase(trim(std::get<std::string>(v_)));
        if (s == "t" || s == "true" || s == "y" || s == "yes" || s == "1") return true;
        if (s == "f" || s == "false" || s == "n" || s == "no" || s == "0") return false;
        badConversion(*this, "logical");
    }
    default: badConversion(*this, "logical");
    }
}

DateTime Value::toDateTime() const {
    switch (kind()) {
    case Kind::Null: return {};
    case Kind::Date: return DateTime{std::get<Date>(v_), Time{0}};
    case Kind::Time: return DateTime{Date{0}, std::get<Time>(v_)};
    case Kind::DateTime: return std::get<DateTime>(v_);
    case Kind::String: {
        DateTime dt;
        if (parseDateTime(std::get<std::string>(v_), dt)) return dt;
        Time t;
        if (parseTime(std::get<std::string>(v_), t)) return DateTime{Date{0}, t};
        badConversion(*this, "date");
    }
    default: badConversion(*this, "date");
    }
}

const Bytes& Value::asBytes() const {
    if (auto* b = std::get_if<Bytes>(&v_)) return *b;
    throw EngineError("value is not binary", EngineError::InvalidValue);
}

const std::string& Value::asString() const {
    if (auto* s = std::get_if<std::string>(&v_)) return *s;
    throw EngineError("value is not text", EngineError::InvalidValue);
}

namespace {

bool isNumberKind(Value::Kind k) {
    return k == Value::Kind::Bool || k == Value::Kind::Int || k == Value::Kind::Float || k == Value::Kind::Decimal;
}

template <class T> int cmp3(const T& a, const T& b) { return a < b ? -1 : (b < a ? 1 : 0); }

} // namespace

int Value::compare(const Value& a, const Value& b, bool caseInsensitive) {
    Kind ka = a.kind(), kb = b.kind();
    if (ka == Kind::Null || kb == Kind::Null) return cmp3(ka != Kind::Null, kb != Kind::Null);
    if (isNumberKind(ka) && isNumberKind(kb)) {
        if (ka == Kind::Int && kb == Kind::Int) return cmp3(std::get<int64_t>(a.v_), std::get<int64_t>(b.v_));
        double x = 0, y = 0;
        try {
            x = a.toFloat();
            y = b.toFloat();
        } catch (const EngineError&) {
            return cmp3(a.toText(), b.toText());
        }
        return cmp3(x, y);
    }
    if (ka == Kind::String && kb == Kind::String) {
        const auto& x = std::get<std::string>(a.v_);
        const auto& y = std::get<std::string>(b.v_);
        if (caseInsensitive) return cmp3(foldCase(x), foldCase(y));
        int c = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
        return c ? (c < 0 ? -1 : 1) : cmp3(x.size(), y.size());
    }
    bool ta = ka == Kind::Date || ka == Kind::DateTime, tb = kb == Kind::Date || kb == Kind::DateTime;
    if (ta && tb) return cmp3(a.toDateTime(), b.toDateTime());
    if (ka == kb) {
        switch (ka) {
        case Kind::Time: return cmp3(std::get<Time>(a.v_), std::get<Time>(b.v_));
        case Kind::Bytes: return cmp3(std::get<Bytes>(a.v_), std::get<Bytes>(b.v_));
        default: break;
        }
    }
    return cmp3(a.toText(), b.toText());
}

} // namespace trv
