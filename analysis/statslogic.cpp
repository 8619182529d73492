/*
 * Gathers a field's count, sum, maximum and minimum into Totals and turns them into the texts of
 * the statistics rows. collect chooses between blockPass, which reads raw records straight from a
 * table's store, and recordPass, which reads the dataset's rows. Both passes convert each value to
 * a double with numberOf, with dates as day numbers, and call the Progress callback, stopping with
 * an Aborted EngineError when it returns false. figures formats the totals by Group, and
 * boundFromText reads a shown text back into the same number space.
 */
#include "statslogic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/dataset.h"
#include "engine/error.h"
#include "engine/table.h"
#include "engine/value.h"
#include "workspace/fieldpresentation.h"

namespace stats {

namespace {

constexpr int32_t kDayZero = 2415019;  // 1899-12-30 as a Julian day
constexpr int64_t kMsPerDay = 86400000;

// The Aborted code is what lets the statistics window tell a stopped pass from other errors.
[[noreturn]] void aborted() { throw trv::EngineError("Statistics aborted", trv::EngineError::Aborted); }

QString twoDigits(int64_t n) { return QString::number(n).rightJustified(2, '0'); }

// Milliseconds of the day as hh:mm:ss: 21600000 is 21600 seconds, 06:00:00. Hours are not wrapped,
// so callers pass a time within one day.
QString clockText(int64_t msOfDay) {
    const int64_t s = msOfDay / 1000;
    return twoDigits(s / 3600) + ":" + twoDigits(s / 60 % 60) + ":" + twoDigits(s % 60);
}

// Whole milliseconds, so that 0.1 + 0.2 of a day does not show one short.
int64_t toMs(double days) { return std::llround(days * double(kMsPerDay)); }

// Integer division rounded toward negative infinity, so a moment just before day zero falls on the
// previous day: floorDiv(-1, kMsPerDay) is -1, not 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

} // namespace

Group groupOf(trv::FieldType t) {
    using T = trv::FieldType;
    // Numeric types are tested first, so any type that isNumericType accepts is Numeric.
    if (trv::isNumericType(t)) return Group::Numeric;
    if (t == T::Date || t == T::DateTime) return Group::Date;
    if (t == T::Time) return Group::Time;
    return Group::None;
}

void Totals::add(double x) {
    sum += x;
    // The first value seeds both max and min; after that a value can move only one of them, hence
    // the else chain.
    if (!hasValue) {
        max = min = x;
        hasValue = true;
    } else if (x > max) {
        max = x;
    } else if (x < min) {
        min = x;
    }
    ++count;
}

// Skip counts the row only and leaves sum, max and min alone; AsZero treats the blank as a value
// of 0, which can also become max or min.
void Totals::addBlank(Blanks b) {
    if (b == Blanks::AsZero) {
        add(0);
        return;
    }
    ++count;
}

bool numberOf(const trv::Value& v, double& out) {
    using K = trv::Value::Kind;
    switch (v.kind()) {
    case K::Int:
    case K::Float:
    case K::Bool: out = v.toFloat(); return true;
    case K::Decimal:
        // A decimal that toFloat rejects with an EngineError counts as no number instead of
        // stopping the pass.
        try {
            out = v.toFloat();
            return true;
        } catch (const trv::EngineError&) {
            return false;
        }
    case K::String: {
        // Servers and SQLite may hand dates over as text.
        const std::string& s = v.asString();
        // Numeric text wins over a date reading, and a date-time is tried before a plain time.
        if (trv::parseDouble(s, out)) return true;
        trv::DateTime dt;
        trv::Time tm;
        if (trv::parseDateTime(s, dt)) {
            out = double(dt.date.jdn - kDayZero) + double(dt.time.ms) / double(kMsPerDay);
            return true;
        }
        if (trv::parseTime(s, tm)) {
            out = double(tm.ms) / double(kMsPerDay);
            return true;
        }
        return false;
    }
    case K::Date: out = double(v.toDate().jdn - kDayZero); return true;
    case K::Time: out = double(v.toTime().ms) / double(kMsPerDay); return true;
    case K::DateTime: {
        const trv::DateTime dt = v.toDateTime();
        out = double(dt.date.jdn - kDayZero) + double(dt.time.ms) / double(kMsPerDay);
        return true;
    }
    default: return false;
    }
}

Totals blockPass(trv::TableStore& store, int fieldNo, bool skipDeleted, const Progress& progress) {
    const uint32_t size = store.rawRecordSize();
    // A raw record size of 0 means the store cannot read blocks.
    if (size == 0)
        throw trv::EngineError("Block reads are not available for this table type", trv::EngineError::NotSupported);
    if (fieldNo < 0 || size_t(fieldNo) >= store.fields().size())
        throw trv::EngineError("There is no field number " + std::to_string(fieldNo), trv::EngineError::NotFound);
    Totals t;
    const uint32_t n = store.recordCount();
    std::vector<uint8_t> block;
    block.reserve(size_t(kBlockRecords) * size);
    double x;
    for (uint32_t first = 0; first < n;) {
        // The last block is short: 300 records are read as 128, 128 and 44, with progress reported
        // as 128, 256 and 300 of 300.
        const uint32_t k = std::min(kBlockRecords, n - first);
        store.readRawRecords(first, k, block);
        const uint8_t* rec = block.data();
        for (uint32_t i = 0; i < k; ++i, rec += size) {
            // Deleted records skipped here are not counted at all, unlike blanks.
            if (skipDeleted && store.rawDeleted(rec)) continue;
            int got = store.numberFromRaw(rec, fieldNo, x);
            // A negative result from numberFromRaw means the raw bytes could not be read as a
            // number in place; the value is then built and converted by numberOf. A result of 0 is
            // a blank.
            if (got < 0) got = numberOf(store.valueFromRaw(rec, fieldNo), x) ? 1 : 0;
            if (got)
                t.add(x);
            else
                t.addBlank(Blanks::Skip);
        }
        first += k;
        if (progress && !progress(first, n)) aborted();
    }
    return t;
}

Totals recordPass(trv::DataSet& ds, const trv::Field& f, Blanks blanks, const Progress& progress) {
    Totals t;
    // The cursor stays where it is; the grid need not follow a read it does not show.
    ds.disableControls();
    // Controls are enabled again on every way out, including the throw from aborted.
    struct Enable {
        trv::DataSet& ds;
        ~Enable() { ds.enableControls(); }
    } enable{ds};
    std::vector<trv::Value> row;
    const size_t col = size_t(f.fieldNo());
    double x;
    for (int64_t r = 0; ds.hasRow(r); ++r) {
        ds.readRow(r, row);
        // A row shorter than the field's position counts as a blank, the same as a value that is
        // no number.
        if (col < row.size() && numberOf(row[col], x))
            t.add(x);
        else
            t.addBlank(blanks);
        // Progress comes after every 128th row; the mask test works only while kBlockRecords is a
        // power of two. The total is -1, as the row count is not known.
        if (progress && (r & (kBlockRecords - 1)) == kBlockRecords - 1 && !progress(r + 1, -1)) aborted();
    }
    return t;
}

bool blockPassFits(trv::Table& t) {
    if (!t.active()) return false;
    trv::TableStore* s = t.store();
    if (!s || s->rawRecordSize() == 0) return false;
    // A filter made only of whitespace does not count as a filter.
    if (t.filtered() && t.filterText().find_first_not_of(" \t\r\n") != std::string::npos) return false;
    if (t.masterSource()) return false;
    // The index is looked up by name in any case; a name the store does not list gives false.
    if (!t.indexName().empty()) {
        for (const trv::IndexDef& d : s->indexes())
            if (trv::iequals(d.name, t.indexName()))
                // A primary key is unique among all records: its order drops none.
                return d.forExpression.empty() && (!d.unique || d.primary);
        return false;
    }
    return true;
}

Totals collect(trv::DataSet& ds, const trv::Field& f, const Progress& progress) {
    if (auto* table = dynamic_cast<trv::Table*>(&ds)) {
        if (blockPassFits(*table))
            return blockPass(*table->store(), f.fieldNo(), table->store()->hasSoftDelete() && !table->showDeleted(),
                             progress);
        return recordPass(ds, f, Blanks::Skip, progress);
    }
    return recordPass(ds, f, Blanks::AsZero, progress);
}

Figures notApplicable() {
    Figures r;
    r.fill("N/A");
    return r;
}

QString formatGeneral(double x) {
    if (std::isnan(x)) return "NAN";
    if (std::isinf(x)) return x < 0 ? "-INF" : "INF";
    if (x == 0) return "0";
    char buf[40];
    // Up to 15 significant digits; %G drops trailing zeros and uses an exponent when the decimal
    // exponent is below -4 or 15 and above.
    std::snprintf(buf, sizeof buf, "%.15G", x);
    std::string s = buf;
    const size_t e = s.find('E');
    if (e != std::string::npos) {
        // E+020 / E-05 -> E+20 / E-5
        size_t d = e + 2;
        while (d + 1 < s.size() && s[d] == '0') s.erase(d, 1);
    }
    return QString::fromStdString(s);
}

QString formatDateTime(double days) {
    // Rounding to whole milliseconds comes first: 45657.25 days gives day 45657 with 21600000 ms
    // left, shown as 06:00:00.
    const int64_t ms = toMs(days);
    const int64_t day = floorDiv(ms, kMsPerDay);
    const int64_t rest = ms - day * kMsPerDay;
    int y = 0, m = 0, d = 0;
    trv::Date{int32_t(kDayZero + day)}.toYmd(y, m, d);
    QString text = QString::number(y).rightJustified(4, '0') + "-" + twoDigits(m) + "-" + twoDigits(d);
    // An exact midnight gives the date alone.
    if (rest != 0) text += " " + clockText(rest);
    return text;
}

QString formatLongTime(double days) {
    const int64_t ms = toMs(days);
    // The remainder always lies within one day: -0.25 days gives -21600000 ms, floorDiv -1 and
    // 64800000 ms left, 18:00:00.
    return clockText(ms - floorDiv(ms, kMsPerDay) * kMsPerDay);
}

Figures figures(Group g, const Totals& t, int decimals) {
    Figures r = notApplicable();
    if (g == Group::None) return r;
    r[0] = QString::number(t.count);
    // With no rows only the count is shown, and every other row stays N/A.
    if (t.count == 0) return r;
    std::function<QString(double)> text;
    switch (g) {
    case Group::Numeric:
        text = [decimals](double x) { return decimals > 0 ? formatFixed(x, decimals) : formatGeneral(x); };
        // Only numbers show a sum when there are no values; a date's sum always stays N/A.
        r[1] = text(t.sum);  // a sum of blanks only is still 0
        break;
    case Group::Date: text = formatDateTime; break;
    case Group::Time: text = formatLongTime; break;
    case Group::None: break;
    }
    // Rows that were counted but never added, such as blanks only, leave max, min, mean, average
    // and range at N/A.
    if (!t.hasValue) return r;
    if (g == Group::Time) r[1] = text(t.sum);
    r[2] = text(t.max);
    r[3] = text(t.min);
    // The "Mean" row is the midpoint of max and min, while "Average" divides the sum by count,
    // which includes counted blanks.
    r[4] = text((t.max + t.min) * 0.5);
    r[5] = text(t.sum / double(t.count));
    // For dates the range is the whole days between the truncated max and min, then the time of
    // day of the difference: max 10.75 and min 2.25 give "8 Days 12:00:00".
    r[6] = g == Group::Date ? QString::number(int64_t(std::trunc(t.max)) - int64_t(std::trunc(t.min))) + " Days " +
                                  formatLongTime(t.max - t.min)
                            : text(t.max - t.min);
    return r;
}

double boundFromText(Group g, const QString& text) {
    const std::string s = text.toStdString();
    if (g == Group::Numeric) return trv::Value::text(s).toFloat();  // the engine's conversion message
    trv::DateTime dt;
    trv::Time tm;
    // Dates and times are read first as a date-time, then as a time alone; anything else throws
    // InvalidValue.
    if (trv::parseDateTime(s, dt)) return double(dt.date.jdn - kDayZero) + double(dt.time.ms) / double(kMsPerDay);
    if (trv::parseTime(s, tm)) return double(tm.ms) / double(kMsPerDay);
    throw trv::EngineError("'" + s + "' is not a valid date", trv::EngineError::InvalidValue);
}

} // namespace stats
