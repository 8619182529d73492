#pragma once
// Table and index definitions on a directory of table files: the SQL type
// names and what each becomes in a Paradox or dBase table, and the CREATE
// TABLE / ALTER TABLE / CREATE INDEX / DROP INDEX / DROP TABLE statements,
// parsed here and carried out on the files by the table stores (SQLite never
// sees them: its tables over the files are only views of them).
#include <string>
#include <string_view>
#include <vector>

#include "engine/store.h"

namespace trv::sql {

// What a type name takes in parentheses: nothing, a length (n), or a
// precision and scale (x, y).
enum class SqlParams { None, N, XY };

// One SQL type as the table windows offer it. A BLOB row stands for
// BLOB(n, subtype); its template carries the subtype.
struct SqlTypeRow {
    const char* templ;        // "NUMERIC(:x,:y)": :n, :x, :y are the user's parameters
    const char* keyword;      // "NUMERIC"
    SqlParams params;
    int blobSubtype;          // 1 memo, 2 binary, 3 formatted memo, 4 OLE, 5 graphic; 0 other types
    const char* paradoxName;  // what the user is told the Paradox field is
    const char* dbaseName;    // the same for dBase; null when no dBase field holds the type
    FieldType paradoxType;
    char paradoxNative;
    FieldType dbaseType;
    char dbaseNative;
    int dbaseWidth, dbaseDecimals;  // a fixed dBase width; 0 when the parameters give it
};

// The 19 SQL types in their fixed order (the add-field list).
const std::vector<SqlTypeRow>& sqlTypeRows();

// A type as written in a statement: NUMERIC (20,4), BLOB(0,1), INTEGER.
struct SqlType {
    std::string keyword;      // upper case; aliases (INT, CHAR, DEC) already resolved
    std::vector<long> params;
};

// The row of a written type, or -1 when the type is unknown.
int sqlTypeRow(const SqlType& type);

// The field a column of this type becomes in a table of `format` (Paradox or
// DBase/FoxPro). Throws EngineError naming the field when the type is unknown,
// its parameters are missing, extra or out of range, or the format has no
// field for it. Limits of a particular table version are left to its store.
FieldDef fieldForSqlType(const std::string& fieldName, const SqlType& type, TableType format);

struct DdlColumn {
    std::string name;
    SqlType type;
};

struct DdlStatement {
    enum Kind { CreateTable, AlterTable, CreateIndex, DropIndex, DropTable };
    Kind kind = CreateTable;
    std::string table;                    // as written, quotes removed
    std::vector<DdlColumn> columns;       // CREATE TABLE
    std::vector<std::string> primaryKey;  // CREATE TABLE ... PRIMARY KEY (...)
    struct Change {
        bool add = true;  // ADD column, else DROP column.name
        DdlColumn column;
    };
    std::vector<Change> changes;          // ALTER TABLE
    IndexDef index;                       // CREATE INDEX: name, fields, unique, descending; DROP INDEX: name
};

// True when the statement is one of the definitions above (by its first words).
bool isDefinition(std::string_view sql);

// Parses one statement (a trailing ';' allowed). Throws EngineError naming
// what is wrong and where.
DdlStatement parseDefinition(std::string_view sql);

// Carries the statement out on the table files of `directory`: a table name
// with .db is Paradox, with .dbf dBase, without extension Paradox (existing
// tables are found as the SQL tables are, with or without extension, without
// regard to case). Nothing changes when it throws. Returns the path of the
// table file it created, changed or removed.
std::string applyDefinition(const DdlStatement& statement, const std::string& directory, const ProgressFn& progress);

} // namespace trv::sql
