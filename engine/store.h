#pragma once
// The physical side of a table: one open table file set (data, memo, indexes)
// behind a format-neutral interface. dBase/FoxPro, Paradox and text tables each
// implement TableStore; DataSet/Table above it never look at bytes.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "types.h"
#include "value.h"

namespace trv {

struct FieldDef {
    std::string name;
    FieldType type = FieldType::Unknown;
    int size = 0;        // characters for text, bytes for binary, width for dBase numbers
    int decimals = 0;
    bool required = false;
    bool nullable = false;  // the format can store null apart from blank (VFP null flags)
    char nativeType = 0;    // the format's own type letter ('C', 'N', '@', ...) where it has one
};

struct IndexDef {
    std::string name;
    std::string fields;         // field names joined by ';' (empty for an expression index)
    std::string expression;     // key expression of an expression index
    std::string forExpression;  // FOR condition, empty when none
    bool primary = false;
    bool unique = false;
    bool descending = false;
    bool caseInsensitive = false;
    bool isExpression = false;
    bool usable = true;         // false when the engine cannot evaluate the key
    std::string unusableReason;
};

struct OpenOptions {
    bool exclusive = false;  // a real lock: fails while any other handle has the table open
    bool readOnly = false;
};

struct CreateOptions {
    // dBase/FoxPro version byte to write (0x03 dBase III, 0x8B dBase IV with memo,
    // 0x04 dBase 7, 0xF5 FoxPro 2 with memo, 0x30 Visual FoxPro); 0 = choose by type.
    int dbfVersion = 0;
    std::string codePage;  // "CP1252", "CP437", ...; empty = the format's default
};

// A change of a table's fields (add, drop, convert). The table is rewritten
// with `fields`; new field i takes its values from old field source[i]
// (converted to the new type), or starts blank when source[i] is -1.
// keyFields: the number of leading fields that form the primary key, -1 to
// keep the key the table has.
struct RestructureSpec {
    std::vector<FieldDef> fields;
    std::vector<int> source;
    int keyFields = -1;
};

// Progress of a long operation: percent 0..100, or -1 with a message only.
// Returning false asks the operation to stop; it then throws EngineError::Aborted
// and leaves the table as it was.
using ProgressFn = std::function<bool(int percent, const std::string& message)>;

class TableStore {
public:
    virtual ~TableStore() = default;

    virtual TableType type() const = 0;
    virtual const std::string& path() const = 0;
    virtual const std::vector<FieldDef>& fields() const = 0;
    virtual std::vector<IndexDef> indexes() const { return {}; }
    virtual bool readOnly() const = 0;
    virtual std::string codePage() const { return {}; }
    // What was skipped or distrusted while opening a damaged file ("record 12: memo
    // block 900 lies past the end of ORDERS.DBT"). Empty for a sound file.
    virtual std::vector<std::string> warnings() const { return {}; }

    // Record slots, deleted ones included. refresh re-reads the header so that
    // records appended by another process become visible.
    virtual uint32_t recordCount(bool refresh = false) = 0;

    // Soft delete: records stay in place with a flag until pack (dBase). Formats
    // without it remove records at once and renumber those after them.
    virtual bool hasSoftDelete() const { return false; }
    virtual bool isDeleted(uint32_t recno) = 0;
    // Deleted flags of records [first, first + n), one byte each (0/1); a block
    // read, for building row maps without decoding records.
    virtual void readDeletedFlags(uint32_t first, uint32_t n, std::vector<uint8_t>& out);

    virtual Value readValue(uint32_t recno, int field) = 0;
    virtual void readRecord(uint32_t recno, std::vector<Value>& out) = 0;

    // Writes. Values are in field order; a value that does not fit its field
    // (too long, too wide, not representable in the code page) throws
    // EngineError::InvalidValue naming the field and nothing is written.
    virtual uint32_t appendRecord(const std::vector<Value>& values) = 0;
    // Appends rows in order, as one write where the format can. `appended`
    // says how many are in when it returns or throws: a row refused with an
    // error leaves the rows before it appended and none after it.
    virtual void appendRecords(std::span<const std::vector<Value>> rows, size_t& appended);
    virtual void updateRecord(uint32_t recno, const std::vector<Value>& values) = 0;
    // Returns true when later records were renumbered (no soft delete).
    virtual bool deleteRecord(uint32_t recno) = 0;
    virtual void undeleteRecord(uint32_t recno);

    virtual void zap(const ProgressFn& progress) = 0;
    virtual void pack(const ProgressFn& progress) = 0;
    virtual void regenerateIndexes(const ProgressFn& progress);
    virtual void addIndex(const IndexDef& def, const ProgressFn& progress);
    virtual void deleteIndex(const std::string& name);
    // The records of index `name` in its order, read from the index file when
    // the store knows that file to match the data; false when it does not
    // (the caller then orders by evaluating the keys). Deleted records are
    // included; a unique index is never answered this way.
    virtual bool indexOrder(const std::string& name, std::vector<uint32_t>& recnos) {
        (void)name;
        recnos.clear();
        return false;
    }
    // Rewrites the table with other fields (RestructureSpec); every record is
    // kept and the indexes rebuilt, or nothing changes. Needs exclusive use.
    virtual void restructure(const RestructureSpec&, const ProgressFn&) {
        throw EngineError("This table type cannot be restructured", EngineError::NotSupported);
    }

    // Raw record blocks for single-field passes that bypass decoding the
    // whole record (statistics).
    virtual uint32_t rawRecordSize() const { return 0; }
    virtual void readRawRecords(uint32_t first, uint32_t n, std::vector<uint8_t>& out);
    virtual Value valueFromRaw(const uint8_t* record, int field);
    // The soft-delete flag of a raw record (always false without soft delete).
    virtual bool rawDeleted(const uint8_t* record) const {
        (void)record;
        return false;
    }
    // A number field's value out of a raw record without making a Value:
    // 1 with `out` set, 0 when blank, -1 when the store leaves it to
    // valueFromRaw (another type, or a stored text it must look at closer).
    virtual int numberFromRaw(const uint8_t* record, int field, double& out) {
        (void)record, (void)field, (void)out;
        return -1;
    }
};

// The store, which also keeps `owner` (its connection) alive as long as it lives.
std::unique_ptr<TableStore> keepingAlive(std::shared_ptr<void> owner, std::unique_ptr<TableStore> store);

// Open or create a table file set by type; Default picks by extension.
std::unique_ptr<TableStore> openTableStore(const std::string& path, TableType type,
                                           const OpenOptions& options);
void createTableStore(const std::string& path, TableType type, const std::vector<FieldDef>& fields,
                      const std::vector<IndexDef>& indexes, const CreateOptions& options);
// Removes the data file and every companion file (memo, indexes).
void deleteTableFiles(const std::string& path, TableType type);

} // namespace trv
