#pragma once
// The index dialog's rules without its window: the caption per kind, the
// field list's entries, building an expression from an entry, help topics.
#include <QString>

namespace indexdialog {

inline constexpr const char* DefaultCaption = "Add Expression Index";
inline constexpr int ExpressionExtraHeight = 110;  // the field list below the description

// "Add Index:Ascending", ...; the default caption for a kind without one.
QString caption(int kind);
bool isExpressionKind(int kind);
// "Company [String ]": name and type name as the field list shows them.
QString fieldEntry(const QString& name, const QString& typeName);
// The field name of an entry: its text up to two characters before the first "[".
QString fieldOfEntry(const QString& entry);
// The expression after a double-click on an entry: "[Company] " appended.
QString appendField(const QString& expression, const QString& entry);
QString helpTopic(int kind);  // "expression" for an expression index, "IDH_addindex" otherwise
// The index name an expression index starts with.
inline constexpr const char* ExpressionName = "exp1";

} // namespace indexdialog
