#pragma once
// A table of a database opened as a dataset: the file store below, the row map
// of the current order, filter and master range above it.
#include <memory>
#include <string>
#include <vector>

#include "dataset.h"

namespace trv {

class KeyExpr;
class Session;

class Table : public DataSet, private DataSetListener {
public:
    explicit Table(Session& session);
    Table();
    ~Table() override;

    // Set while closed.
    void setDatabaseName(std::string name) { database_ = std::move(name); }
    const std::string& databaseName() const { return database_; }
    void setTableName(std::string name) { table_ = std::move(name); }
    const std::string& tableName() const { return table_; }
    void setTableType(TableType t) { type_ = t; }
    TableType tableType() const { return type_; }
    void setExclusive(bool e) { exclusive_ = e; }
    bool exclusive() const { return exclusive_; }
    void setReadOnly(bool r) { readOnly_ = r; }
    bool readOnly() const { return readOnly_; }

    // The order: an index of the table by name; empty = natural order. Changing
    // it on an open table reorders at once.
    void setIndexName(const std::string& name);
    const std::string& indexName() const { return index_; }

    // Master/detail: only records whose key fields (the current index's fields,
    // else fields named like the master fields) equal the master record's
    // masterFields values ("CustNo" or "Last;First") are shown.
    void setMasterSource(DataSet* master);
    DataSet* masterSource() const { return master_; }
    void setMasterFields(const std::string& fields);
    const std::string& masterFields() const { return masterFields_; }

    // Soft-deleted records (dBase). Returns 0 on success, non-zero when the table
    // type has no soft delete (the message is then in lastError()).
    int setShowDeleted(bool show);
    bool showDeleted() const { return showDeleted_; }
    bool currentDeleted();   // the current record carries the deleted flag
    void undeleteCurrent();

    // Definitions: filled when the table opens; set them before createTable.
    std::vector<FieldDef>& fieldDefs() { return fieldDefs_; }
    std::vector<IndexDef>& indexDefs() { return indexDefs_; }
    void updateDefs();  // reads the definitions without opening the dataset
    std::vector<std::string> indexNames();
    CreateOptions& createOptions() { return createOptions_; }

    void createTable();
    void emptyTable();
    void deleteTable();
    void pack();
    void regenerateIndexes();
    void addIndex(const IndexDef& def);
    void deleteIndex(const std::string& name);

    std::string filePath() const;
    TableStore* store() { return store_.get(); }
    std::vector<std::string> warnings() const;
    const std::string& lastError() const { return lastError_; }
    bool canModify() const override;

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
    enum class Mode { Identity, SkipDeleted, Mapped };
    struct KeyPart { int field; bool caseInsensitive; bool descending; };

    void dataSetEvent(DataSet& ds, DataEvent e) override;
    std::unique_ptr<TableStore> openStore(bool exclusive, bool readOnly) const;
    void extend(int64_t row);
    // checkRange/checkFor false: the master range or the FOR condition is
    // known to hold or is applied elsewhere.
    bool inView(uint32_t recno, const std::vector<Value>* values, bool checkRange = true, bool checkFor = true);
    void readMasterRange();
    void findRangeWindow();
    void ensureKeys();
    void removeBase(size_t at);
    int64_t mappedCount() const { return int64_t(hi_ - lo_); }
    std::vector<Value> keyOf(uint32_t recno, const std::vector<Value>* values);
    int compareKeys(const std::vector<Value>& a, uint32_t ra, const std::vector<Value>& b, uint32_t rb) const;
    bool sameKey(const std::vector<Value>& a, const std::vector<Value>& b) const;
    int64_t placeInView(uint32_t recno, const std::vector<Value>& values);
    void removeRow(int64_t row);
    template <class F> void withStoreClosed(F&& f, bool needExclusive);

    Session* session_;
    std::string database_, table_, index_, masterFields_;
    TableType type_ = TableType::Default;
    bool exclusive_ = false, readOnly_ = false, showDeleted_ = false;
    DataSet* master_ = nullptr;
    std::vector<FieldDef> fieldDefs_;
    std::vector<IndexDef> indexDefs_;
    CreateOptions createOptions_;
    std::string lastError_;

    std::unique_ptr<TableStore> store_;
    Mode mode_ = Mode::Identity;
    uint32_t count_ = 0;                 // record slots when the view was built
    uint32_t scanned_ = 0;               // SkipDeleted: records examined so far
    std::vector<uint32_t> rows_;         // SkipDeleted and Mapped: record numbers
    std::vector<std::vector<Value>> keys_;  // Mapped with an order: key of each row
    bool keysReady_ = true;              // false: keys_ not built yet (order read from the index file)
    // Mapped: the rows on show are rows_[lo_, hi_). A master range on the
    // order's leading key fields is such a window of the whole order, found
    // by binary search, so the order is built once for every master record.
    size_t lo_ = 0, hi_ = 0;
    bool rangeByKey_ = false;
    std::vector<KeyPart> keyParts_;      // field -1: the key expression
    std::shared_ptr<const KeyExpr> keyExpr_, forExpr_;  // expression index: key and FOR condition
    bool uniqueKeys_ = false;            // only the first record of each key is in the order
    std::vector<std::pair<int, Value>> range_;  // master range: field = value
    bool rangeCaseInsensitive_ = false;
};

} // namespace trv
