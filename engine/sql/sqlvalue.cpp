#include "sqlvalue.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace trv::sql {

namespace {

std::string upperAscii(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    return s;
}

// "(12,2)" after a type word: size and decimals when present.
void sizes(const std::string& decl, FieldDef& d) {
    auto open = decl.find('(');
    if (open == std::string::npos) return;
    const char* p = decl.c_str() + open + 1;
    char* end;
    long a = std::strtol(p, &end, 10);
    if (end == p) return;
    d.size = int(a);
    while (*end == ' ') ++end;
    if (*end == ',') d.decimals = int(std::strtol(end + 1, nullptr, 10));
}

// Decimal digits as SQLite's number: an integer when they hold one exactly.
Value decimalAsNumber(const std::string& digits) {
    int64_t i;
    if (digits.find_first_of(".eE") == std::string::npos && parseInt(digits, i)) return Value::integer(i);
    double d;
    if (parseDouble(digits, d)) return Value::real(d);
    return Value::text(digits);
}

std::string fixed(double d, int decimals) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, d);
    if (n <= 0 || n >= int(sizeof buf)) return formatDouble(d);
    std::string s(buf, size_t(n));
    // "-0.00" is zero to everyone who reads it.
    if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
    return s;
}

} // namespace

std::string declaredType(const FieldDef& d) {
    auto withSize = [&](const char* word, bool decimals) {
        std::string s = word;
        if (d.size > 0) {
            s += "(" + std::to_string(d.size);
            if (decimals) s += "," + std::to_string(d.decimals);
            s += ")";
        }
        return s;
    };
    switch (d.type) {
    case FieldType::String: return withSize("VARCHAR", false);
    case FieldType::SmallInt: return "SMALLINT";
    case FieldType::Integer: return "INTEGER";
    case FieldType::Word: return "WORD";
    case FieldType::Boolean: return "BOOLEAN";
    case FieldType::Float: return d.decimals > 0 ? withSize("FLOAT", true) : "FLOAT";
    case FieldType::Currency: return d.decimals > 0 ? withSize("MONEY", true) : "MONEY";
    case FieldType::BCD: return withSize("NUMERIC", true);
    case FieldType::Date: return "DATE";
    case FieldType::Time: return "TIME";
    case FieldType::DateTime: return "TIMESTAMP";
    case FieldType::Bytes: return withSize("BYTES", false);
    case FieldType::VarBytes: return withSize("VARBYTES", false);
    case FieldType::AutoInc: return "AUTOINC";
    case FieldType::Blob: return "BLOB";
    case FieldType::Memo: return "MEMO TEXT";
    case FieldType::Graphic: return "GRAPHIC BLOB";
    case FieldType::FmtMemo: return "FMTMEMO TEXT";
    case FieldType::ParadoxOle: return "PDOXOLE BLOB";
    case FieldType::DBaseOle: return "DBOLE BLOB";
    case FieldType::TypedBinary: return "TYPEDBINARY BLOB";
    case FieldType::Unknown: break;
    }
    return "";
}

FieldDef fieldFromDeclared(const std::string& name, const char* declared) {
    FieldDef d;
    d.name = name;
    std::string decl = upperAscii(declared ? declared : "");
    std::string word = decl.substr(0, decl.find_first_of(" ("));
    sizes(decl, d);
    struct Word { const char* word; FieldType type; };
    static const Word exact[] = {
        {"SMALLINT", FieldType::SmallInt}, {"WORD", FieldType::Word}, {"BOOLEAN", FieldType::Boolean},
        {"BOOL", FieldType::Boolean}, {"LOGICAL", FieldType::Boolean}, {"MONEY", FieldType::Currency},
        {"CURRENCY", FieldType::Currency}, {"NUMERIC", FieldType::BCD}, {"DECIMAL", FieldType::BCD},
        {"DATE", FieldType::Date}, {"TIME", FieldType::Time}, {"DATETIME", FieldType::DateTime},
        {"TIMESTAMP", FieldType::DateTime}, {"BYTES", FieldType::Bytes}, {"BINARY", FieldType::Bytes},
        {"VARBYTES", FieldType::VarBytes}, {"VARBINARY", FieldType::VarBytes}, {"AUTOINC", FieldType::AutoInc},
        {"BLOB", FieldType::Blob}, {"MEMO", FieldType::Memo}, {"CLOB", FieldType::Memo},
        {"GRAPHIC", FieldType::Graphic}, {"FMTMEMO", FieldType::FmtMemo}, {"PDOXOLE", FieldType::ParadoxOle},
        {"DBOLE", FieldType::DBaseOle}, {"TYPEDBINARY", FieldType::TypedBinary},
    };
    for (const auto& w : exact)
        if (word == w.word) {
            d.type = w.type;
            if (d.type == FieldType::Currency && d.decimals == 0 && d.size == 0) d.decimals = 2;
            return d;
        }
    // SQLite's own affinity rules, in its order, for everything else.
    if (decl.find("INT") != std::string::npos) {
        d.type = FieldType::Integer;
        d.size = 0;
    } else if (decl.find("CHAR") != std::string::npos || decl.find("TEXT") != std::string::npos) {
        d.type = FieldType::String;
        if (d.size <= 0) d.size = 255;
    } else if (decl.find("REAL") != std::string::npos || decl.find("FLOA") != std::string::npos ||
               decl.find("DOUB") != std::string::npos) {
        d.type = FieldType::Float;
    } else if (!decl.empty()) {
        d.type = FieldType::BCD;
    }
    return d;
}

