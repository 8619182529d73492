#pragma once
// Rewriting a dBase/FoxPro table with other fields (fields added, dropped,
// converted). The store hands over what it has open; the new data, memo and
// index files are written beside the old ones and renamed into place under the
// pack journal, so a crash leaves the old table or the new one.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/store.h"
#include "fileio.h"
#include "header.h"
#include "memo.h"

namespace trv {
class CodePage;
}

namespace trv::dbf {

struct RestructureInput {
    const std::string& path;
    const Header& header;
    const std::vector<size_t>& fieldIndex;  // public field -> Header::fields index
    const std::vector<FieldDef>& defs;
    std::shared_ptr<const CodePage> cp;
    File& file;       // the table, held exclusively
    MemoFile* memo;   // null when the table has no memo file
    uint32_t count;   // records, read under the write lock
    std::function<void(const std::string&)> warn;
};

struct RestructureResult {
    File file;                       // the new table, now at the table's path, locked
    std::unique_ptr<MemoFile> memo;  // null when the new table has no memo fields
};

// Every record is kept, deleted ones with their flag. Production index tags
// whose key or condition names a dropped field go; the others are rebuilt.
RestructureResult restructureTable(const RestructureInput& in, const RestructureSpec& wanted, const ProgressFn& progress);

// The fields a table shows (system fields left out), and where each lies in
// the header's field list.
std::vector<FieldDef> publicFields(const Header& h, std::vector<size_t>& fieldIndex);

// The descriptor a new field gets in a table of the existing header's family
// (the same rules as creating a table). Throws naming what the family cannot hold.
FieldInfo planFieldFor(const FieldDef& d, const Header& existing);

} // namespace trv::dbf
