#include "transpose.h"

#include "error.h"
#include "table.h"

namespace trv {

bool transposeTarget(FieldType t) {
    switch (t) {
    case FieldType::String:
    case FieldType::Integer:
    case FieldType::Boolean:
    case FieldType::Float:
    case FieldType::Currency:
    case FieldType::Date:
        return true;
    default:
        return false;
    }
}

Date transposeDate(const std::string& text, const DatePositions& at) {
    auto part = [&](int from, int n) {
        size_t p = size_t(std::max(from, 1) - 1);
        return p < text.size() ? text.substr(p, size_t(n)) : std::string();
    };
    auto number = [&](const std::string& s, const char* what) {
        int64_t v = 0;
        if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || !parseInt(s, v))
            throw EngineError("'" + s + "' is not a valid " + what + " in '" + text + "'", EngineError::InvalidValue);
        return int(v);
    };
    std::string y = at.twoDigitYear ? (at.century == 2000 ? "20" : "19") + part(at.year, 2) : part(at.year, 4);
    if (at.twoDigitYear && part(at.year, 2).size() < 2) y.clear();
    const int year = number(y, "year"), month = number(part(at.month, 2), "month"), day = number(part(at.day, 2), "day");
    Date d = Date::fromYmd(year, month, day);
    int yy, mm, dd;
    d.toYmd(yy, mm, dd);
    if (month < 1 || month > 12 || yy != year || mm != month || dd != day)
        throw EngineError("'" + text + "' is not a valid date", EngineError::InvalidValue);
    return d;
}

int64_t transposeField(Table& t, const std::string& source, const std::string& dest, const DatePositions& at,
                       const ProgressFn& progress) {
    Field& from = t.fieldByName(source);
    Field& to = t.fieldByName(dest);
    if (&from == &to) throw EngineError("A field cannot be transposed into itself");
    if (!transposeTarget(to.dataType()))
        throw EngineError("Values cannot be transposed into " + to.name() + " (its type is not offered)", EngineError::NotSupported);
    const bool parseDates = to.dataType() == FieldType::Date && from.dataType() == FieldType::String;
    t.checkBrowseMode();
    t.disableControls();
    const std::string index = t.indexName();
    const bool filtered = t.filtered();
    int64_t done = 0;
    try {
        // The records of the current view by identity, then worked on in the
        // table's own order, where a changed key moves nothing.
        std::vector<Bookmark> ids;
        for (t.first(); !t.eof(); t.next()) ids.push_back(t.bookmark());
        t.setIndexName("");
        t.setFiltered(false);
        for (const Bookmark& b : ids) {
            t.gotoBookmark(b);
            t.edit();
            try {
                if (parseDates) {
                    to.setValue(Value::date(transposeDate(from.asString(), at)));
                } else {
                    switch (to.dataType()) {
                    case FieldType::String: to.setAsString(from.asString()); break;
                    case FieldType::Integer: to.setAsInteger(from.asInteger()); break;
                    case FieldType::Float:
                    case FieldType::Currency: to.setAsFloat(from.asFloat()); break;
                    case FieldType::Date:
                        // A blank source leaves a blank date, not day zero.
                        if (from.isNull()) to.clear();
                        else to.setValue(Value::date(from.asDateTime().date));
                        break;
                    default: break;  // logical: nothing is written
                    }
                }
                t.post();
            } catch (...) {
                t.cancel();
                throw;
            }
            ++done;
            if (progress && done % 1024 == 0 && !progress(int(done * 100 / int64_t(ids.size())), std::to_string(done)))
                throw EngineError("Transpose aborted", EngineError::Aborted);
        }
    } catch (...) {
        t.setIndexName(index);
        t.setFiltered(filtered);
        t.enableControls();
        throw;
    }
    t.setIndexName(index);
    t.setFiltered(filtered);
    t.last();
    t.enableControls();
    return done;
}

} // namespace trv