void resultValue(sqlite3_context* ctx, const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Null: sqlite3_result_null(ctx); return;
    case Value::Kind::Bool: sqlite3_result_int(ctx, v.toBool() ? 1 : 0); return;
    case Value::Kind::Int: sqlite3_result_int64(ctx, v.toInt()); return;
    case Value::Kind::Float: sqlite3_result_double(ctx, v.toFloat()); return;
    case Value::Kind::Decimal: {
        Value n = decimalAsNumber(v.toText());
        if (n.kind() == Value::Kind::Int) sqlite3_result_int64(ctx, n.toInt());
        else if (n.kind() == Value::Kind::Float) sqlite3_result_double(ctx, n.toFloat());
        else sqlite3_result_null(ctx);
        return;
    }
    case Value::Kind::String: {
        const auto& s = v.asString();
        sqlite3_result_text64(ctx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        return;
    }
    case Value::Kind::Bytes: {
        const auto& b = v.asBytes();
        sqlite3_result_blob64(ctx, b.data(), b.size(), SQLITE_TRANSIENT);
        return;
    }
    case Value::Kind::Date:
    case Value::Kind::Time:
    case Value::Kind::DateTime: {
        std::string s = v.toText();
        sqlite3_result_text64(ctx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        return;
    }
    }
}

int bindValue(sqlite3_stmt* st, int i, const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Null: return sqlite3_bind_null(st, i);
    case Value::Kind::Bool: return sqlite3_bind_int(st, i, v.toBool() ? 1 : 0);
    case Value::Kind::Int: return sqlite3_bind_int64(st, i, v.toInt());
    case Value::Kind::Float: return sqlite3_bind_double(st, i, v.toFloat());
    case Value::Kind::Decimal: {
        Value n = decimalAsNumber(v.toText());
        if (n.kind() == Value::Kind::Int) return sqlite3_bind_int64(st, i, n.toInt());
        if (n.kind() == Value::Kind::Float) return sqlite3_bind_double(st, i, n.toFloat());
        return sqlite3_bind_null(st, i);
    }
    case Value::Kind::Bytes: {
        const auto& b = v.asBytes();
        return sqlite3_bind_blob64(st, i, b.data(), b.size(), SQLITE_TRANSIENT);
    }
    default: {
        std::string s = v.toText();
        return sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    }
}

Value plainValue(sqlite3_value* v) {
    switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return Value::integer(sqlite3_value_int64(v));
    case SQLITE_FLOAT: return Value::real(sqlite3_value_double(v));
    case SQLITE_TEXT: {
        auto p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        return Value::text(std::string(p, size_t(sqlite3_value_bytes(v))));
    }
    case SQLITE_BLOB: {
        auto p = static_cast<const uint8_t*>(sqlite3_value_blob(v));
        return Value::bytes(Bytes(p, p + sqlite3_value_bytes(v)));
    }
    default: return Value::null();
    }
}

Value plainColumn(sqlite3_stmt* st, int col) {
    switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER: return Value::integer(sqlite3_column_int64(st, col));
    case SQLITE_FLOAT: return Value::real(sqlite3_column_double(st, col));
    case SQLITE_TEXT: {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
        return Value::text(std::string(p, size_t(sqlite3_column_bytes(st, col))));
    }
    case SQLITE_BLOB: {
        auto p = static_cast<const uint8_t*>(sqlite3_column_blob(st, col));
        return Value::bytes(Bytes(p, p + sqlite3_column_bytes(st, col)));
    }
    default: return Value::null();
    }
}

Value fieldValue(Value v, const FieldDef& def) {
    const auto k = v.kind();
    if (k == Value::Kind::Null) return v;
    switch (def.type) {
    case FieldType::Date:
    case FieldType::Time:
    case FieldType::DateTime:
        if (k == Value::Kind::String) {
            const std::string& s = v.asString();
            if (def.type == FieldType::Time) {
                Time t;
                if (parseTime(s, t)) return Value::time(t);
                return v;
            }
            DateTime dt;
            if (def.type == FieldType::Date) {
                Date d;
                if (parseDate(s, d)) return Value::date(d);
                if (parseDateTime(s, dt)) return Value::dateTime(dt);
                return v;
            }
            if (parseDateTime(s, dt)) return Value::dateTime(dt);
        }
        return v;
    case FieldType::Boolean:
        if (k == Value::Kind::Int || k == Value::Kind::Float) return Value::boolean(v.toFloat() != 0);
        return v;
    case FieldType::Float:
    case FieldType::Currency:
    case FieldType::BCD:
        if (def.decimals > 0 && (k == Value::Kind::Int || k == Value::Kind::Float)) {
            double d = v.toFloat();
            if (std::isfinite(d)) return Value::decimal(fixed(d, def.decimals));
        }
        return v;
    default:
        return v;
    }
}

Value sqlEquivalent(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Bool: return Value::integer(v.toBool() ? 1 : 0);
    case Value::Kind::Decimal: {
        Value n = decimalAsNumber(v.toText());
        return n.kind() == Value::Kind::String ? Value::null() : n;
    }
    case Value::Kind::Date:
    case Value::Kind::Time:
    case Value::Kind::DateTime: return Value::text(v.toText());
    default: return v;
    }
}

} // namespace trv::sql
