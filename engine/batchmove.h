#pragma once
// Moving records from any dataset into a table: append to an existing table,
// or copy into a new one made from the source's fields. Records a destination
// refuses for a key go to a key-violation table, records with a value the
// destination cannot hold to a problem table, both beside the destination.
#include <cstdint>
#include <string>
#include <vector>

#include "store.h"

namespace trv {

class DataSet;
class Session;
class Table;

enum class BatchMode { Append, Copy };

class BatchMove {
public:
    explicit BatchMove(Session& session);
    BatchMove();

    // The source is read from its first row in its current order and filter,
    // without moving its cursor. The destination names a database and a table
    // (and, for a new table of a directory, its type); it is opened and closed
    // by execute and is best closed while the move runs.
    void setSource(DataSet* source) { source_ = source; }
    DataSet* source() const { return source_; }
    void setDestination(Table* destination) { destination_ = destination; }
    Table* destination() const { return destination_; }
    void setMode(BatchMode mode) { mode_ = mode; }
    BatchMode mode() const { return mode_; }

    // One entry per destination field: "NAME" (same name on both sides) or
    // "DEST=SOURCE"; names are matched without regard to case. Empty: every
    // destination field takes the source field of its name (append), or the
    // new table gets every source field (copy).
    std::vector<std::string>& mappings() { return mappings_; }
    void setMappings(std::vector<std::string> m) { mappings_ = std::move(m); }

    void setRecordCount(int64_t n) { recordCount_ = n; }  // 0 = every record
    int64_t recordCount() const { return recordCount_; }
    // Copy only: make the table and move no record.
    void setStructureOnly(bool on) { structureOnly_ = on; }
    // Copy only: an existing destination is replaced, once the new table is
    // complete; without it a copy onto an existing table is refused.
    void setReplaceExisting(bool on) { replace_ = on; }

    // The first offending record ends the move with its error instead of
    // going to its side table. Records moved before it stay.
    void setAbortOnKeyViol(bool on) { abortOnKeyViol_ = on; }
    bool abortOnKeyViol() const { return abortOnKeyViol_; }
    void setAbortOnProblem(bool on) { abortOnProblem_ = on; }
    bool abortOnProblem() const { return abortOnProblem_; }
    // Side tables, made (or replaced) in the destination's database when the
    // first offending record comes; they hold the source records as read.
    // Empty names: offending records are only counted.
    void setKeyViolTableName(std::string n) { keyViolTable_ = std::move(n); }
    const std::string& keyViolTableName() const { return keyViolTable_; }
    void setProblemTableName(std::string n) { problemTable_ = std::move(n); }
    const std::string& problemTableName() const { return problemTable_; }

    // Runs the move, reporting through the session's general-progress
    // callback; an abort there ends it with EngineError::Aborted. Records
    // appended before an abort or an error stay; a copy that does not finish
    // leaves no destination table behind. Returns movedCount().
    int64_t execute();

    int64_t movedCount() const { return moved_; }
    int64_t keyViolCount() const { return keyViols_; }
    int64_t problemCount() const { return problems_; }

    // The fields a new table of `type` (a file type, or the driver "SQLITE",
    // "POSTGRESQL", ...) gets for `fields`: types the format has, sizes and
    // names it accepts.
    static std::vector<FieldDef> fieldsFor(const std::vector<FieldDef>& fields, TableType type,
                                           const std::string& driver);

private:
    Session* session_;
    DataSet* source_ = nullptr;
    Table* destination_ = nullptr;
    BatchMode mode_ = BatchMode::Append;
    std::vector<std::string> mappings_;
    int64_t recordCount_ = 0;
    bool structureOnly_ = false, replace_ = false;
    bool abortOnKeyViol_ = true, abortOnProblem_ = true;
    std::string keyViolTable_, problemTable_;
    int64_t moved_ = 0, keyViols_ = 0, problems_ = 0;
};

} // namespace trv
