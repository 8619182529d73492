#include "types.h"

#include <algorithm>
#include <cctype>

namespace trv {

const char* engineTypeName(FieldType t) {
    static const char* const names[FieldTypeCount] = {
        "Unknown", "String",  "SmallInt", "Integer",  "Word",   "Boolean",    "Float",     "Currency",
        "BCD",     "Date",    "Time",     "DateTime", "Bytes",  "VarBytes",   "AutoInc",   "Blob",
        "Memo",    "Graphic", "FmtMemo",  "ParadoxOle", "DBaseOle", "TypedBinary"};
    int i = static_cast<int>(t);
    return (i >= 0 && i < FieldTypeCount) ? names[i] : "Unknown";
}

bool isNumericType(FieldType t) {
    switch (t) {
    case FieldType::SmallInt: case FieldType::Integer: case FieldType::Word: case FieldType::Float:
    case FieldType::Currency: case FieldType::BCD: case FieldType::AutoInc:
        return true;
    default:
        return false;
    }
}

bool isBlobType(FieldType t) {
    switch (t) {
    case FieldType::Blob: case FieldType::Memo: case FieldType::Graphic: case FieldType::FmtMemo:
    case FieldType::ParadoxOle: case FieldType::DBaseOle: case FieldType::TypedBinary:
        return true;
    default:
        return false;
    }
}

bool isTextBlobType(FieldType t) { return t == FieldType::Memo || t == FieldType::FmtMemo; }

TableType tableTypeFromName(std::string_view fileName) {
    auto slash = fileName.find_last_of('/');
    auto base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    auto dot = base.find_last_of('.');
    if (dot == std::string_view::npos) return TableType::Default;
    std::string ext(base.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::toupper(c); });
    if (ext == "DBF") return TableType::DBase;
    if (ext == "DBC") return TableType::FoxPro;  // a database container is a VFP table
    if (ext == "DB") return TableType::Paradox;
    if (ext == "TXT") return TableType::ASCII;
    return TableType::Default;
}

} // namespace trv
