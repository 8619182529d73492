#include "store.h"

#include "dbf/dbf.h"
#include "px/px.h"
#include "txt/txt.h"
#include "error.h"

namespace trv {

void TableStore::readDeletedFlags(uint32_t first, uint32_t n, std::vector<uint8_t>& out) {
    out.resize(n);
    for (uint32_t i = 0; i < n; ++i) out[i] = isDeleted(first + i) ? 1 : 0;
}

void TableStore::appendRecords(std::span<const std::vector<Value>> rows, size_t& appended) {
    appended = 0;
    for (const auto& r : rows) {
        appendRecord(r);
        ++appended;
    }
}

void TableStore::undeleteRecord(uint32_t) {
    throw EngineError("This table type has no deleted records to recall", EngineError::NotSupported);
}

void TableStore::regenerateIndexes(const ProgressFn&) {}

void TableStore::addIndex(const IndexDef& def, const ProgressFn&) {
    throw EngineError("Cannot create index " + def.name + ": this table type has no indexes",
                      EngineError::NotSupported);
}

void TableStore::deleteIndex(const std::string& name) {
    throw EngineError("Index does not exist: " + name, EngineError::NotFound);
}

void TableStore::readRawRecords(uint32_t, uint32_t, std::vector<uint8_t>&) {
    throw EngineError("Block reads are not available for this table type", EngineError::NotSupported);
}

Value TableStore::valueFromRaw(const uint8_t*, int) {
    throw EngineError("Block reads are not available for this table type", EngineError::NotSupported);
}

namespace {

TableType resolve(const std::string& path, TableType type) {
    if (type != TableType::Default) return type;
    TableType t = tableTypeFromName(path);
    // A name without a known extension is a Paradox table by the engine's convention.
    return t == TableType::Default ? TableType::Paradox : t;
}

[[noreturn]] void unsupported(const std::string& path) {
    throw EngineError("Table type not supported yet: " + path, EngineError::NotSupported);
}

} // namespace

std::unique_ptr<TableStore> openTableStore(const std::string& path, TableType type, const OpenOptions& options) {
    switch (resolve(path, type)) {
    case TableType::DBase:
    case TableType::FoxPro:
        return dbf::open(path, options);
    case TableType::Paradox:
        return px::open(path, options);
    case TableType::ASCII:
        return txt::open(path, options);
    default:
        unsupported(path);
    }
}

void createTableStore(const std::string& path, TableType type, const std::vector<FieldDef>& fields,
                      const std::vector<IndexDef>& indexes, const CreateOptions& options) {
    TableType t = resolve(path, type);
    switch (t) {
    case TableType::DBase:
    case TableType::FoxPro:
        dbf::create(path, t, fields, options);
        if (!indexes.empty()) {
            auto store = dbf::open(path, OpenOptions{true, false});
            for (const auto& ix : indexes) store->addIndex(ix, {});
        }
        return;
    case TableType::Paradox:
        px::create(path, fields, indexes, options);
        return;
    case TableType::ASCII:
        if (!indexes.empty())
            throw EngineError("Text tables have no indexes", EngineError::NotSupported);
        txt::create(path, fields, options);
        return;
    default:
        unsupported(path);
    }
}

void deleteTableFiles(const std::string& path, TableType type) {
    switch (resolve(path, type)) {
    case TableType::DBase:
    case TableType::FoxPro:
        dbf::deleteFiles(path);
        return;
    case TableType::Paradox:
        px::deleteFiles(path);
        return;
    case TableType::ASCII:
        txt::deleteFiles(path);
        return;
    default:
        unsupported(path);
    }
}

namespace {

// Every call goes to the store; the owner only has to outlive it.
class KeepAliveStore final : public TableStore {
public:
    KeepAliveStore(std::shared_ptr<void> owner, std::unique_ptr<TableStore> s) : owner_(std::move(owner)), s_(std::move(s)) {}
    ~KeepAliveStore() override { s_.reset(); }  // the store goes before its owner
    TableType type() const override { return s_->type(); }
    const std::string& path() const override { return s_->path(); }
    const std::vector<FieldDef>& fields() const override { return s_->fields(); }
    std::vector<IndexDef> indexes() const override { return s_->indexes(); }
    bool readOnly() const override { return s_->readOnly(); }
    std::string codePage() const override { return s_->codePage(); }
    std::vector<std::string> warnings() const override { return s_->warnings(); }
    uint32_t recordCount(bool refresh) override { return s_->recordCount(refresh); }
    bool hasSoftDelete() const override { return s_->hasSoftDelete(); }
    bool isDeleted(uint32_t r) override { return s_->isDeleted(r); }
    void readDeletedFlags(uint32_t first, uint32_t n, std::vector<uint8_t>& out) override { s_->readDeletedFlags(first, n, out); }
    Value readValue(uint32_t r, int f) override { return s_->readValue(r, f); }
    void readRecord(uint32_t r, std::vector<Value>& out) override { s_->readRecord(r, out); }
    uint32_t appendRecord(const std::vector<Value>& v) override { return s_->appendRecord(v); }
    void appendRecords(std::span<const std::vector<Value>> rows, size_t& appended) override { s_->appendRecords(rows, appended); }
    void updateRecord(uint32_t r, const std::vector<Value>& v) override { s_->updateRecord(r, v); }
    bool deleteRecord(uint32_t r) override { return s_->deleteRecord(r); }
    void undeleteRecord(uint32_t r) override { s_->undeleteRecord(r); }
    void zap(const ProgressFn& p) override { s_->zap(p); }
    void pack(const ProgressFn& p) override { s_->pack(p); }
    void regenerateIndexes(const ProgressFn& p) override { s_->regenerateIndexes(p); }
    void addIndex(const IndexDef& d, const ProgressFn& p) override { s_->addIndex(d, p); }
    void deleteIndex(const std::string& name) override { s_->deleteIndex(name); }
    bool indexOrder(const std::string& name, std::vector<uint32_t>& recnos) override { return s_->indexOrder(name, recnos); }
    void restructure(const RestructureSpec& r, const ProgressFn& p) override { s_->restructure(r, p); }
    uint32_t rawRecordSize() const override { return s_->rawRecordSize(); }
    void readRawRecords(uint32_t first, uint32_t n, std::vector<uint8_t>& out) override { s_->readRawRecords(first, n, out); }
    Value valueFromRaw(const uint8_t* record, int field) override { return s_->valueFromRaw(record, field); }
    bool rawDeleted(const uint8_t* record) const override { return s_->rawDeleted(record); }
    int numberFromRaw(const uint8_t* record, int field, double& out) override { return s_->numberFromRaw(record, field, out); }

private:
    std::shared_ptr<void> owner_;
    std::unique_ptr<TableStore> s_;
};

} // namespace

std::unique_ptr<TableStore> keepingAlive(std::shared_ptr<void> owner, std::unique_ptr<TableStore> store) {
    return std::make_unique<KeepAliveStore>(std::move(owner), std::move(store));
}

} // namespace trv
