#include "record.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/error.h"
#include "fileio.h"
#include "memo.h"

namespace trv::dbf {

namespace {

constexpr int64_t kMsPerDay = 86400000;
constexpr int32_t kJdnOfDayZero = 1721425;  // dBase 7 counts 0001-01-01 as day 1

bool testBit(const uint8_t* rec, const FieldInfo* nf, int bit) {
    if (!nf || bit < 0 || uint32_t(bit / 8) >= nf->length) return false;
    return (rec[nf->offset + uint32_t(bit / 8)] >> (bit % 8)) & 1;
}

void setBit(uint8_t* rec, const FieldInfo* nf, int bit, bool on) {
    if (!nf || bit < 0 || uint32_t(bit / 8) >= nf->length) return;
    uint8_t& b = rec[nf->offset + uint32_t(bit / 8)];
    if (on) b = uint8_t(b | (1u << (bit % 8)));
    else b = uint8_t(b & ~(1u << (bit % 8)));
}

bool allBytes(const uint8_t* p, size_t n, uint8_t v) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != v) return false;
    return true;
}

bool blankOrZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0 && p[i] != ' ') return false;
    return true;
}

std::string_view trimmed(const uint8_t* p, size_t n) {
    size_t b = 0, e = n;
    while (b < e && (p[b] == ' ' || p[b] == 0)) ++b;
    while (e > b && (p[e - 1] == ' ' || p[e - 1] == 0)) --e;
    return std::string_view(reinterpret_cast<const char*>(p + b), e - b);
}

bool validDate(Date d) {
    if (d.jdn < 1721426 || d.jdn > 5373484) return false;  // 0001-01-01 .. 9999-12-31
    return true;
}

std::string dateDigits(Date d) {
    int y, m, dd;
    d.toYmd(y, m, dd);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, dd);
    return buf;
}

std::string currencyText(int64_t v) {
    bool neg = v < 0;
    uint64_t a = neg ? uint64_t(-(v + 1)) + 1 : uint64_t(v);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%llu.%04llu", neg ? "-" : "", static_cast<unsigned long long>(a / 10000),
                  static_cast<unsigned long long>(a % 10000));
    return buf;
}

double sortableToDouble(uint64_t bits) {
    bits = (bits >> 63) ? bits & ~(uint64_t(1) << 63) : ~bits;
    return std::bit_cast<double>(bits);
}

uint64_t doubleToSortable(double d) {
    uint64_t bits = std::bit_cast<uint64_t>(d);
    return (bits >> 63) ? ~bits : bits | (uint64_t(1) << 63);
}

[[noreturn]] void invalid(const FieldInfo& f, const std::string& what) {
    throw EngineError("Field " + f.name + ": " + what, EngineError::InvalidValue);
}

std::string shown(const Value& v) {
    std::string t = v.toText();
    if (t.size() > 40) t = t.substr(0, 37) + "...";
    return "'" + t + "'";
}

struct DecimalParts {
    bool neg = false;
    std::string intDigits;   // without leading zeros, may be empty
    std::string fracDigits;
};

// Accepts what normalizeNumber produces: -?digits(.digits)?
bool splitDecimal(std::string_view s, DecimalParts& p) {
    p = {};
    size_t i = 0;
    if (i < s.size() && s[i] == '-') {
        p.neg = true;
        ++i;
    }
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    p.intDigits = std::string(s.substr(start, i - start));
    if (i < s.size() && s[i] == '.') {
        ++i;
        size_t fs = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        p.fracDigits = std::string(s.substr(fs, i - fs));
    }
    if (i != s.size() || (p.intDigits.empty() && p.fracDigits.empty())) return false;
    size_t nz = p.intDigits.find_first_not_of('0');
    p.intDigits = nz == std::string::npos ? std::string() : p.intDigits.substr(nz);
    return true;
}

