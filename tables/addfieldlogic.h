#pragma once
// The add-field window's rules without the window: the type list by driver
// and table format, the group caption, which parameters a type asks for,
// when "Add" may be pressed, the template filled in, and the ALTER TABLE
// statement.
#include <QString>
#include <QStringList>

namespace addfield {

// A table whose name ends in .DBF (any case).
bool isDbfTable(const QString& tableName);

// The Access names for "MSACCESS"; otherwise the SQL templates, without the
// rows a dBase table cannot take when dbf.
QStringList typeList(const QString& driver, bool dbf);

// The template's row; -1 for a text that is none (an Access name).
int templateRow(const QString& selected);

// "Field Type " + the Paradox or dBase name of the selected template; empty
// for an Access database, whose caption stays as it is.
QString groupCaption(const QString& driver, bool dbf, const QString& selected);

struct Params {
    bool xy = false;  // precision and scale
    bool n = false;   // a length
};
Params paramsFor(const QString& driver, const QString& selected);
bool addEnabled(Params p, const QString& x, const QString& y, const QString& n, const QString& fieldName);

// The first ":x", ":y" and ":n" replaced by the values as typed.
QString expandTemplate(const QString& templ, const QString& x, const QString& y, const QString& n);

// Two lines: "ALTER TABLE " + name (in double quotes on a directory) and
// " ADD " + field + " " + type, the template filled in (an Access name as it is).
QStringList buildStatement(const QString& driver, const QString& tableName, const QString& fieldName,
                           const QString& selected, const QString& x, const QString& y, const QString& n);

} // namespace addfield
