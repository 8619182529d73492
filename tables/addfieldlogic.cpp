/*
 * Derives the add-field dialog's type list, caption, parameter needs and ALTER TABLE lines from
 * the driver name, the table format and the selected type text. That text is looked up by its row
 * in the SQL template list.
 */
#include "addfieldlogic.h"

#include "fieldtypes.h"

namespace addfield {

namespace {
bool access(const QString& driver) { return driver == "MSACCESS"; }

void replaceFirst(QString& s, const char* marker, const QString& value) {
    const qsizetype p = s.indexOf(QLatin1String(marker));
    // Exactly the two marker characters are replaced, so a template "DECIMAL(:x,:y)" with 10 and 2
    // gives "DECIMAL(10,2)"; a missing marker leaves the text as it is.
    if (p >= 0) s.replace(p, 2, value);
}
} // namespace

bool isDbfTable(const QString& tableName) {
    const qsizetype dot = tableName.lastIndexOf('.');
    const qsizetype slash = tableName.lastIndexOf('/');
    // The dot must come after the last slash, so "old.v/data" is not a dBase name while
    // "db/Cust.dbf" is; a name with neither has -1 for both and fails.
    return dot > slash && tableName.mid(dot).toUpper() == ".DBF";
}

QStringList typeList(const QString& driver, bool dbf) {
    QStringList r;
    if (access(driver)) {
        for (const char* n : fieldtypes::AccessTypeNames) r << n;
        return r;
    }
    const QStringList templates = fieldtypes::SqlTypeTemplates();
    for (int i = 0; i < templates.size(); ++i)
        if (!dbf || !fieldtypes::isDbaseExcluded(i)) r << templates[i];
    return r;
}

int templateRow(const QString& selected) { return int(fieldtypes::SqlTypeTemplates().indexOf(selected)); }

QString groupCaption(const QString& driver, bool dbf, const QString& selected) {
    if (access(driver)) return {};
    const int i = templateRow(selected);
    // A text that is no template gets the plain caption.
    if (i < 0) return "Field Type";
    return "Field Type " + (dbf ? fieldtypes::DbaseTypeNames() : fieldtypes::ParadoxTypeNames())[i];
}

Params paramsFor(const QString& driver, const QString& selected) {
    if (access(driver)) return {};
    const int i = templateRow(selected);
    return {fieldtypes::isXYParam(i), fieldtypes::isNParam(i)};
}

bool addEnabled(Params p, const QString& x, const QString& y, const QString& n, const QString& fieldName) {
    return (!p.xy || (!x.isEmpty() && !y.isEmpty())) && (!p.n || !n.isEmpty()) && !fieldName.isEmpty();
}

QString expandTemplate(const QString& templ, const QString& x, const QString& y, const QString& n) {
    QString s = templ;
    replaceFirst(s, ":x", x);
    replaceFirst(s, ":y", y);
    replaceFirst(s, ":n", n);
    return s;
}

QStringList buildStatement(const QString& driver, const QString& tableName, const QString& fieldName,
                           const QString& selected, const QString& x, const QString& y, const QString& n) {
    if (access(driver)) return {"ALTER TABLE " + tableName, " ADD " + fieldName + " " + selected};
    // The "STANDARD" driver gets the table name in double quotes, e.g. ALTER TABLE "db/Cust.dbf".
    const QString q = driver == "STANDARD" ? "\"" : "";
    return {"ALTER TABLE " + q + tableName + q, " ADD " + fieldName + " " + expandTemplate(selected, x, y, n)};
}

} // namespace addfield
