#include "commandslogic.h"

namespace commands {

using T = trv::FieldType;

trv::FilterOptions filterOptions(bool caseInsensitiveChecked, bool partialCompareChecked) {
    trv::FilterOptions o;
    o.caseInsensitive = caseInsensitiveChecked;
    o.noPartialCompare = !partialCompareChecked;
    return o;
}

bool sameOptions(const trv::FilterOptions& a, const trv::FilterOptions& b) {
    return a.caseInsensitive == b.caseInsensitive && a.noPartialCompare == b.noPartialCompare;
}

bool filterCaseInsensitiveEnabled(bool currentIsTable, trv::TableType type) {
    return !currentIsTable || type == trv::TableType::Paradox;
}

bool isDBaseType(trv::TableType type) { return type == trv::TableType::DBase || type == trv::TableType::FoxPro; }

bool indexableType(T t) {
    switch (t) {
    case T::String: case T::SmallInt: case T::Integer: case T::Word: case T::Float: case T::Currency:
    case T::BCD: case T::Date: case T::Time: case T::DateTime: case T::AutoInc:
        return true;
    default:
        return false;
    }
}

IndexMenuState indexMenuState(std::optional<T> selectedType, const QString& selectedName, trv::TableType tableType,
                              bool hasIndexName) {
    IndexMenuState s;
    s.deleteIndex = hasIndexName;
    s.add = selectedType && indexableType(*selectedType);
    const bool dbase = isDBaseType(tableType);
    s.expression = s.descending = s.unique = dbase;
    s.caseInsensitive = tableType == trv::TableType::Paradox;
    s.ascending = true;
    s.ascendingCaption = selectedName + ">Ascending";
    s.descendingCaption = selectedName + "<Descending";
    return s;
}

QString deleteIndexConfirmation(const QString& index, const QString& table) {
    return "Delete Index:\n" + index + "\nIN:" + table;
}

QString dropIndexStatement(const QString& driver, const QString& table, const QString& index) {
    if (driver == Standard) return "DROP INDEX \"" + table + "\".\"" + index + "\"";
    // PostgreSQL and SQLite know an index by its name alone and refuse the
    // ON clause outright.
    if (driver == "POSTGRESQL" || driver == "SQLITE") return "DROP INDEX " + index;
    return "DROP INDEX " + index + " ON " + table;
}

QString createIndexStatement(const QString& name, const QString& table, const QString& fields) {
    return "CREATE INDEX " + name + " ON " + table + " (" + fields + ")";
}

trv::IndexDef indexDefinition(int kind, const QString& name, const QString& fields) {
    trv::IndexDef d;
    d.name = name.toStdString();
    if (kind == Expression) {
        d.isExpression = true;
        d.expression = fields.trimmed().toStdString();
    } else {
        d.fields = fields.trimmed().toStdString();
    }
    d.descending = kind == Descending;
    d.caseInsensitive = kind == CaseInsensitive;
    d.unique = kind == Unique;
    return d;
}

QString expressionIndexMessage(const QString& index, const QString& expression) {
    return index + "\nExpression:\n" + expression;
}

QString deleteFieldConfirmation(const QString& field) { return "Delete " + field; }

QStringList dropFieldStatement(const QString& driver, const QString& table, const QString& field) {
    const QString quote = driver == Standard ? "\"" : "";
    return {"ALTER TABLE " + quote + table + quote, " DROP " + field};
}

FieldsMenuState fieldsMenuState(bool currentIsTable, int fieldCount, bool openEnabled) {
    FieldsMenuState s;
    s.add = s.deleteField = s.transpose = currentIsTable && fieldCount > 0;
    s.open = openEnabled;
    return s;
}

QString tableWorkMessage(TableWork work, const std::optional<QString>& failure) {
    const QString reason = failure && !failure->isEmpty() ? "\n" + *failure : QString();
    if (work == TableWork::Pack) return failure ? "Pack Failed." + reason : "Pack Successful.";
    return failure ? "Regen Failed." + reason : "Regen Successful";
}

} // namespace commands
