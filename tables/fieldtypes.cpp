/*
 * Fixed type tables for the table windows, and views over the engine's SQL type rows. The
 * create-table arrays are written out here. SqlTypeTemplates, ParadoxTypeNames and DbaseTypeNames
 * each walk trv::sql::sqlTypeRows in the same order. So index n in any of the three lists, and the
 * row number given to isDbaseExcluded, isXYParam and isNParam, all mean the same engine row.
 */
#include "fieldtypes.h"

#include <algorithm>

#include "engine/sql/ddl.h"

namespace fieldtypes {

// A size of "0" and a scale such as "3" are what the grid receives for a BLOB, and buildStatement
// writes them as BLOB (0,3).
const std::array<CreateType, 18> CreateTypes = {{
    {"SMALLINT", "", ""},
    {"INTEGER", "", ""},
    {"NUMERIC", "20", "4"},
    {"FLOAT", "20", "4"},
    {"CHARACTER", "50", ""},
    {"VARCHAR", "50", ""},
    {"DATE", "", ""},
    {"BOOLEAN", "", ""},
    {"BLOB(Memo)", "0", "1"},
    {"BLOB(Binary)", "0", "2"},
    {"BLOB(FmtMemo)", "0", "3"},
    {"BLOB(OLE)", "0", "4"},
    {"BLOB(Graphic)", "0", "5"},
    {"TIME", "", ""},
    {"TIMESTAMP", "", ""},
    {"MONEY", "", ""},
    {"AUTOINC", "", ""},
    {"BYTES", "0", ""},
}};

const std::array<CreateType, 12> AccessCreateTypes = {{
    {"Short", "", ""},
    {"Long", "", ""},
    {"Single", "", ""},
    {"Double", "", ""},
    {"Text(string)", "50", ""},
    {"DateTime", "", ""},
    {"Bit", "", ""},
    {"LongText(memo)", "", ""},
    {"Binary", "1024", ""},
    {"LongBinary(OLE)", "", ""},
    {"Currency", "", ""},
    {"Counter(autoinc)", "", ""},
}};

// The same twelve types as AccessCreateTypes in the same order, each name without its
// parenthesised hint.
const std::array<const char*, 12> AccessTypeNames = {"Short",    "Long", "Single", "Double",     "Text",     "DateTime",
                                                     "Bit",      "LongText", "Binary", "LongBinary", "Currency", "Counter"};

// VARCHAR would become a dBase Character field, but a dBase table is not
// offered it: CHARACTER is the same field and says so.
const std::array<int, 7> DbaseExcludedTypes = {2, 6, 11, 13, 14, 15, 18};

namespace {
// Maps every engine row through f in order; the list is rebuilt on each call, not cached.
template <class F> QStringList column(F f) {
    QStringList r;
    for (const auto& row : trv::sql::sqlTypeRows()) r << f(row);
    return r;
}
const trv::sql::SqlTypeRow* rowAt(int row) {
    const auto& rows = trv::sql::sqlTypeRows();
    // A negative row or one past the end gives nullptr, so isXYParam and isNParam answer false
    // instead of reading outside the rows.
    return row >= 0 && size_t(row) < rows.size() ? &rows[size_t(row)] : nullptr;
}
} // namespace

QStringList SqlTypeTemplates() {
    return column([](const trv::sql::SqlTypeRow& r) { return QString::fromLatin1(r.templ); });
}
QStringList ParadoxTypeNames() {
    return column([](const trv::sql::SqlTypeRow& r) { return QString::fromLatin1(r.paradoxName); });
}
QStringList DbaseTypeNames() {
    // A row with no dBase name shows "-" rather than being passed to fromLatin1 as null.
    return column([](const trv::sql::SqlTypeRow& r) { return QString::fromLatin1(r.dbaseName ? r.dbaseName : "-"); });
}

bool isDbaseExcluded(int row) {
    // Plain membership test on row numbers; -1 or any row not listed gives false.
    return std::find(DbaseExcludedTypes.begin(), DbaseExcludedTypes.end(), row) != DbaseExcludedTypes.end();
}
bool isXYParam(int row) {
    const auto* r = rowAt(row);
    return r && r->params == trv::sql::SqlParams::XY;
}
bool isNParam(int row) {
    const auto* r = rowAt(row);
    return r && r->params == trv::sql::SqlParams::N;
}

} // namespace fieldtypes
