/*
 * Keeps the one mode shared by every dialog and carries out Apply. Filter mode sets the dataset's
 * filter. SQL mode loads the current query with the database and text and then opens or executes
 * it; after a failure it puts back a query that was on show, after a statement without rows it
 * refreshes the current table, and in either case it finally retags the current dataset's fields.
 */
#include "sqldialoglogic.h"

#include <QStringList>

#include "engine/sql/query.h"
#include "engine/table.h"
#include "workspace/workspace.h"

namespace sqldialog {

namespace {
int programMode = FilterMode;

// Tags each field with its position, so the third field gets 2; a null or closed dataset is left
// alone.
void tagByPosition(trv::DataSet* ds) {
    if (!ds || !ds->active()) return;
    for (int i = 0; i < ds->fieldCount(); ++i) ds->field(i).setTag(i);
}
} // namespace

int mode() { return programMode; }
// Any value but SqlMode counts as FilterMode, so a stray 5 gives filter mode.
void setMode(int m) { programMode = m == SqlMode ? SqlMode : FilterMode; }

QString caption(int mode, const QString& alias) { return mode == SqlMode ? "SQL: " + alias : "FILTER:"; }
QString applyHint(int mode) { return mode == SqlMode ? "Execute SQL" : "Apply Filter"; }
QString helpTopic(int mode) { return mode == SqlMode ? "sql" : "filters"; }

QString startText(int mode, const Workspace& ws) {
    const trv::DataSet* ds = ws.CurrentDataSet();
    if (mode == FilterMode) return ds ? QString::fromStdString(ds->filterText()) : QString();
    if (ds == &ws.CurrentQuery()) return QString::fromStdString(ws.CurrentQuery().sqlText());
    return {};
}

bool isSelect(const QString& text) { return text.toUpper().contains("SELECT"); }

QString failedMessage(const QString& engineMessage) {
    return engineMessage.isEmpty() ? QString("SQL Failed.") : "SQL Failed.\n" + engineMessage;
}

void applyFilter(trv::DataSet& ds, const QString& text) {
    ds.setFilterText(text.toStdString());
    ds.setFiltered(true);
}

SqlOutcome applySql(Workspace& ws, const QString& text) {
    SqlOutcome out;
    if (text.trimmed().isEmpty()) return out;
    out.ran = true;
    trv::Query& q = ws.CurrentQuery();
    bool select = isSelect(text);
    // What the query showed, so that a failed statement leaves it showing.
    const bool wasShown = q.active() && ws.CurrentDataSet() == &q;
    const std::string oldDatabase = q.databaseName();
    const std::vector<std::string> oldSql = q.sql();
    try {
        q.close();
        q.setDatabaseName(ws.CurrentAlias.toStdString());
        q.sql().clear();
        // Each line of the text becomes one entry of the query's SQL list.
        for (const QString& line : text.split('\n')) q.sql().push_back(line.toStdString());
        if (select)
            q.open();
        else
            q.execSQL();
    } catch (const std::exception& e) {
        out.failure = QString::fromUtf8(e.what());
        // Clearing select keeps the query from becoming current after a failure and lets the table
        // refresh below run.
        select = false;
        if (wasShown) {
            try {
                q.close();
                q.setDatabaseName(oldDatabase);
                q.sql() = oldSql;
                q.open();
            } catch (const std::exception&) {
                // It ran a moment ago; if it no longer does, the query stays closed.
            }
        }
    }
    if (q.active() && select) ws.setCurrentDataSet(&q);
    trv::Table& t = ws.CurrentTable();
    // Only a current table with a name is touched: it is re-read when open and opened when closed.
    if (!select && ws.CurrentDataSet() == &t && !t.tableName().empty()) {
        // The statement may have changed the table's records or closed it.
        try {
            if (t.active())
                t.refresh();
            else
                t.open();
        } catch (const std::exception& e) {
            out.reopenFailure = QString::fromUtf8(e.what());
        }
    }
    tagByPosition(ws.CurrentDataSet());
    return out;
}

} // namespace sqldialog
