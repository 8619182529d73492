#pragma once
// Delimited text files (CSV and the like): reading them into tables and
// writing datasets out to them. The import and export windows and trvtool use
// these functions, so a file written by one reads back through the other with
// the same values.
//
// Reading honours double quotes: a quoted value may hold the delimiter, line
// breaks and doubled quotes, and the quotes around it are not part of it.
// Lines end with LF, CRLF or CR; a last line without a line end is kept. A
// file that is valid UTF-8 is read as UTF-8, any other as Windows-1252.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

namespace trv {

class CodePage;
class DataSet;
class Field;

namespace delimited {

// One character separates values. Any other delimiter text (empty or longer)
// separates nothing, so that each line is one value.
struct ReadOptions {
    std::string delimiter = ",";
};

class Reader {
public:
    // Throws EngineError (NotFound or General with the system's text) when the
    // file cannot be opened or read.
    Reader(const std::string& path, const ReadOptions& options);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The next line's values, in UTF-8; false at the end of the file.
    bool next(std::vector<std::string>& values);
    // The line the last record started on (1-based), for messages.
    int64_t line() const { return line_; }
    uint64_t position() const { return pos_; }
    uint64_t size() const { return size_; }
    bool windows1252() const { return cp1252_; }

private:
    void append(std::string& value, const char* from, const char* to) const;

    const char* data_ = nullptr;
    uint64_t size_ = 0, pos_ = 0;
    int64_t line_ = 0, nextLine_ = 1;
    int delimiter_ = -1;  // the separating byte, or -1 for none
    bool cp1252_ = false;
    std::shared_ptr<const CodePage> decoder_;
};

// The proposal of the first pass: one text field per column, sized to the
// longest value (in characters), and the number of records.
struct Analysis {
    std::vector<int> sizes;
    int64_t records = 0;
    bool windows1252 = false;
};
Analysis analyse(const std::string& path, const ReadOptions& options, const ProgressFn& progress = {});

// The fields a proposal becomes in a table of the given type: names FLD1,
// FLD2, ... unless given, text of the proposed size; a value longer than the
// format's longest text field makes the field a memo, so nothing is cut.
std::vector<FieldDef> proposedFields(const Analysis& analysis, TableType type, const std::vector<std::string>& names = {});

// Creates the table at `path` with `fields` (a primary key on the first field
// for Paradox) and loads every record of the file into it. Returns the number
// of records loaded. Any failure (a value too long for its field, a line with
// more values than fields, a key violation, an abort) removes the new table and
// throws an error naming the line; an existing table of that name is refused.
int64_t importFile(const std::string& file, const ReadOptions& options, const std::string& path, TableType type,
                   const std::vector<FieldDef>& fields, const ProgressFn& progress = {});

struct WriteOptions {
    char delimiter = ',';
    char wrap = '"';
};

// Whether values of a field type are written as text; the others (logical,
// binary, graphic, OLE, formatted memo) are written empty.
bool writtenAsText(FieldType type);

// Writes each row of the dataset (current order and filter) as one line: the
// given fields in that order, each wrapped, separated by the delimiter, ended by
// CR LF. A wrap character inside a value is doubled. The file is replaced.
// Returns the number of records written; an abort keeps what was written.
int64_t exportDataSet(DataSet& dataSet, const std::vector<const Field*>& fields, const std::string& file,
                      const WriteOptions& options, const ProgressFn& progress = {});

} // namespace delimited
} // namespace trv