// Rounds half away from zero to exactly `decimals` fraction digits.
std::string roundDecimal(const DecimalParts& p, int decimals) {
    std::string digits = p.intDigits;
    std::string frac = p.fracDigits;
    bool up = false;
    if (int(frac.size()) > decimals) {
        up = frac[size_t(decimals)] >= '5';
        frac.resize(size_t(decimals));
    }
    frac.resize(size_t(decimals), '0');
    std::string all = digits + frac;
    if (up) {
        int i = int(all.size()) - 1;
        while (i >= 0 && all[size_t(i)] == '9') all[size_t(i--)] = '0';
        if (i < 0) all.insert(all.begin(), '1');
        else ++all[size_t(i)];
    }
    std::string intPart = all.substr(0, all.size() - size_t(decimals));
    std::string fracPart = all.substr(all.size() - size_t(decimals));
    if (intPart.empty()) intPart = "0";
    bool zero = intPart.find_first_not_of('0') == std::string::npos && fracPart.find_first_not_of('0') == std::string::npos;
    std::string out = (p.neg && !zero) ? "-" : "";
    out += intPart;
    if (decimals > 0) out += "." + fracPart;
    return out;
}

// The value as a normalised decimal string, or throws naming the field.
std::string decimalOf(const Value& v, const FieldInfo& f, int decimals) {
    std::string norm;
    switch (v.kind()) {
    case Value::Kind::Int: norm = std::to_string(v.toInt()); break;
    case Value::Kind::Float: {
        double d = v.toFloat();
        if (!std::isfinite(d)) invalid(f, shown(v) + " is not a finite number");
        char buf[400];
        std::snprintf(buf, sizeof buf, "%.*f", std::min(decimals, 30), d);
        norm = buf;
        break;
    }
    case Value::Kind::Bool: invalid(f, "a logical value cannot be stored in a numeric field");
    case Value::Kind::Decimal:
    case Value::Kind::String:
        if (normalizeNumber(v.toText(), norm) != 1) invalid(f, shown(v) + " is not a number");
        break;
    default: invalid(f, shown(v) + " is not a number");
    }
    DecimalParts p;
    if (!splitDecimal(norm, p)) invalid(f, shown(v) + " is not a number");
    return roundDecimal(p, decimals);
}

int64_t wholeNumberOf(const Value& v, const FieldInfo& f) {
    std::string s = decimalOf(v, f, 6);
    DecimalParts p;
    splitDecimal(s, p);
    if (p.fracDigits.find_first_not_of('0') != std::string::npos) invalid(f, shown(v) + " is not a whole number");
    if (p.intDigits.size() > 18) invalid(f, shown(v) + " is too large");
    int64_t n = p.intDigits.empty() ? 0 : std::stoll(p.intDigits);
    return p.neg ? -n : n;
}

double floatOf(const Value& v, const FieldInfo& f) {
    if (v.kind() == Value::Kind::Bool) invalid(f, "a logical value cannot be stored in a numeric field");
    try {
        double d = v.toFloat();
        if (!std::isfinite(d)) invalid(f, shown(v) + " is not a finite number");
        return d;
    } catch (const EngineError& e) {
        if (e.code() == EngineError::InvalidValue && std::string(e.what()).rfind("Field ", 0) == 0) throw;
        invalid(f, shown(v) + " is not a number");
    }
}

DateTime dateTimeOf(const Value& v, const FieldInfo& f, bool needDate) {
    DateTime dt;
    switch (v.kind()) {
    case Value::Kind::Date:
    case Value::Kind::DateTime: dt = v.toDateTime(); break;
    case Value::Kind::String: {
        std::string s = v.asString();
        if (!parseDateTime(s, dt)) {
            Date d;
            if (!parseDate(s, d)) invalid(f, shown(v) + " is not a date");
            dt = DateTime{d, Time{0}};
        }
        break;
    }
    default: invalid(f, shown(v) + " is not a date");
    }
    if (needDate && !validDate(dt.date)) invalid(f, shown(v) + " is outside the years 1 to 9999");
    if (dt.time.ms < 0 || dt.time.ms >= kMsPerDay) invalid(f, shown(v) + " has an impossible time of day");
    return dt;
}

std::string textOf(const Value& v) {
    if (v.kind() == Value::Kind::String) return v.asString();
    return v.toText();
}

