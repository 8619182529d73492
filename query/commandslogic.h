#pragma once
// The rules of the main window's Filter, Indexes and Fields commands without
// the window: the statements they send, their confirmations and messages,
// which items are enabled and what they are called.
#include <QString>
#include <QStringList>
#include <optional>

#include "engine/filter.h"
#include "engine/store.h"
#include "engine/types.h"

namespace commands {

inline constexpr const char* Standard = "STANDARD";

// Index kinds: the tags of the Indexes menu's items.
enum IndexKind { KindNone = 0, Ascending = 1, Descending = 2, Expression = 3, CaseInsensitive = 4, Unique = 5,
                 DeleteIndex = 6 };

// Filter > Case Insensitive and Partial Compare, as the dataset's options.
trv::FilterOptions filterOptions(bool caseInsensitiveChecked, bool partialCompareChecked);
bool sameOptions(const trv::FilterOptions& a, const trv::FilterOptions& b);
// Filter > Case Insensitive: only a Paradox table (or a query) compares
// without case in its filter.
bool filterCaseInsensitiveEnabled(bool currentIsTable, trv::TableType type);

// "dBase tables": dBase and FoxPro files.
bool isDBaseType(trv::TableType type);

struct IndexMenuState {
    bool deleteIndex = false, add = false;
    bool ascending = true, descending = false, expression = false, caseInsensitive = false, unique = false;
    QString ascendingCaption, descendingCaption;
};
// The Indexes menu as it opens; selected is the grid's selected field.
IndexMenuState indexMenuState(std::optional<trv::FieldType> selectedType, const QString& selectedName,
                              trv::TableType tableType, bool hasIndexName);
// The field types an index can be added on from the menu.
bool indexableType(trv::FieldType t);

QString deleteIndexConfirmation(const QString& index, const QString& table);
// DROP INDEX in the form the database takes: on a directory the table and the
// index quoted and joined by a full stop; "index ON table" elsewhere, except
// where the server's SQL names an index on its own.
QString dropIndexStatement(const QString& driver, const QString& table, const QString& index);
QString createIndexStatement(const QString& name, const QString& table, const QString& fields);
// What the engine adds for a kind on a directory; fields is a field name, or
// the key expression for Expression.
trv::IndexDef indexDefinition(int kind, const QString& name, const QString& fields);

// Index name + "\n" + "Expression:" + "\n" + expression.
QString expressionIndexMessage(const QString& index, const QString& expression);

// Fields > Delete: the confirmation and the two lines of the statement.
QString deleteFieldConfirmation(const QString& field);
QStringList dropFieldStatement(const QString& driver, const QString& table, const QString& field);

struct FieldsMenuState {
    bool add = false, deleteField = false, transpose = false, open = false;
};
FieldsMenuState fieldsMenuState(bool currentIsTable, int fieldCount, bool openEnabled);

// Tables > Pack and Indexes > Regenerate: the message after the work; a
// failure's reason follows on a line of its own.
enum class TableWork { Pack = 1, Regenerate = 2 };
QString tableWorkMessage(TableWork work, const std::optional<QString>& failure);

} // namespace commands
