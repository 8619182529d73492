#pragma once
// The .DBF header: version byte, counts, field descriptors and where each
// field lives inside a record, for the dBase II, dBase III/IV/5, dBase 7 and
// Visual FoxPro layouts.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/store.h"

namespace trv::dbf {

enum class Layout { DBase2, DBase3, DBase7, VisualFoxPro };
enum class MemoFormat { None, DbtIII, DbtIV, Fpt };

// How the bytes of one field become a Value and back.
enum class Codec : uint8_t {
    Text,          // C, V: text in the table's code page
    Binary,        // C with the VFP binary flag, Q: raw bytes
    Numeric,       // N, F: ASCII digits
    Logical,       // L
    Date,          // D: YYYYMMDD
    MemoRef,       // M, G, P, W, dBase B: pointer into the memo file
    FoxInt,        // VFP I: little-endian int32
    Db7Int,        // dBase 7 I and +: big-endian int32, sign bit flipped
    FoxDouble,     // VFP B: little-endian IEEE double
    Db7Double,     // dBase 7 O: big-endian double, made byte-sortable
    FoxDateTime,   // T: int32 Julian day + int32 milliseconds, little-endian
    Db7Timestamp,  // dBase 7 @: big-endian double, milliseconds since 0001-01-01 (day 1)
    Currency,      // Y: int64 little-endian, 4 implied decimals
    NullFlags,     // VFP _NullFlags system field
    Raw,           // a type the engine does not know: bytes as stored
};

// VFP field flag bits (descriptor byte 18).
constexpr uint8_t kFieldSystem = 0x01;
constexpr uint8_t kFieldNullable = 0x02;
constexpr uint8_t kFieldBinary = 0x04;
constexpr uint8_t kFieldAutoInc = 0x08;

struct FieldInfo {
    std::string name;     // UTF-8
    std::string rawName;  // as stored
    char type = 'C';
    Codec codec = Codec::Text;
    FieldType engineType = FieldType::String;
    uint32_t offset = 0;  // from the start of the record (the deleted flag is byte 0)
    uint32_t length = 0;
    uint8_t decimals = 0;
    uint8_t flags = 0;    // VFP field flags
    bool varLength = false;
    bool system = false;
    bool autoInc = false;
    int nullBit = -1;     // bit in _NullFlags telling the value is null
    int varBit = -1;      // bit in _NullFlags telling the length sits in the last byte
    uint32_t descriptorPos = 0;  // where its descriptor starts in the header
    uint32_t autoIncNext = 0;
    uint8_t autoIncStep = 1;
};

struct Header {
    uint8_t version = 0x03;
    Layout layout = Layout::DBase3;
    uint32_t recordCount = 0;
    uint32_t headerLength = 0;
    uint32_t recordLength = 0;
    uint8_t tableFlags = 0;      // byte 28
    uint8_t languageDriver = 0;  // byte 29
    std::string languageDriverName;  // dBase 7
    int year = 0, month = 0, day = 0;
    std::vector<FieldInfo> fields;   // in record order, system fields included
    int nullFlagsField = -1;
    bool hasMemoFields = false;
    MemoFormat memoFormat = MemoFormat::None;
    bool foxPro = false;  // FoxPro family: .FPT memos
    bool writable = true; // false for layouts and types the engine only reads

    const FieldInfo* nullFlags() const { return nullFlagsField < 0 ? nullptr : &fields[size_t(nullFlagsField)]; }
};

// Parses the header from the first bytes of a file (at least the whole header
// when the file has it). Throws EngineError::Damaged, naming `displayName`,
// when the header cannot be trusted. Field names stay raw until decodeNames.
Header parseHeader(const std::vector<uint8_t>& bytes, uint64_t fileSize, const std::string& displayName,
                   std::vector<std::string>& warnings);

// Sets codec, engine type and the varlength/autoincrement marks from the
// type letter and flags; false for a letter the engine does not know.
bool classifyField(FieldInfo& f, Layout layout);

// Byte offsets of header fields the writers update in place.
constexpr uint32_t kDateOffset = 1;    // YY MM DD
constexpr uint32_t kCountOffset = 4;   // uint32 LE
uint32_t autoIncOffset(const Header& h, const FieldInfo& f);  // within the header; 0 when none

// Lays out fields for a new table: offsets, record length, null bits,
// the _NullFlags field and the header length.
void layoutNewTable(Header& h);
std::vector<uint8_t> buildHeader(const Header& h);

// Language driver (byte 29) and dBase 7 driver names <-> code pages.
std::string codePageOfLanguageDriver(uint8_t id);       // "" when unknown; 0 gives ""
std::string codePageOfDriverName(const std::string& name);
uint8_t languageDriverOfCodePage(const std::string& canonicalCodePage);  // 0 when none
std::string driverNameOfCodePage(const std::string& canonicalCodePage);

const char* versionName(uint8_t version);

} // namespace trv::dbf