std::string bytesOf(const Value& v) {
    if (v.kind() == Value::Kind::Bytes) {
        const Bytes& b = v.asBytes();
        return std::string(b.begin(), b.end());
    }
    return textOf(v);
}

std::string encodeText(const Value& v, const FieldInfo& f, const CodePage* cp) {
    std::string utf8 = textOf(v), out, bad;
    if (!cp) return utf8;
    if (!cp->fromUtf8(utf8, out, &bad))
        invalid(f, "the character '" + bad + "' cannot be stored in code page " + cp->name());
    return out;
}

uint32_t fptTypeOf(const FieldInfo& f) {
    switch (f.type) {
    case 'P': return 0;
    case 'G': return 2;
    default: return 1;
    }
}

} // namespace

int normalizeNumber(std::string_view s, std::string& out) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\0')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
    s = s.substr(b, e - b);
    if (s.empty()) return 0;
    size_t i = 0;
    bool neg = false;
    if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
    size_t is = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::string intPart(s.substr(is, i - is));
    std::string frac;
    bool point = false;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        point = true;
        size_t fs = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        frac = std::string(s.substr(fs, i - fs));
    }
    if (intPart.empty() && frac.empty()) return -1;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        // An exponent form (some writers put one in F fields): go through a double.
        std::string text(s);
        for (char& c : text)
            if (c == ',') c = '.';
        char* end = nullptr;
        double d = std::strtod(text.c_str(), &end);
        if (!end || *end != '\0' || !std::isfinite(d)) return -1;
        out = formatDouble(d);
        return 1;
    }
    if (i != s.size()) return -1;
    (void)point;
    size_t nz = intPart.find_first_not_of('0');
    intPart = nz == std::string::npos ? "0" : intPart.substr(nz);
    bool zero = intPart == "0" && frac.find_first_not_of('0') == std::string::npos;
    out = (neg && !zero) ? "-" : "";
    out += intPart;
    if (!frac.empty()) out += "." + frac;
    return 1;
}

