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

} // namespace trv
