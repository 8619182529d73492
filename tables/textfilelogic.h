#pragma once
// The rules of the import window's field grid as plain code: the rows a file's
// analysis gives, and the table fields the (possibly edited) rows give.
#include <QString>
#include <vector>

#include "engine/delimited.h"

struct ImportRow {
    QString number, size, name;  // "Fld No", "Size", "Field Name" as shown
};

// One row per column of the analysis: 1, its longest value, FLD1; ...
std::vector<ImportRow> importRows(const trv::delimited::Analysis& analysis);

// The fields of the new table: each row's name; its size as a number (10 when
// empty or not a number); a size the format cannot hold as text (above 254
// for dBase, 255 for Paradox) gives a memo, so no value is cut. Throws
// EngineError naming the row when a name is empty.
std::vector<trv::FieldDef> importFields(const std::vector<ImportRow>& rows, trv::TableType type);

// The table name the window proposes for a file: its name up to the first dot.
QString importTableName(const QString& fileName);