Value decodeField(const uint8_t* rec, const FieldInfo& f, DecodeContext& ctx) {
    const uint8_t* p = rec + f.offset;
    const FieldInfo* nf = ctx.header->nullFlags();
    if (f.nullBit >= 0 && testBit(rec, nf, f.nullBit)) return Value::null();
    auto warn = [&](const std::string& what) {
        if (!ctx.warn) return;
        std::string where = ctx.recno >= 0 ? "record " + std::to_string(ctx.recno + 1) + ", " : std::string();
        ctx.warn(where + "field " + f.name + ": " + what);
    };

    switch (f.codec) {
    case Codec::Text: {
        size_t n = f.length;
        if (f.varLength) {
            if (f.length > 0 && f.varBit >= 0 && testBit(rec, nf, f.varBit)) n = std::min<size_t>(p[f.length - 1], f.length - 1);
        } else {
            while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == 0)) --n;
        }
        // A blank character field reads as null, as every dBase engine reports it;
        // only a nullable (VFP) field can tell "" from null.
        if (n == 0 && f.nullBit < 0) return Value::null();
        const char* s = reinterpret_cast<const char*>(p);
        return Value::text(ctx.codePage ? ctx.codePage->toUtf8(s, n) : std::string(s, n));
    }
    case Codec::Binary: {
        size_t n = f.length;
        if (f.varLength && f.length > 0 && f.varBit >= 0 && testBit(rec, nf, f.varBit)) n = std::min<size_t>(p[f.length - 1], f.length - 1);
        return Value::bytes(Bytes(p, p + n));
    }
    case Codec::Numeric: {
        std::string out;
        int r = normalizeNumber(std::string_view(reinterpret_cast<const char*>(p), f.length), out);
        if (r == 0) return Value::null();
        if (r < 0) {
            warn("'" + std::string(trimmed(p, f.length)) + "' is not a number");
            return Value::null();
        }
        return Value::decimal(out);
    }
    case Codec::Logical:
        switch (p[0]) {
        case 'T': case 't': case 'Y': case 'y': return Value::boolean(true);
        case 'F': case 'f': case 'N': case 'n': return Value::boolean(false);
        default: return Value::null();
        }
    case Codec::Date: {
        if (blankOrZero(p, 8) || allBytes(p, 8, '0')) return Value::null();
        int y = 0, m = 0, d = 0;
        bool digits = true;
        for (int i = 0; i < 8; ++i) digits = digits && p[i] >= '0' && p[i] <= '9';
        if (digits) {
            y = (p[0] - '0') * 1000 + (p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0');
            m = (p[4] - '0') * 10 + (p[5] - '0');
            d = (p[6] - '0') * 10 + (p[7] - '0');
        }
        if (!digits || !Date::validYmd(y, m, d)) {
            warn("'" + std::string(trimmed(p, 8)) + "' is not a date");
            return Value::null();
        }
        return Value::date(Date::fromYmd(y, m, d));
    }
    case Codec::MemoRef: {
        uint32_t block = 0;
        if (f.length == 4) {
            block = le32(p);
        } else {
            std::string_view t = trimmed(p, f.length);
            if (t.empty()) return Value::null();
            uint64_t v = 0;
            for (char c : t) {
                if (c < '0' || c > '9' || v > 0xFFFFFFFFull) {
                    warn("the memo pointer '" + std::string(t) + "' is not a number");
                    return Value::null();
                }
                v = v * 10 + uint64_t(c - '0');
            }
            if (v > 0xFFFFFFFFull) {
                warn("the memo pointer '" + std::string(t) + "' is out of range");
                return Value::null();
            }
            block = uint32_t(v);
        }
        if (block == 0 || !ctx.memo) return Value::null();
        std::string data, problem;
        if (!ctx.memo->read(block, data, problem)) {
            warn("the memo " + problem);
            return Value::null();
        }
        if (f.engineType == FieldType::Memo) {
            while (!data.empty() && data.back() == '\x1A') data.pop_back();
            return Value::text(ctx.codePage ? ctx.codePage->toUtf8(data) : data);
        }
        return Value::bytes(Bytes(data.begin(), data.end()));
    }
    case Codec::FoxInt: {
        if (ctx.header->layout != Layout::VisualFoxPro && allBytes(p, 4, ' ')) return Value::null();
        return Value::integer(int32_t(le32(p)));
    }
    case Codec::Db7Int: {
        if (allBytes(p, 4, 0)) return Value::null();
        return Value::integer(int32_t(be32(p) ^ 0x80000000u));
    }
    case Codec::FoxDouble:
        return Value::real(std::bit_cast<double>(le64(p)));
    case Codec::Db7Double:
        if (allBytes(p, 8, 0)) return Value::null();
        return Value::real(sortableToDouble(be64(p)));
    case Codec::FoxDateTime: {
        if (blankOrZero(p, 8)) return Value::null();
        int32_t jdn = int32_t(le32(p));
        int32_t ms = int32_t(le32(p + 4));
        if (jdn == 0 && ms == 0) return Value::null();
        if (!validDate(Date{jdn}) || ms < 0 || ms >= kMsPerDay) {
            warn("the date-time bytes hold day " + std::to_string(jdn) + " and time " + std::to_string(ms) +
                 ", which is not a moment");
            return Value::null();
        }
        return Value::dateTime(DateTime{Date{jdn}, Time{ms}});
    }
    case Codec::Db7Timestamp: {
        if (allBytes(p, 8, 0)) return Value::null();
        double v = std::bit_cast<double>(be64(p));
        if (!std::isfinite(v)) {
            warn("the timestamp is not a number");
            return Value::null();
        }
        double days = std::floor(v / double(kMsPerDay));
        double jd = days + kJdnOfDayZero;
        if (jd < 1721426 || jd > 5373484) {
            warn("the timestamp lies outside the years 1 to 9999");
            return Value::null();
        }
        int64_t ms = std::llround(v - days * double(kMsPerDay));
        int32_t jdn = int32_t(jd);
        if (ms >= kMsPerDay) {
            ms -= kMsPerDay;
            ++jdn;
        }
        return Value::dateTime(DateTime{Date{jdn}, Time{int32_t(ms)}});
    }
    case Codec::Currency: {
        if (ctx.header->layout != Layout::VisualFoxPro && allBytes(p, 8, ' ')) return Value::null();
        return Value::decimal(currencyText(int64_t(le64(p))));
    }
    case Codec::NullFlags:
    case Codec::Raw:
        return Value::bytes(Bytes(p, p + f.length));
    }
    return Value::null();
}

