#pragma once
// ASCII text tables: NAME.TXT with an optional NAME.SCH schema beside it.
//
// The schema is an INI file with one section named after the table:
//   [CUSTOMER]
//   FILETYPE = VARYING            (delimited) or FIXED (columns)
//   DELIMITER = "                 wraps text values (VARYING)
//   SEPARATOR = ,                 between values (VARYING)
//   CHARSET = ANSI                code page of the text (ANSI, OEM/ASCII, or a code page name)
//   Field1 = CustNo,NUMBER,10,0,0  name, type, width, decimals, offset
// A .TXT without a schema reads as comma-separated text with string fields
// FLD1, FLD2, ... as wide as their longest value.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store.h"

namespace trv::txt {

struct Schema {
    bool fixed = false;
    char delimiter = '"';
    char separator = ',';
    std::string charset;           // as written in the schema; empty = guess (UTF-8 or CP1252)
    std::vector<FieldDef> fields;  // nativeType unused; size = width
    std::vector<int> offsets;      // FIXED: column of each field (0-based)
    std::vector<std::string> typeNames;  // the schema's own type word per field
};

// Reads NAME.SCH for the table at `txtPath`; false when there is none.
// Throws EngineError::Damaged naming the line that cannot be understood.
bool readSchema(const std::string& txtPath, Schema& out);
void writeSchema(const std::string& txtPath, const Schema& schema);

// One delimited line split into raw values (delimiters removed, doubled
// delimiters inside a value made single).
std::vector<std::string> splitVarying(std::string_view line, char delimiter, char separator);

std::unique_ptr<TableStore> open(const std::string& path, const OpenOptions& options);
// Writes an empty .TXT and its .SCH (VARYING, " and ,). Text tables hold no blobs.
void create(const std::string& path, const std::vector<FieldDef>& fields, const CreateOptions& options);
void deleteFiles(const std::string& path);

} // namespace trv::txt
