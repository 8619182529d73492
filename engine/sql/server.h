#pragma once
// SQL servers reached through a client library: PostgreSQL (libpq) and ODBC
// data sources (unixODBC; Access files through the mdbtools driver). Each
// driver offers the same few things: its table list, statements run as they
// are written, result rows fetched in blocks, and a table as a store.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/session.h"

namespace trv::sql {

// Asked now and then while a statement runs; true means stop it.
using CancelCheck = std::function<bool()>;

// The rows of one statement, fetched as far as asked.
class RowCursor {
public:
    virtual ~RowCursor() = default;
    virtual const std::vector<FieldDef>& fields() const = 0;
    // Appends up to n rows; false when none were left.
    virtual bool fetch(size_t n, std::vector<std::vector<Value>>& out) = 0;
    // Runs the statement again from its first row.
    virtual void rewind() = 0;
};

class ServerConnection {
public:
    virtual ~ServerConnection() = default;
    const DatabaseDesc& desc() const { return desc_; }
    void setCancelCheck(CancelCheck c) { cancel_ = std::move(c); }

    virtual std::vector<std::string> tableNames(bool systemTables) = 0;
    // Runs every statement of the text; returns the rows the last one changed.
    virtual int64_t execute(const std::string& text) = 0;
    // Whether one statement gives rows, found without running it where the
    // driver can tell.
    virtual bool returnsRows(const std::string& statement) = 0;
    // One statement's rows; throws when it gives none (nothing is run then,
    // where the driver can tell beforehand).
    virtual std::unique_ptr<RowCursor> openCursor(const std::string& statement) = 0;
    virtual std::unique_ptr<TableStore> openTable(const std::string& name) = 0;

protected:
    explicit ServerConnection(DatabaseDesc d) : desc_(std::move(d)) {}
    bool cancelRequested() const { return cancel_ && cancel_(); }

    DatabaseDesc desc_;
    CancelCheck cancel_;
};

bool isServerDriver(const std::string& driverType);  // POSTGRESQL, ODBC, MSACCESS
std::shared_ptr<ServerConnection> openServerConnection(const DatabaseDesc& desc);
std::shared_ptr<ServerConnection> openPostgres(const DatabaseDesc& desc);
std::shared_ptr<ServerConnection> openOdbc(const DatabaseDesc& desc);

// The statements of a text, split at the semicolons between them; blank ones dropped.
std::vector<std::string> splitStatements(const std::string& text);

// A table of a server as a store that keeps the connection alive.
std::unique_ptr<TableStore> openServerTableStore(std::shared_ptr<ServerConnection> connection, const std::string& table);

// Typed values from the text a server sends (ISO dates, decimal digits, ...);
// text that does not read as the field's type is kept as text.
Value valueFromText(const std::string& text, const FieldDef& def);

} // namespace trv::sql