void encodeField(uint8_t* rec, size_t index, const Value& v, const EncodeContext& ctx, std::vector<PendingMemo>& memos) {
    const FieldInfo& f = ctx.header->fields[index];
    uint8_t* p = rec + f.offset;
    const FieldInfo* nf = ctx.header->nullFlags();
    const bool isNull = v.isNull();
    if (f.nullBit >= 0) setBit(rec, nf, f.nullBit, isNull);
    if (f.varBit >= 0) setBit(rec, nf, f.varBit, false);

    switch (f.codec) {
    case Codec::Text: {
        std::string bytes = isNull ? std::string() : encodeText(v, f, ctx.codePage);
        if (!f.varLength) {
            while (!bytes.empty() && bytes.back() == ' ') bytes.pop_back();
        }
        if (bytes.size() > f.length)
            invalid(f, shown(v) + " is too long (" + std::to_string(bytes.size()) + " bytes; the field holds " +
                           std::to_string(f.length) + ")");
        std::memset(p, ' ', f.length);
        std::memcpy(p, bytes.data(), bytes.size());
        if (f.varLength && bytes.size() < f.length && f.varBit >= 0) {
            p[f.length - 1] = uint8_t(bytes.size());
            setBit(rec, nf, f.varBit, true);
        }
        return;
    }
    case Codec::Binary: {
        std::string bytes = isNull ? std::string() : bytesOf(v);
        if (bytes.size() > f.length)
            invalid(f, "the value is too long (" + std::to_string(bytes.size()) + " bytes; the field holds " +
                           std::to_string(f.length) + ")");
        std::memset(p, 0, f.length);
        std::memcpy(p, bytes.data(), bytes.size());
        if (f.varLength && bytes.size() < f.length && f.varBit >= 0) {
            p[f.length - 1] = uint8_t(bytes.size());
            setBit(rec, nf, f.varBit, true);
        }
        return;
    }
    case Codec::Numeric: {
        std::memset(p, ' ', f.length);
        if (isNull) return;
        std::string text = decimalOf(v, f, f.decimals);
        if (text.size() > f.length)
            invalid(f, shown(v) + " does not fit a numeric field of width " + std::to_string(f.length) + " with " +
                           std::to_string(f.decimals) + " decimals");
        std::memcpy(p + (f.length - text.size()), text.data(), text.size());
        return;
    }
    case Codec::Logical: {
        std::memset(p, ' ', f.length);
        if (isNull) return;
        bool b;
        try {
            b = v.toBool();
        } catch (const EngineError&) {
            invalid(f, shown(v) + " is not a logical value");
        }
        p[0] = b ? 'T' : 'F';
        return;
    }
    case Codec::Date: {
        if (isNull) {
            std::memset(p, ' ', 8);
            return;
        }
        std::string d = dateDigits(dateTimeOf(v, f, true).date);
        std::memcpy(p, d.data(), 8);
        return;
    }
    case Codec::MemoRef: {
        setMemoPointer(rec, f, 0);
        if (isNull) return;
        std::string data = f.engineType == FieldType::Memo ? encodeText(v, f, ctx.codePage) : bytesOf(v);
        if (data.empty()) return;
        if (!ctx.memo) invalid(f, "the memo file is missing, so memo fields cannot be written");
        if (!ctx.memo->canStore(data))
            invalid(f, "dBase III memos cannot hold the character 0x1A, which this value contains");
        if (data.size() > 0x7FFFFFF0u) invalid(f, "the value is too large for a memo");
        memos.push_back(PendingMemo{index, std::move(data), fptTypeOf(f)});
        return;
    }
    case Codec::FoxInt:
    case Codec::Db7Int: {
        if (isNull) {
            std::memset(p, 0, 4);
            return;
        }
        int64_t n = wholeNumberOf(v, f);
        int64_t lo = f.codec == Codec::Db7Int ? -2147483647LL : -2147483648LL;
        if (n < lo || n > 2147483647LL) invalid(f, shown(v) + " is outside the range of a 32-bit integer field");
        putInteger(rec, f, int32_t(n));
        return;
    }
    case Codec::FoxDouble:
        putLe64(p, std::bit_cast<uint64_t>(isNull ? 0.0 : floatOf(v, f)));
        return;
    case Codec::Db7Double:
        if (isNull) std::memset(p, 0, 8);
        else putBe64(p, doubleToSortable(floatOf(v, f)));
        return;
    case Codec::FoxDateTime: {
        if (isNull) {
            std::memset(p, 0, 8);
            return;
        }
        DateTime dt = dateTimeOf(v, f, true);
        putLe32(p, uint32_t(dt.date.jdn));
        putLe32(p + 4, uint32_t(dt.time.ms));
        return;
    }
    case Codec::Db7Timestamp: {
        if (isNull) {
            std::memset(p, 0, 8);
            return;
        }
        DateTime dt = dateTimeOf(v, f, true);
        double ms = double(int64_t(dt.date.jdn) - kJdnOfDayZero) * double(kMsPerDay) + double(dt.time.ms);
        putBe64(p, std::bit_cast<uint64_t>(ms));
        return;
    }
    case Codec::Currency: {
        if (isNull) {
            std::memset(p, 0, 8);
            return;
        }
        DecimalParts d;
        splitDecimal(decimalOf(v, f, 4), d);
        std::string all = d.intDigits + d.fracDigits;
        if (d.intDigits.size() > 15 || (all.size() == 19 && all > "9223372036854775807"))
            invalid(f, shown(v) + " is too large for a currency field");
        int64_t n = all.empty() ? 0 : std::stoll(all);
        putLe64(p, uint64_t(d.neg ? -n : n));
        return;
    }
    case Codec::NullFlags:
        return;
    case Codec::Raw:
        invalid(f, "fields of type '" + std::string(1, f.type) + "' cannot be written");
    }
}

