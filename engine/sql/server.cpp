#include "server.h"

#include "engine/error.h"
#include "rewrite.h"

namespace trv::sql {

bool isServerDriver(const std::string& t) { return t == "POSTGRESQL" || t == "ODBC" || t == "MSACCESS"; }

std::shared_ptr<ServerConnection> openServerConnection(const DatabaseDesc& desc) {
    if (desc.driverType == "POSTGRESQL") return openPostgres(desc);
    if (desc.driverType == "ODBC" || desc.driverType == "MSACCESS") return openOdbc(desc);
    throw EngineError("Driver not available: " + desc.driverType, EngineError::NotSupported);
}

std::vector<std::string> splitStatements(const std::string& text) {
    std::vector<std::string> r;
    size_t start = 0;
    auto add = [&](size_t end) {
        std::string_view s = std::string_view(text).substr(start, end - start);
        for (const auto& t : tokenizeSql(s))
            if (t.kind != SqlToken::Space) {
                r.emplace_back(s);
                break;
            }
    };
    for (const auto& t : tokenizeSql(text))
        if (t.kind == SqlToken::Punct && t.text == ";") {
            size_t at = size_t(t.text.data() - text.data());
            add(at);
            start = at + 1;
        }
    add(text.size());
    return r;
}

namespace {

// "2024-01-05 10:00:00+01" and "10:00:00+01": the offset is dropped; the
// value reads as the server's clock shows it.
std::string withoutZone(const std::string& s) {
    size_t t = s.find_first_of(" T");
    size_t from = t == std::string::npos ? 0 : t + 1;
    size_t z = s.find_first_of("+-Z", from);
    return z == std::string::npos ? s : s.substr(0, z);
}

} // namespace

Value valueFromText(const std::string& s, const FieldDef& def) {
    int64_t i;
    double d;
    switch (def.type) {
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::Word:
    case FieldType::AutoInc:
        if (parseInt(s, i)) return Value::integer(i);
        break;
    case FieldType::Float:
        if (parseDouble(s, d)) return Value::real(d);
        break;
    case FieldType::BCD:
    case FieldType::Currency: {
        // Money comes as "$1,234.50" or "-$3.00": the digits are what count.
        std::string digits;
        for (char c : s)
            if ((c >= '0' && c <= '9') || c == '.' || c == '-') digits += c;
        if (s.find_first_of("0123456789") != std::string::npos && parseDouble(digits, d))
            return Value::decimal(digits);
        break;
    }
    case FieldType::Boolean:
        if (s == "t" || s == "1" || s == "true" || s == "T") return Value::boolean(true);
        if (s == "f" || s == "0" || s == "false" || s == "F") return Value::boolean(false);
        break;
    case FieldType::Date: {
        Date dt;
        if (parseDate(s, dt)) return Value::date(dt);
        DateTime full;
        if (parseDateTime(withoutZone(s), full)) return Value::date(full.date);
        break;
    }
    case FieldType::Time: {
        Time t;
        if (parseTime(withoutZone("x " + s).substr(2), t)) return Value::time(t);
        break;
    }
    case FieldType::DateTime: {
        DateTime full;
        std::string plain = withoutZone(s);
        // Fractions finer than milliseconds are more than the engine keeps.
        if (auto dot = plain.find('.'); dot != std::string::npos && plain.size() > dot + 4) plain.resize(dot + 4);
        if (parseDateTime(plain, full)) return Value::dateTime(full);
        break;
    }
    default: break;
    }
    return Value::text(s);
}

std::unique_ptr<TableStore> openServerTableStore(std::shared_ptr<ServerConnection> conn, const std::string& table) {
    auto s = conn->openTable(table);
    return keepingAlive(std::move(conn), std::move(s));
}

} // namespace trv::sql
