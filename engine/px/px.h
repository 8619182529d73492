#pragma once
// Paradox tables (.DB with .MB blobs), versions 3.0 to 7.
#include <memory>
#include <string>
#include <vector>

#include "engine/store.h"

namespace trv::px {

// Opens a .DB file set. A damaged file opens with what is sound (warnings()
// says what was skipped) and read-only, or throws EngineError::Damaged with a
// clear message; it is never written to implicitly.
std::unique_ptr<TableStore> open(const std::string& path, const OpenOptions& options);

// Creates a new, empty table whose first keyFields fields form the primary
// key (0 for an unkeyed table), with its .MB file when a field needs one.
void create(const std::string& path, const std::vector<FieldDef>& fields, int keyFields, const CreateOptions& options);
// The same with the key given as a primary IndexDef over the leading fields.
void create(const std::string& path, const std::vector<FieldDef>& fields, const std::vector<IndexDef>& indexes,
            const CreateOptions& options);

// Removes the .DB and its companions (.MB, .PX, .VAL, secondary indexes).
void deleteFiles(const std::string& path);

} // namespace trv::px
