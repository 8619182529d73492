#pragma once
// The SQL dialog's rules without its window: the program-wide mode, the
// caption and first text per mode, the help topics, and Apply in either mode
// carried out on the workspace's datasets.
#include <QString>
#include <optional>

class Workspace;
namespace trv {
class DataSet;
}

namespace sqldialog {

enum Mode { FilterMode = 0, SqlMode = 1 };

// One value for the whole program: the mode of the dialog opened last, which
// governs Apply and Help of every dialog still open.
int mode();
void setMode(int m);

QString caption(int mode, const QString& alias);  // "FILTER:" or "SQL: " + alias
QString applyHint(int mode);                      // "Apply Filter" or "Execute SQL"
QString helpTopic(int mode);                      // "filters" or "sql"
// The text a dialog starts with: the dataset's filter; the query's lines when
// the query is current, else nothing.
QString startText(int mode, const Workspace& ws);

// The statement counts as a SELECT when the word appears anywhere in it, so
// an INSERT ... SELECT is opened and not executed.
bool isSelect(const QString& text);
// What the user sees when a statement fails: the fixed text and, on a line
// of its own, the engine's reason.
QString failedMessage(const QString& engineMessage);

// Filter mode: the whole text becomes the dataset's filter and filtering is
// switched on (an empty text shows every record). An expression the engine
// cannot read throws its error.
void applyFilter(trv::DataSet& ds, const QString& text);

struct SqlOutcome {
    bool ran = false;                  // false: the text was empty, nothing happened
    std::optional<QString> failure;    // the statement failed: the engine's message
    std::optional<QString> reopenFailure;  // the table could not be shown again
};
// SQL mode: the current query gets the current database and the text and is
// opened (a SELECT) or executed; an open result becomes the current dataset.
// After a statement without rows the current table is opened again, or
// re-read while open, so that it shows what the statement did. The fields'
// tags are their positions afterwards. A failed statement leaves a query
// that was on show showing its rows again. Never throws an engine error.
SqlOutcome applySql(Workspace& ws, const QString& text);

} // namespace sqldialog
