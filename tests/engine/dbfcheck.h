#pragma once
// Compares what the engine reads from a .DBF with what an independent reader
// (Perl's XBase module, through tests/tools/dbf_dump.pl) reads from the same
// bytes. Used for the real files in testdata and for tables the engine writes.
#include <string>
#include <vector>

namespace trvtest {

struct DumpField {
    std::string name;
    char type = 0;
    int length = 0;
    int decimals = 0;
};

struct DumpRecord {
    bool deleted = false;
    std::vector<std::string> values;  // raw bytes as the reader gave them
    std::vector<bool> nulls;
};

struct Dump {
    bool ok = false;
    std::string error;  // what the reader said when it failed
    int version = 0;
    long count = 0;
    std::vector<DumpField> fields;
    std::vector<DumpRecord> records;
};

// Runs the independent reader on a table file.
Dump perlDump(const std::string& path);

// Differences between the engine's reading of `path` and `dump`, one line
// each (field, record, both values); empty when they agree. `records` limits
// the comparison to the first n records (-1: all, and the counts must agree).
std::vector<std::string> compareWithEngine(const std::string& path, const Dump& dump, long records = -1);

} // namespace trvtest
