#pragma once
// The bytes of a Paradox table: the .DB header, field descriptors and the
// encoding of each field type in a record. No I/O here.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/codepage.h"
#include "engine/types.h"
#include "engine/value.h"

namespace trv::px {

// Field type codes as the header stores them.
enum : uint8_t {
    kAlpha = 0x01, kDate = 0x02, kShort = 0x03, kLong = 0x04, kMoney = 0x05, kNumber = 0x06,
    kLogical = 0x09, kMemo = 0x0C, kBlob = 0x0D, kFmtMemo = 0x0E, kOle = 0x0F, kGraphic = 0x10,
    kTime = 0x14, kTimestamp = 0x15, kAutoInc = 0x16, kBcd = 0x17, kBytes = 0x18,
};

constexpr uint8_t kFileIndexed = 0;    // keyed table (has a .PX)
constexpr uint8_t kFileUnindexed = 2;
constexpr size_t kBlockHeader = 6;     // next, prev, offset of the last record
constexpr uint32_t kMaxBlocks = 0xFFFF;
constexpr int kBlobTail = 10;          // MB offset, length, modification number after the leader

// Header offsets used by readers and writers.
constexpr size_t kOffRecordCount = 0x06;
constexpr size_t kOffUsedBlocks = 0x0A;
constexpr size_t kOffFileBlocks = 0x0C;
constexpr size_t kOffFirstBlock = 0x0E;
constexpr size_t kOffLastBlock = 0x10;
constexpr size_t kOffChangeCount = 0x2D;  // two bytes, bumped by every write
constexpr size_t kOffMaxBlocks = 0x3A;
constexpr size_t kOffAutoInc = 0x49;
constexpr size_t kStampBytes = 0x30;      // the part of the header a reader re-checks

struct PxField {
    std::string rawName;  // in the table's code page
    std::string name;     // UTF-8
    uint8_t type = 0;
    uint16_t size = 0;    // bytes in the record
    uint32_t offset = 0;  // within the record
    int decimals = 0;     // BCD only
    FieldType engineType = FieldType::Unknown;
    char letter = 0;

    bool isBlob() const { return type == kMemo || type == kBlob || type == kFmtMemo || type == kOle || type == kGraphic; }
    uint32_t leader() const { return isBlob() ? size - kBlobTail : 0; }
};

struct Header {
    uint16_t recordSize = 0;
    uint16_t headerSize = 0;
    uint8_t fileType = kFileUnindexed;
    uint8_t blockKb = 2;
    uint32_t recordCount = 0;
    uint16_t usedBlocks = 0, fileBlocks = 0, firstBlock = 0, lastBlock = 0;
    uint16_t keyFields = 0;
    uint8_t sortOrder = 0;
    uint8_t versionId = 0;      // 3 = 3.0, 4 = 3.5, 5..9 = 4.x, 10..11 = 5.x, 12 = 7
    uint16_t changeCount = 0;
    int32_t autoInc = 0;
    uint16_t codePage = 0;      // DOS/Windows code page number; 0 before 4.0
    std::string sortOrderName;  // "ascii", "intl", "ANSII850", ...
    std::string tableName;
    std::vector<PxField> fields;

    uint32_t blockSize() const { return uint32_t(blockKb) * 1024; }
    uint32_t recordsPerBlock() const { return (blockSize() - kBlockHeader) / recordSize; }
    uint64_t blockOffset(uint16_t number) const { return headerSize + uint64_t(number - 1) * blockSize(); }
    bool hasDataExtension() const { return versionId >= 5; }
    const char* versionName() const;
};

// Parses the header bytes (the first headerSize bytes of the file, or as many
// as the file holds). Throws EngineError::Damaged / NotSupported with a message
// naming the file.
Header parseHeader(const std::vector<uint8_t>& b, uint64_t fileSize, const std::string& name);
// The small part of the header that changes with writes, as a comparable value.
struct Stamp {
    uint32_t recordCount = 0;
    uint16_t fileBlocks = 0, firstBlock = 0, changeCount = 0;
    bool operator==(const Stamp&) const = default;
};
Stamp parseStamp(const uint8_t* b);

// A complete header for a new table (fields planned, names in the code page).
std::vector<uint8_t> buildHeader(const Header& h);

// Field type letter, engine type and fixed size for a type code; false when unknown.
bool describeType(uint8_t type, char& letter, FieldType& engineType, int& fixedSize);

// Code page name for the header's code page number, and back (0 when none).
std::string codePageName(uint16_t number);
uint16_t codePageNumber(const std::string& canonicalName);
// The sort order a new table of that code page gets.
void sortOrderFor(uint16_t codePage, uint8_t& id, std::string& name);

// Julian day number of Paradox day 1 (1 January of year 1) minus one.
constexpr int32_t kDayZeroJdn = 1721425;
constexpr double kMsPerDay = 86400000.0;

bool isBlank(const uint8_t* p, size_t n);

struct DecodeContext {
    const CodePage* codePage = nullptr;
    // Reads a blob held in the .MB file; returns false with a reason.
    std::function<bool(const PxField&, uint32_t offset, uint32_t length, std::string& out, std::string& why)> readBlob;
    std::function<void(const std::string&)> warn;
    int64_t recno = -1;
};

Value decodeField(const uint8_t* record, const PxField& f, const DecodeContext& ctx);

// Encodes a value into the record. Blob contents are returned in `blob`
// (with `isBlobData` set) for the caller to place; the leader is filled here.
// Throws EngineError::InvalidValue naming the field when the value does not fit.
struct EncodedBlob {
    bool present = false;
    std::string data;
};
void encodeField(uint8_t* record, const PxField& f, const Value& v, const CodePage& cp, EncodedBlob& blob);
// Writes the MB pointer of a blob field.
void setBlobPointer(uint8_t* record, const PxField& f, uint32_t offset, uint32_t length, uint16_t mod);
void getBlobPointer(const uint8_t* record, const PxField& f, uint32_t& offset, uint32_t& length, uint16_t& mod);

// Big-endian sign-flipped integers, as Paradox stores S, I, +, D and T.
int32_t getLong(const uint8_t* p);
void putLong(uint8_t* p, int32_t v);

} // namespace trv::px
