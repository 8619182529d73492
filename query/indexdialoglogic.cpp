/*
 * Maps an index kind to its caption and help topic, and turns a field-list entry into the
 * bracketed field reference that a double-click appends to the expression.
 */
#include "indexdialoglogic.h"

#include "commandslogic.h"

namespace indexdialog {

QString caption(int kind) {
    switch (kind) {
    case commands::Ascending: return "Add Index:Ascending";
    case commands::Descending: return "Add Index:Descending";
    case commands::Expression: return "Add Index:Expression";
    case commands::CaseInsensitive: return "Add Index:Case Insensitive";
    case commands::Unique: return "Add Index:Unique";
    default: return DefaultCaption;
    }
}

bool isExpressionKind(int kind) { return kind == commands::Expression; }

QString fieldEntry(const QString& name, const QString& typeName) { return name + " [" + typeName + " ]"; }

QString fieldOfEntry(const QString& entry) {
    const int bracket = entry.indexOf('[');
    if (bracket < 0) return entry.trimmed();
    // For "Company [String ]" the bracket is at 8, so the first 7 characters give "Company";
    // std::max keeps a "[" at position 0 from asking for a negative length, which gives an empty
    // name instead.
    return entry.left(std::max(0, bracket - 1));
}

QString appendField(const QString& expression, const QString& entry) {
    return expression + "[" + fieldOfEntry(entry) + "] ";
}

QString helpTopic(int kind) { return isExpressionKind(kind) ? "expression" : "IDH_addindex"; }

} // namespace indexdialog
