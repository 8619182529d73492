#pragma once
// The fields organiser's rules without its window: the rows it shows for a
// dataset, how a row is written back to the field and its FieldSettings
// entry, the filter text built from the rows' conditions, when the window
// may close, and the snapshot that carries a presentation across a reopen.
#include <QString>
#include <array>
#include <optional>
#include <stdexcept>
#include <vector>

#include "engine/types.h"
#include "workspace/fieldpresentation.h"

namespace trv {
class DataSet;
}

namespace organiser {

enum Column { ColName = 0, ColLabel, ColHidden, ColDecimals, ColMin, ColMax, ColFilter, ColumnCount };

// Row 0 of the grid.
extern const std::array<const char*, ColumnCount> Titles;
// Pixels; the filter column takes what is left of the grid's width.
extern const std::array<int, ColumnCount> Widths;
inline constexpr const char* NotApplicable = "N/A";
inline constexpr const char* HiddenMark = "H";

using FieldSettingsTable = std::array<FieldSetting, 256>;

// One field's line: the cells of columns 0..6.
using Row = std::array<QString, ColumnCount>;
using Rows = std::vector<Row>;

// Decimals and bounds apply to these types only; the others show "N/A".
bool hasNumberSettings(trv::FieldType t);

// A float in the shortest text that reads back as the same number.
QString floatText(double x);
// The first character of a decimals cell as a digit; 0 when it is none.
int decimalsFromCell(const QString& cell);
std::optional<double> floatFromCell(const QString& cell);

// A cell of a bound that is no number; nothing has been applied when it is thrown.
class BadCell : public std::runtime_error {
public:
    BadCell(int row, int column, const std::string& message)
        : std::runtime_error(message), row(row), column(column) {}
    int row, column;  // index into Rows, Column
};

// One row per field of an open dataset, in its display order.
Rows fillRows(const trv::DataSet& ds, const FieldSettingsTable& settings);

// Writes the rows back by field name: visibility, label, position (the row's
// order), filter condition, and for numbers decimals and bounds. Rows whose
// field no longer exists are skipped; fields without a row end up last. Every bound is read before anything
// changes: a bad one throws BadCell and leaves fields and settings as they were.
// Listeners hear the whole change once, at the end.
void applyRows(const Rows& rows, trv::DataSet& ds, FieldSettingsTable& settings);

// One row's condition: "[name]" for a cell holding true and no comparison,
// " not [name]" for false, otherwise "(" + cell + ")" with the field put
// before every comparison character, which takes the character after it along.
QString fieldCondition(const QString& fieldName, const QString& cell);
// The conditions of every row with a filter cell, joined by " and ".
QString filterText(const Rows& rows);
// Clears the dataset's filter, sets the text built from the rows and filters
// exactly when it is not empty; the filter options are left alone. A text the
// engine cannot parse throws its error and the dataset stays unfiltered.
void applyFilter(const Rows& rows, trv::DataSet& ds);

// The window closes unless every field is marked hidden.
bool canClose(const Rows& rows);
QString toggledHidden(const QString& cell);
// Moves row from to index to, the rows between shifting by one.
void moveRow(Rows& rows, int from, int to);

// A field presentation taken before a dataset is closed and restructured or
// reopened, and put back by field name afterwards (once the fields' tags are
// their positions again). Unlike the window's Apply, it carries each field's
// whole settings entry, dates' bounds included, and gives fields it never saw
// fresh settings, so that no entry follows a position to another field.
class Snapshot {
public:
    Snapshot(const trv::DataSet& ds, const FieldSettingsTable& settings);
    void apply(trv::DataSet& ds, FieldSettingsTable& settings) const;
    const Rows& rows() const { return rows_; }

private:
    Rows rows_;
    std::vector<std::optional<FieldSetting>> settings_;  // by row; none past the 256th tag
};

} // namespace organiser
