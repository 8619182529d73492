#pragma once
// A dataset over the rows of an SQL statement on a database: local SQL over the
// table files of a directory, or the database's own SQL. Rows are fetched as
// the cursor or the grid asks for them, so the first screen of a huge result
// costs what a small one costs; rows once fetched stay for random access.
#include <memory>
#include <string>
#include <vector>

#include "engine/dataset.h"

namespace trv {

class Session;
namespace sql {
class SqlConnection;
class SqlStatement;
class ServerConnection;
class RowCursor;
}

class Query : public DataSet {
public:
    explicit Query(Session& session);
    Query();
    ~Query() override;

    // Set while closed.
    void setDatabaseName(std::string name) { database_ = std::move(name); }
    const std::string& databaseName() const { return database_; }
    // The statement as lines of text; they are joined with line breaks.
    std::vector<std::string>& sql() { return sql_; }
    const std::vector<std::string>& sql() const { return sql_; }
    void setSqlText(const std::string& text);
    std::string sqlText() const;

    // Runs the statements without a result; returns the rows the last one
    // changed. open() runs them and shows the rows of the last one, and refuses
    // a last statement that returns no rows before running anything.
    int64_t execSQL();
    int64_t rowsAffected() const { return rowsAffected_; }
    // Whether open() would show rows, found without running anything: SQLite's
    // answer for a single statement, the last statement's first word otherwise.
    bool returnsRows();

    // Runs the statement again.
    void refresh() override;

    // Asks for an updatable result, taken at the next open: a SELECT of plain
    // columns from one table of a directory or SQLite database (no join,
    // grouping, DISTINCT or compound) is then edited, appended to and deleted
    // from, and each change goes to the table at once. Any other statement
    // opens read-only, as it would without the request.
    void setRequestLive(bool live) { requestLive_ = live; }
    bool requestLive() const { return requestLive_; }
    // Whether the open result is updatable.
    bool live() const { return active() && !liveTable_.empty(); }
    bool canModify() const override { return live(); }

protected:
    void openSource() override;
    void closeSource() override;
    std::vector<FieldDef> sourceFields() override;
    void rebuildView() override;
    bool viewHasRow(int64_t row) override;
    int64_t viewRowCount() override;
    void viewRead(int64_t row, std::vector<Value>& out) override;
    int64_t viewRowId(int64_t row) override;
    int64_t viewFindId(int64_t id) override;
    int64_t viewUpdate(int64_t row, const std::vector<Value>& values) override;
    int64_t viewAppend(const std::vector<Value>& values) override;
    void viewDelete(int64_t row) override;

private:
    void start();
    void nameFields();
    bool fetch(size_t rows);  // false when the statement has no more rows
    void filterFetched();
    std::unique_ptr<sql::SqlStatement> prepareLive(const std::string& text);
    void writeThrough(const std::string& statement, const std::vector<Value>& binds);
    void readBack(size_t id);

    Session* session_;
    std::string database_;
    std::vector<std::string> sql_;
    int64_t rowsAffected_ = 0;

    std::shared_ptr<sql::SqlConnection> conn_;
    std::unique_ptr<sql::SqlStatement> stmt_;
    std::shared_ptr<sql::ServerConnection> server_;  // a database on a server: its rows come from cursor_
    std::unique_ptr<sql::RowCursor> cursor_;
    std::vector<FieldDef> defs_;
    std::vector<std::vector<Value>> rows_;  // fetched, in statement order
    std::vector<int64_t> view_;             // fetched rows passing the filter (when filtered)
    size_t filtered_ = 0;                   // fetched rows the filter has seen
    bool rerun_ = false;                    // refresh: run the statement again

    bool requestLive_ = false;
    std::string liveTable_;                 // quoted schema.table of an updatable result
    std::vector<std::string> liveColumns_;  // per field: its column in that table
    std::vector<int64_t> rowids_;           // per fetched row: its rowid in that table
};

} // namespace trv
