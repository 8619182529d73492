#pragma once
// Field values inside a record: bytes -> Value on read, Value -> bytes on
// write. Encoding validates first and never touches a file; memo contents
// come back as pending writes for the store to place.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/codepage.h"
#include "engine/value.h"
#include "header.h"

namespace trv::dbf {

class MemoFile;

struct DecodeContext {
    const Header* header = nullptr;
    const CodePage* codePage = nullptr;
    MemoFile* memo = nullptr;  // null when the memo file is missing
    int64_t recno = -1;  // for messages; -1 when not known
    std::function<void(const std::string&)> warn;
};

Value decodeField(const uint8_t* record, const FieldInfo& f, DecodeContext& ctx);

struct PendingMemo {
    size_t field = 0;  // index into Header::fields
    std::string data;  // bytes as they go into the memo file
    uint32_t fptType = 1;
};

struct EncodeContext {
    const Header* header = nullptr;
    const CodePage* codePage = nullptr;
    const MemoFile* memo = nullptr;
};

// Writes `v` into the field's bytes of `record` (and its null/length flags).
// Throws EngineError::InvalidValue naming the field when the value does not
// fit. Memo data is added to `memos`; the pointer is left for setMemoPointer.
void encodeField(uint8_t* record, size_t fieldIndex, const Value& v, const EncodeContext& ctx,
                 std::vector<PendingMemo>& memos);
void setMemoPointer(uint8_t* record, const FieldInfo& f, uint32_t block);
// The memo block a record's field points at; 0 when none or unreadable.
uint32_t memoPointer(const uint8_t* record, const FieldInfo& f);

// A new record: every field blank (dBase) or empty (binary fields).
void blankRecord(const Header& h, uint8_t* record);

// The autoincrement value stored in a field (dBase 7 + / VFP I).
void putInteger(uint8_t* record, const FieldInfo& f, int32_t value);

// Normalises the stored digits of an N/F field: trims blanks, drops a
// leading '+', adds the 0 before a bare decimal point. Returns 0 blank,
// 1 a number, -1 not a number.
int normalizeNumber(std::string_view s, std::string& out);

} // namespace trv::dbf
