#pragma once
// The virtual-table module that shows the table files of a directory to SQLite.
// Internal to the SQL connection.
#include <map>
#include <memory>
#include <string>

#include "engine/error.h"
#include "engine/store.h"

struct sqlite3;

namespace trv::sql {

struct FileSource;

class FileTables {
public:
    FileTables(sqlite3* db, std::string directory);
    ~FileTables();

    // Makes the table file a SQL name stands for ("customer", "orders.dbf", a
    // full path) a virtual table of that name; false when no file matches.
    bool attach(const std::string& sqlName);

    // Statement boundaries: record numbers are stable within a statement, and
    // files no statement reads are closed between statements so that others can
    // open them exclusively.
    void statementStarting();
    void statementEnded();

    // What the last failing table operation said, for the error raised to the caller.
    EngineError::Code takeErrorCode() {
        auto c = errorCode_;
        errorCode_ = EngineError::General;
        return c;
    }

    // Used by the module.
    std::shared_ptr<FileSource> pending_;
    EngineError::Code errorCode_ = EngineError::General;

private:
    std::string resolve(const std::string& sqlName) const;

    sqlite3* db_;
    std::string directory_;
    std::map<std::string, std::weak_ptr<FileSource>> sources_;  // by file path
};

} // namespace trv::sql