void setMemoPointer(uint8_t* rec, const FieldInfo& f, uint32_t block) {
    uint8_t* p = rec + f.offset;
    if (f.length == 4) {
        putLe32(p, block);
        return;
    }
    std::memset(p, ' ', f.length);
    if (block == 0) return;
    std::string digits = std::to_string(block);
    std::memcpy(p + (f.length - digits.size()), digits.data(), digits.size());
}

uint32_t memoPointer(const uint8_t* rec, const FieldInfo& f) {
    const uint8_t* p = rec + f.offset;
    if (f.length == 4) return le32(p);
    std::string_view t = trimmed(p, f.length);
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + uint64_t(c - '0');
        if (v > 0xFFFFFFFFull) return 0;
    }
    return uint32_t(v);
}

void putInteger(uint8_t* rec, const FieldInfo& f, int32_t value) {
    uint8_t* p = rec + f.offset;
    if (f.codec == Codec::Db7Int) putBe32(p, uint32_t(value) ^ 0x80000000u);
    else putLe32(p, uint32_t(value));
}

void blankRecord(const Header& h, uint8_t* rec) {
    std::memset(rec, ' ', h.recordLength);
    for (const auto& f : h.fields) {
        uint8_t* p = rec + f.offset;
        switch (f.codec) {
        case Codec::Binary: case Codec::FoxInt: case Codec::Db7Int: case Codec::FoxDouble: case Codec::Db7Double:
        case Codec::FoxDateTime: case Codec::Db7Timestamp: case Codec::Currency: case Codec::NullFlags:
            std::memset(p, 0, f.length);
            break;
        case Codec::MemoRef:
            if (f.length == 4) std::memset(p, 0, 4);
            break;
        default: break;
        }
    }
}

} // namespace trv::dbf
