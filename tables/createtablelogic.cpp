/*
 * Pure helpers behind the create-table window. typeList and Headers fill the grid, and
 * buildStatement turns the grid rows into CREATE TABLE lines through typeKeyword. The other
 * functions give row labels, the caption and the label text, where the type list goes, and how
 * cells are framed. Nothing here keeps state: each result comes only from the arguments, so the
 * window may call them in any order.
 */
#include "createtablelogic.h"

#include "fieldtypes.h"

namespace createtable {

const QStringList Headers = {"", "Field Name", "Data Type", "Size", "Scale"};

std::vector<TypeEntry> typeList(const QString& driver) {
    std::vector<TypeEntry> r;
    // Copies each fieldtypes::CreateType into a TypeEntry in list order, so callers get one entry
    // type whichever array was chosen.
    auto add = [&r](const auto& list) {
        for (const fieldtypes::CreateType& t : list) r.push_back({t.name, t.size, t.scale});
    };
    if (driver == "MSACCESS")
        add(fieldtypes::AccessCreateTypes);
    else
        add(fieldtypes::CreateTypes);
    return r;
}

QString typeKeyword(const QString& displayName) {
    const qsizetype p = displayName.indexOf('(');
    return p < 0 ? displayName : displayName.left(p);
}

QStringList buildStatement(const QString& tableName, const std::vector<FieldRow>& rows) {
    // Example: orders.db goes into the statement as "orders.db" in double quotes, while orders
    // stays bare.
    const QString name = tableName.contains('.') ? '"' + tableName + '"' : tableName;
    QStringList lines{"CREATE TABLE " + name + " ("};
    for (const FieldRow& r : rows) {
        // Rows lacking a name or a type are skipped, so blank grid rows leave no line and no stray
        // comma.
        if (r.name.isEmpty() || r.type.isEmpty()) continue;
        QString line = r.name + " " + typeKeyword(r.type);
        if (!r.size.isEmpty() || !r.scale.isEmpty()) {
            line += " (" + r.size;
            if (!r.scale.isEmpty()) line += "," + r.scale;
            line += ")";
        }
        lines << line;
    }
    // Every field line ends in a comma but the last, which closes the list.
    for (qsizetype i = 1; i < lines.size(); ++i) lines[i] += i + 1 == lines.size() ? ")" : ",";
    return lines;
}

// Row 7 gives 1007, so "007"; row 1000 gives 2000, so "000".
QString rowNumber(int row) { return QString::number(row + 1000).right(3); }

QString caption(const QString& alias, const QString& driver) {
    return "TRV40:Create Table in " + alias + "[" + driver + "]";
}

QString label3Text(const QString& driver) {
    if (driver != "STANDARD") return {};
    return "Paradox / dBase Tables are created\ndepending on the extension.\ni.e. *.DB or *.DBF.";
}

bool createEnabled(const QString& tableName, const QString& firstFieldName) {
    return !tableName.isEmpty() && !firstFieldName.isEmpty();
}

int listTop(int cellTop, int cellBottom, int listHeight, int gridHeight) {
    // Example: with a list height of 150 in a grid of height 300, a cell at top 100 gives 102. A
    // cell at 200 to 220 gives 220 - 150 + 2 = 72.
    return cellTop + listHeight <= gridHeight ? cellTop + 2 : cellBottom - listHeight + 2;
}

bool cellSelectable(int col, const QString& text) {
    // Every column but Size and Scale is always selectable, whatever its text.
    return (col != ColSize && col != ColScale) || !text.isEmpty();
}

CellLines cellLines(int col, const QString& text, const QString& textAbove) {
    if (col == ColSize || col == ColScale) {
        if (text.isEmpty()) return {};
        // A filled Size or Scale cell gets a top line only when the cell above is empty, closing
        // the frame where the column starts.
        return {true, true, textAbove.isEmpty()};
    }
    return {true, true, false};
}

} // namespace createtable
