#pragma once
// Reads Paradox tables with pxlib, an independent reader, and compares what
// it sees with the engine. pxlib cannot open .MB files on 64-bit systems, so
// blob fields are left to other checks; it also reports some blank numbers
// and dates as the lowest value of their type, which counts as blank here.
#include <string>
#include <vector>

#include "engine/store.h"

namespace trvtest {

struct PxlibValue {
    bool null = true;
    long l = 0;
    double d = 0;
    std::string s;
};

struct PxlibField {
    std::string name;
    int type = 0;
    int length = 0;
    int decimals = 0;
};

struct PxlibTable {
    bool ok = false;
    std::string error;
    std::vector<PxlibField> fields;
    std::vector<std::vector<PxlibValue>> rows;
};

PxlibTable pxlibRead(const std::string& path);

// Differences between the engine's reading of the store and pxlib's, one line
// each; empty when they agree. Blob fields are skipped.
std::vector<std::string> compareWithPxlib(trv::TableStore& store, const PxlibTable& px);

// Has pxlib read the primary index file and accept it for the table (its
// block counts must cover every record); then reads every record through the
// index and returns the raw bytes of each record's first `keyBytes` bytes,
// in the order the index gives. ok is false with the reason when pxlib refuses.
struct PxlibIndexRead {
    bool ok = false;
    std::string error;
    std::vector<std::string> keys;
};
PxlibIndexRead pxlibReadThroughIndex(const std::string& dbPath, const std::string& pxPath, size_t keyBytes);

} // namespace trvtest
