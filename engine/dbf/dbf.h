#pragma once
// dBase / FoxPro tables (.DBF with .DBT/.FPT memos).
#include <memory>
#include <string>
#include <vector>

#include "engine/store.h"

namespace trv::dbf {

// Opens a .DBF file set. A damaged file opens with what is sound (warnings()
// says what was skipped) and read-only, or throws EngineError::Damaged with a
// clear message; it is never written to implicitly.
std::unique_ptr<TableStore> open(const std::string& path, const OpenOptions& options);

// Creates a new, empty table (and its memo file when a field needs one).
// type FoxPro writes a FoxPro table (0x30 when options.dbfVersion says so);
// DBase/Default write dBase IV unless options.dbfVersion names another version.
void create(const std::string& path, TableType type, const std::vector<FieldDef>& fields,
            const CreateOptions& options);

// Removes the .DBF and its companions (.DBT/.FPT, .MDX/.CDX).
void deleteFiles(const std::string& path);

} // namespace trv::dbf
