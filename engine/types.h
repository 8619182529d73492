#pragma once
#include <string>
#include <string_view>

namespace trv {

// The engine's field data types. The numeric codes are stored in view files
// and compared by the windows, so the order never changes.
enum class FieldType : int {
    Unknown = 0,
    String = 1,
    SmallInt = 2,
    Integer = 3,
    Word = 4,
    Boolean = 5,
    Float = 6,
    Currency = 7,
    BCD = 8,
    Date = 9,
    Time = 10,
    DateTime = 11,
    Bytes = 12,
    VarBytes = 13,
    AutoInc = 14,
    Blob = 15,
    Memo = 16,
    Graphic = 17,
    FmtMemo = 18,
    ParadoxOle = 19,
    DBaseOle = 20,
    TypedBinary = 21,
};
constexpr int FieldTypeCount = 22;

// Short engine names ("String", "SmallInt", ...), used by trvtool describe.
const char* engineTypeName(FieldType t);

bool isNumericType(FieldType t);   // SmallInt..BCD, AutoInc
bool isBlobType(FieldType t);      // Blob, Memo, Graphic, FmtMemo, the OLE kinds, TypedBinary
bool isTextBlobType(FieldType t);  // Memo, FmtMemo

// The engine's table types, in its numbering (default 0, Paradox 1, dBase 2, ASCII 3).
enum class TableType : int { Default = 0, Paradox = 1, DBase = 2, ASCII = 3, FoxPro = 4 };

// Table type from a file name's extension; Default when the extension names none.
TableType tableTypeFromName(std::string_view fileName);

} // namespace trv
