#pragma once
// One SQLite connection per database: an in-memory one whose tables are the
// table files of a directory (driver STANDARD), or a SQLite database file
// (driver SQLITE). Queries, the SQL dialog and tables of SQLite databases all
// go through it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/session.h"

struct sqlite3;
struct sqlite3_stmt;

namespace trv::sql {

class FileTables;
class SqlConnection;

// A prepared statement. step() throws EngineError with SQLite's message (or the
// table engine's, with its code, when a table file refused); the connection
// learns when the statement is over so that it can let go of idle table files.
class SqlStatement {
public:
    SqlStatement(SqlConnection& connection, sqlite3_stmt* stmt);
    // A statement carried out by us, not by SQLite (definitions on table
    // files): the first step runs it; it has no columns and no SQLite handle.
    SqlStatement(SqlConnection& connection, std::function<void()> action);
    ~SqlStatement();
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;

    sqlite3_stmt* get() const { return stmt_; }
    bool step();  // true: a row is there; false: done
    void reset();
    bool done() const { return done_; }

private:
    void finished();
    SqlConnection& conn_;
    sqlite3_stmt* stmt_;
    std::function<void()> action_;
    bool running_ = false, done_ = false;
};

class SqlConnection {
public:
    // STANDARD (desc.directory) or SQLITE (desc.params["PATH"]); other drivers
    // throw EngineError::NotSupported.
    explicit SqlConnection(const DatabaseDesc& desc);
    ~SqlConnection();
    SqlConnection(const SqlConnection&) = delete;
    SqlConnection& operator=(const SqlConnection&) = delete;

    const DatabaseDesc& desc() const { return desc_; }
    bool overFiles() const { return files_ != nullptr; }
    sqlite3* handle() const { return db_; }
    // True while the connection serves the statements still alive on it.
    bool inUse() const { return statements_ > 0; }

    // The user's SQL in SQLite's dialect.
    static std::string dialect(const std::string& text);
    // Prepares the statement of text (in SQLite's dialect) that starts at pos and
    // moves pos past it; null when only blanks and comments are left. Table
    // files the statement names are attached on the way.
    std::unique_ptr<SqlStatement> prepareNext(const std::string& text, size_t& pos);
    // Runs every statement of the text; returns the rows the last one changed.
    int64_t execute(const std::string& text);

    // SQLITE databases: their tables (and views), and one of them as a store.
    std::vector<std::string> tableNames(bool systemTables);
    std::unique_ptr<TableStore> openTable(const std::string& name);

    [[noreturn]] void fail(int rc);

    // Asked now and then while a statement runs long; true stops it
    // (EngineError::Aborted).
    void setCancelCheck(std::function<bool()> check) { cancel_ = std::move(check); }

private:
    friend class SqlStatement;
    void started();
    void ended();
    void stepping() { asked_ = std::chrono::steady_clock::now(); }
    static int onProgress(void* self);
    std::unique_ptr<SqlStatement> prepareDefinition(const std::string& text, size_t& pos);
    void forgetTable(const std::string& path);

    DatabaseDesc desc_;
    sqlite3* db_ = nullptr;
    std::unique_ptr<FileTables> files_;
    int statements_ = 0;
    std::function<bool()> cancel_;
    std::chrono::steady_clock::time_point asked_;
};

// A table of a SQLite database as a store that keeps its connection alive.
std::unique_ptr<TableStore> openSqlTableStore(std::shared_ptr<SqlConnection> connection, const std::string& table);

} // namespace trv::sql
