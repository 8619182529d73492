#pragma once
// The create-table window's rules without the window: the CREATE TABLE
// statement built from the grid, the type list by driver, the row numbers,
// where the type list goes over a cell, which cells are framed, and when
// "Create" may be pressed.
#include <QString>
#include <QStringList>
#include <vector>

namespace createtable {

// Grid columns.
enum Column { ColNumber = 0, ColName, ColType, ColSize, ColScale, ColumnCount };
extern const QStringList Headers;  // row 0: "", "Field Name", "Data Type", "Size", "Scale"

// One grid row as typed.
struct FieldRow {
    QString name, type, size, scale;
};

// One entry of the type list with the defaults it puts into Size and Scale.
struct TypeEntry {
    QString name, size, scale;
};
// The Access list for "MSACCESS", the general one for every other driver.
std::vector<TypeEntry> typeList(const QString& driver);

// "CREATE TABLE " + name + " (" then one line per row with a name and a type,
// the last closed by ")". A name holding a "." is put in double quotes; type
// hints in parentheses are cut off; sizes and scales go in as typed, for the
// engine to judge.
QStringList buildStatement(const QString& tableName, const std::vector<FieldRow>& rows);
// The type as written in the statement: "BLOB(Memo)" gives BLOB.
QString typeKeyword(const QString& displayName);

// Column 0's text for a grid row: the last three digits of row + 1000.
QString rowNumber(int row);
QString caption(const QString& alias, const QString& driver);
// The explanation under the grid: how a directory's tables get their format.
QString label3Text(const QString& driver);
bool createEnabled(const QString& tableName, const QString& firstFieldName);

// Top of the type list laid over a Data Type cell: just below the cell's top
// when it fits in the grid, else ending at the cell's bottom.
int listTop(int cellTop, int cellBottom, int listHeight, int gridHeight);
// A Size or Scale cell can be selected only when its type gave it a default.
bool cellSelectable(int col, const QString& text);

// The one-pixel lines of a non-fixed cell: bottom and right always, except
// that an empty Size or Scale cell has none and a filled one under an empty
// one also gets a top line.
struct CellLines {
    bool bottom = false, right = false, top = false;
    bool operator==(const CellLines&) const = default;
};
CellLines cellLines(int col, const QString& text, const QString& textAbove);

} // namespace createtable
