#include "format.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/error.h"

namespace trv::px {

namespace {

uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void wr16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void wr32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

[[noreturn]] void damaged(const std::string& name, const std::string& what) {
    throw EngineError(name + " is not a sound Paradox table: " + what, EngineError::Damaged);
}

// Numbers keep their order as unsigned bytes: positive values have the sign
// bit set, negative ones have every bit inverted.
uint64_t getFlipped64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

double getDouble(const uint8_t* p) {
    uint64_t v = getFlipped64(p);
    v = (v & 0x8000000000000000ull) ? v & 0x7FFFFFFFFFFFFFFFull : ~v;
    return std::bit_cast<double>(v);
}

void putDouble(uint8_t* p, double d) {
    uint64_t v = std::bit_cast<uint64_t>(d);
    v = (v & 0x8000000000000000ull) ? ~v : v | 0x8000000000000000ull;
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}

int16_t getShort(const uint8_t* p) { return int16_t(uint16_t((p[0] << 8 | p[1]) ^ 0x8000)); }
void putShort(uint8_t* p, int16_t v) {
    uint16_t u = uint16_t(v) ^ 0x8000;
    p[0] = uint8_t(u >> 8);
    p[1] = uint8_t(u);
}

std::string fieldLabel(const PxField& f, int64_t recno) {
    std::string s = recno >= 0 ? "record " + std::to_string(recno + 1) + ", " : std::string();
    return s + "field " + f.name;
}

[[noreturn]] void invalid(const PxField& f, const std::string& what) {
    throw EngineError("Field " + f.name + ": " + what, EngineError::InvalidValue);
}

// BCD: a sign/scale byte, then 32 digits as nibbles (complemented when negative).
Value decodeBcd(const uint8_t* p, const PxField& f, const DecodeContext& ctx) {
    const bool positive = p[0] & 0x80;
    const int scale = std::min(p[0] & 0x3F, 32);
    std::string digits;
    for (int i = 0; i < 32; ++i) {
        int nib = (p[1 + i / 2] >> (i % 2 ? 0 : 4)) & 0x0F;
        if (!positive) nib = 0x0F - nib;
        if (nib > 9) {
            if (ctx.warn) ctx.warn(fieldLabel(f, ctx.recno) + ": the BCD number holds a digit that is not one; read as blank");
            return Value::null();
        }
        digits += char('0' + nib);
    }
    std::string whole = digits.substr(0, size_t(32 - scale)), frac = digits.substr(size_t(32 - scale));
    size_t nz = whole.find_first_not_of('0');
    whole = nz == std::string::npos ? "0" : whole.substr(nz);
    bool zero = whole == "0" && frac.find_first_not_of('0') == std::string::npos;
    std::string out = (!positive && !zero ? "-" : "") + whole;
    if (!frac.empty()) out += "." + frac;
    return Value::decimal(out);
}

void encodeBcd(uint8_t* p, const PxField& f, const Value& v) {
    std::string text = v.kind() == Value::Kind::Decimal || v.kind() == Value::Kind::String ? v.toText() : std::string();
    if (text.empty()) {
        if (v.kind() == Value::Kind::Int) text = std::to_string(v.toInt());
        else {
            double d = v.toFloat();
            if (!std::isfinite(d)) invalid(f, "the number is not finite");
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.*f", f.decimals, d);
            text = buf;
        }
    }
    bool negative = false;
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    std::string whole, frac;
    bool dot = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '.' && !dot) dot = true;
        else if (c >= '0' && c <= '9') (dot ? frac : whole) += c;
        else invalid(f, "'" + text + "' is not a number");
    }
    size_t nz = whole.find_first_not_of('0');
    whole = nz == std::string::npos ? "" : whole.substr(nz);
    const int scale = f.decimals;
    if (int(whole.size()) > 32 - scale) invalid(f, "'" + text + "' has too many digits");
    if (int(frac.size()) > scale) {
        if (frac.find_first_not_of('0', size_t(scale)) != std::string::npos)
            invalid(f, "'" + text + "' has more than " + std::to_string(scale) + " decimals");
        frac.resize(size_t(scale));
    }
    frac.resize(size_t(scale), '0');
    std::string digits = std::string(size_t(32 - scale) - whole.size(), '0') + whole + frac;
    if (digits.find_first_not_of('0') == std::string::npos) negative = false;
    std::memset(p, 0, 17);
    p[0] = uint8_t((negative ? 0x00 : 0x80) | 0x40 | scale);
    for (int k = 0; k < 32; ++k) {
        int nib = digits[size_t(k)] - '0';
        if (negative) nib = 0x0F - nib;
        p[1 + k / 2] |= uint8_t(k % 2 ? nib : nib << 4);
    }
}

} // namespace

int32_t getLong(const uint8_t* p) {
    return int32_t((uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]) ^ 0x80000000u);
}

void putLong(uint8_t* p, int32_t v) {
    uint32_t u = uint32_t(v) ^ 0x80000000u;
    for (int i = 3; i >= 0; --i, u >>= 8) p[i] = uint8_t(u);
}

bool isBlank(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

const char* Header::versionName() const {
    switch (versionId) {
    case 3: return "3.0";
    case 4: return "3.5";
    case 5: case 6: case 7: case 8: case 9: return "4.x";
    case 10: case 11: return "5.x";
    case 12: return "7.x";
    default: return "unknown";
    }
}

bool describeType(uint8_t type, char& letter, FieldType& engineType, int& fixedSize) {
    fixedSize = 0;
    switch (type) {
    case kAlpha: letter = 'A'; engineType = FieldType::String; return true;
    case kDate: letter = 'D'; engineType = FieldType::Date; fixedSize = 4; return true;
    case kShort: letter = 'S'; engineType = FieldType::SmallInt; fixedSize = 2; return true;
    case kLong: letter = 'I'; engineType = FieldType::Integer; fixedSize = 4; return true;
    case kMoney: letter = '$'; engineType = FieldType::Currency; fixedSize = 8; return true;
    case kNumber: letter = 'N'; engineType = FieldType::Float; fixedSize = 8; return true;
    case kLogical: letter = 'L'; engineType = FieldType::Boolean; fixedSize = 1; return true;
    case kMemo: letter = 'M'; engineType = FieldType::Memo; return true;
    case kBlob: letter = 'B'; engineType = FieldType::Blob; return true;
    case kFmtMemo: letter = 'F'; engineType = FieldType::FmtMemo; return true;
    case kOle: letter = 'O'; engineType = FieldType::ParadoxOle; return true;
    case kGraphic: letter = 'G'; engineType = FieldType::Graphic; return true;
    case kTime: letter = 'T'; engineType = FieldType::Time; fixedSize = 4; return true;
    case kTimestamp: letter = '@'; engineType = FieldType::DateTime; fixedSize = 8; return true;
    case kAutoInc: letter = '+'; engineType = FieldType::AutoInc; fixedSize = 4; return true;
    case kBcd: letter = '#'; engineType = FieldType::BCD; fixedSize = 17; return true;
    case kBytes: letter = 'Y'; engineType = FieldType::Bytes; return true;
    default: return false;
    }
}

std::string codePageName(uint16_t number) {
    if (number == 0) return {};
    return CodePage::canonicalName("CP" + std::to_string(number));
}

uint16_t codePageNumber(const std::string& name) {
    std::string n = name;
    if (n.rfind("CP", 0) == 0) n = n.substr(2);
    if (n.empty() || n.size() > 5 || n.find_first_not_of("0123456789") != std::string::npos) return 0;
    return uint16_t(std::stoi(n));
}

void sortOrderFor(uint16_t codePage, uint8_t& id, std::string& name) {
    switch (codePage) {
    case 850: id = 0x54; name = "intl850"; break;
    case 1252: id = 0x11; name = "ANSII850"; break;
    default: id = 0x00; name = "ascii"; break;
    }
}

Stamp parseStamp(const uint8_t* b) {
    Stamp s;
    s.recordCount = rd32(b + kOffRecordCount);
    s.fileBlocks = rd16(b + kOffFileBlocks);
    s.firstBlock = rd16(b + kOffFirstBlock);
    s.changeCount = rd16(b + kOffChangeCount);
    return s;
}

Header parseHeader(const std::vector<uint8_t>& b, uint64_t fileSize, const std::string& name) {
    if (b.size() < 0x58) damaged(name, "the file is too short for a header");
    Header h;
    h.recordSize = rd16(&b[0x00]);
    h.headerSize = rd16(&b[0x02]);
    h.fileType = b[0x04];
    h.blockKb = b[0x05];
    h.recordCount = rd32(&b[kOffRecordCount]);
    h.usedBlocks = rd16(&b[kOffUsedBlocks]);
    h.fileBlocks = rd16(&b[kOffFileBlocks]);
    h.firstBlock = rd16(&b[kOffFirstBlock]);
    h.lastBlock = rd16(&b[kOffLastBlock]);
    const uint16_t numFields = rd16(&b[0x21]);
    h.keyFields = rd16(&b[0x23]);
    const uint32_t encryption1 = rd32(&b[0x25]);
    h.sortOrder = b[0x29];
    h.changeCount = rd16(&b[kOffChangeCount]);
    h.versionId = b[0x39];
    h.autoInc = int32_t(rd32(&b[kOffAutoInc]));

    if (h.fileType != kFileIndexed && h.fileType != kFileUnindexed) {
        if (h.fileType <= 8)
            throw EngineError(name + " is a Paradox index or other companion file, not a table", EngineError::NotSupported);
        damaged(name, "unknown file type " + std::to_string(h.fileType));
    }
    if (h.versionId < 3 || h.versionId > 12) damaged(name, "unknown version " + std::to_string(h.versionId));
    switch (h.blockKb) {
    case 1: case 2: case 3: case 4: case 8: case 16: case 32: break;
    default: damaged(name, "a block size of " + std::to_string(h.blockKb) + " KiB is not possible");
    }
    if (h.headerSize < 0x58 || h.headerSize > b.size() || h.headerSize > fileSize)
        damaged(name, "the header length " + std::to_string(h.headerSize) + " does not fit the file");
    if (numFields == 0 || numFields > 1024) damaged(name, std::to_string(numFields) + " fields are not possible");
    if (h.recordSize == 0 || h.recordSize + kBlockHeader > h.blockSize())
        damaged(name, "a record length of " + std::to_string(h.recordSize) + " does not fit a block");
    if (h.keyFields > numFields) damaged(name, "more key fields than fields");
    if (h.hasDataExtension()) {
        if (h.headerSize < 0x78) damaged(name, "the header is too short");
        if (rd32(&b[0x5C]) != 0) throw EngineError(name + " is password-protected; encrypted tables cannot be opened", EngineError::NotSupported);
        h.codePage = rd16(&b[0x6A]);
    } else if (encryption1 != 0) {
        throw EngineError(name + " is password-protected; encrypted tables cannot be opened", EngineError::NotSupported);
    }

    size_t pos = h.hasDataExtension() ? 0x78 : 0x58;
    const size_t end = h.headerSize;
    auto need = [&](size_t n, const char* what) {
        if (pos + n > end) damaged(name, std::string("the header ends inside the ") + what);
    };
    need(size_t(numFields) * 2, "field list");
    uint32_t offset = 0;
    for (uint16_t i = 0; i < numFields; ++i) {
        PxField f;
        f.type = b[pos];
        f.size = b[pos + 1];
        pos += 2;
        int fixed = 0;
        if (!describeType(f.type, f.letter, f.engineType, fixed)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", f.type);
            damaged(name, "field " + std::to_string(i + 1) + " has the unknown type " + hex);
        }
        if (f.type == kBcd) {
            f.decimals = f.size;
            if (f.decimals > 32) damaged(name, "field " + std::to_string(i + 1) + " has " + std::to_string(f.decimals) + " decimals");
            f.size = 17;
        } else if (fixed && f.size != fixed) {
            damaged(name, "field " + std::to_string(i + 1) + " has the length " + std::to_string(f.size));
        }
        if (f.size == 0 || (f.isBlob() && f.size < kBlobTail))
            damaged(name, "field " + std::to_string(i + 1) + " has the length " + std::to_string(f.size));
        f.offset = offset;
        offset += f.size;
        h.fields.push_back(f);
    }
    if (offset != h.recordSize)
        damaged(name, "the fields take " + std::to_string(offset) + " bytes but a record has " + std::to_string(h.recordSize));
    if (h.keyFields > 0 && h.fileType != kFileIndexed) h.keyFields = 0;

    const size_t tableNameLen = h.versionId >= 12 ? 261 : 79;
    need(4 + size_t(numFields) * 4 + tableNameLen, "table name");
    pos += 4 + size_t(numFields) * 4;
    h.tableName = std::string(reinterpret_cast<const char*>(&b[pos]), strnlen(reinterpret_cast<const char*>(&b[pos]), tableNameLen));
    pos += tableNameLen;
    for (auto& f : h.fields) {
        const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(&b[pos], 0, end - std::min(pos, end)));
        if (pos >= end || !nul) damaged(name, "the header ends inside the field names");
        f.rawName.assign(reinterpret_cast<const char*>(&b[pos]), size_t(nul - &b[pos]));
        pos = size_t(nul - b.data()) + 1;
    }
    if (h.hasDataExtension() && pos + size_t(numFields) * 2 < end) {
        pos += size_t(numFields) * 2;
        const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(&b[pos], 0, end - pos));
        if (nul) h.sortOrderName.assign(reinterpret_cast<const char*>(&b[pos]), size_t(nul - &b[pos]));
    }
    if (h.sortOrderName.empty()) h.sortOrderName = "ascii";
    return h;
}

std::vector<uint8_t> buildHeader(const Header& h) {
    std::vector<uint8_t> b(h.headerSize, 0);
    wr16(&b[0x00], h.recordSize);
    wr16(&b[0x02], h.headerSize);
    b[0x04] = h.fileType;
    b[0x05] = h.blockKb;
    wr32(&b[kOffRecordCount], h.recordCount);
    wr16(&b[kOffUsedBlocks], h.usedBlocks);
    wr16(&b[kOffFileBlocks], h.fileBlocks);
    wr16(&b[kOffFirstBlock], h.firstBlock);
    wr16(&b[kOffLastBlock], h.lastBlock);
    wr16(&b[0x21], uint16_t(h.fields.size()));
    wr16(&b[0x23], h.keyFields);
    wr32(&b[0x25], h.hasDataExtension() ? 0xFF00FF00u : 0);
    b[0x29] = h.sortOrder;
    wr16(&b[kOffChangeCount], h.changeCount);
    b[0x39] = h.versionId;
    wr16(&b[kOffMaxBlocks], h.fileBlocks);
    b[0x3E] = 0x1F;
    b[0x3F] = 0x0F;
    wr32(&b[kOffAutoInc], uint32_t(h.autoInc));
    size_t pos = 0x58;
    if (h.hasDataExtension()) {
        wr16(&b[0x58], uint16_t(0x0100 | h.versionId));
        wr16(&b[0x5A], uint16_t(0x0100 | h.versionId));
        wr16(&b[0x64], uint16_t(h.fields.size() + 1));
        wr16(&b[0x6A], h.codePage);
        b[0x6C] = 1;
        b[0x6D] = 1;
        pos = 0x78;
    }
    for (const auto& f : h.fields) {
        b[pos++] = f.type;
        b[pos++] = uint8_t(f.type == kBcd ? f.decimals : f.size);
    }
    pos += 4 + h.fields.size() * 4;  // pointers of the program that wrote the file
    const size_t tableNameLen = h.versionId >= 12 ? 261 : 79;
    std::memcpy(&b[pos], h.tableName.data(), std::min(h.tableName.size(), tableNameLen - 1));
    pos += tableNameLen;
    for (const auto& f : h.fields) {
        std::memcpy(&b[pos], f.rawName.data(), f.rawName.size());
        pos += f.rawName.size() + 1;
    }
    if (h.hasDataExtension()) {
        for (size_t i = 0; i < h.fields.size(); ++i, pos += 2) wr16(&b[pos], uint16_t(i + 1));
        std::memcpy(&b[pos], h.sortOrderName.data(), h.sortOrderName.size());
        pos += h.sortOrderName.size() + 1;
    }
    if (pos > b.size()) throw EngineError("Internal error: the Paradox header outgrew its size");
    return b;
}

void getBlobPointer(const uint8_t* record, const PxField& f, uint32_t& offset, uint32_t& length, uint16_t& mod) {
    const uint8_t* p = record + f.offset + f.leader();
    offset = rd32(p);
    length = rd32(p + 4);
    mod = rd16(p + 8);
}

void setBlobPointer(uint8_t* record, const PxField& f, uint32_t offset, uint32_t length, uint16_t mod) {
    uint8_t* p = record + f.offset + f.leader();
    wr32(p, offset);
    wr32(p + 4, length);
    wr16(p + 8, mod);
}

Value decodeField(const uint8_t* record, const PxField& f, const DecodeContext& ctx) {
    const uint8_t* p = record + f.offset;
    if (f.type != kAlpha && f.type != kBytes && !f.isBlob() && isBlank(p, f.size)) return Value::null();
    switch (f.type) {
    case kAlpha: {
        size_t n = strnlen(reinterpret_cast<const char*>(p), f.size);
        if (n == 0) return Value::null();
        return Value::text(ctx.codePage->toUtf8(reinterpret_cast<const char*>(p), n));
    }
    case kBytes:
        if (isBlank(p, f.size)) return Value::null();
        return Value::bytes(Bytes(p, p + f.size));
    case kShort: return Value::integer(getShort(p));
    case kLong:
    case kAutoInc: return Value::integer(getLong(p));
    case kMoney:
    case kNumber: return Value::real(getDouble(p));
    case kLogical: return Value::boolean((p[0] & 0x7F) != 0);
    case kDate: {
        int32_t days = getLong(p);
        if (days <= 0 || days > 3652059) {  // beyond 9999-12-31
            if (ctx.warn) ctx.warn(fieldLabel(f, ctx.recno) + ": day " + std::to_string(days) + " is not a date; read as blank");
            return Value::null();
        }
        return Value::date(Date{kDayZeroJdn + days});
    }
    case kTime: {
        int32_t ms = getLong(p);
        if (ms < 0 || ms >= 86400000) {
            if (ctx.warn) ctx.warn(fieldLabel(f, ctx.recno) + ": " + std::to_string(ms) + " ms is not a time of day; read as blank");
            return Value::null();
        }
        return Value::time(Time{ms});
    }
    case kTimestamp: {
        double ms = getDouble(p);
        if (!(ms >= kMsPerDay) || ms >= kMsPerDay * 3652060.0) {
            if (ctx.warn) ctx.warn(fieldLabel(f, ctx.recno) + ": the timestamp is out of range; read as blank");
            return Value::null();
        }
        int64_t total = int64_t(std::llround(ms));
        int64_t days = total / 86400000;
        return Value::dateTime(DateTime{Date{int32_t(kDayZeroJdn + days)}, Time{int32_t(total % 86400000)}});
    }
    case kBcd: return decodeBcd(p, f, ctx);
    default: break;
    }
    // Blobs: a leader with the first bytes, then the pointer into the .MB file.
    uint32_t offset, length;
    uint16_t mod;
    getBlobPointer(record, f, offset, length, mod);
    if (length == 0) return Value::null();
    std::string data;
    if (offset == 0) {
        if (length > f.leader()) {
            if (ctx.warn) ctx.warn(fieldLabel(f, ctx.recno) + ": the blob has no place in the .MB file; read as blank");
            return Value::null();
        }
        data.assign(reinterpret_cast<const char*>(p), length);
    } else {
        std::string why;
        if (!ctx.readBlob || !ctx.readBlob(f, offset, length, data, why)) {
            if (ctx.warn) ctx.warn(fieldLabel(f, ctx.recno) + ": the blob " + why + "; read as blank");
            return Value::null();
        }
    }
    if (f.type == kMemo || f.type == kFmtMemo) {
        if (f.type == kMemo) {
            // Some writers end memos with a NUL.
            while (!data.empty() && data.back() == '\0') data.pop_back();
        }
        return Value::text(ctx.codePage->toUtf8(data));
    }
    return Value::bytes(Bytes(data.begin(), data.end()));
}

void encodeField(uint8_t* record, const PxField& f, const Value& v, const CodePage& cp, EncodedBlob& blob) {
    uint8_t* p = record + f.offset;
    std::memset(p, 0, f.size);
    blob = {};
    if (v.isNull()) return;
    switch (f.type) {
    case kAlpha: {
        std::string raw, bad;
        if (!cp.fromUtf8(v.toText(), raw, &bad)) invalid(f, "the character '" + bad + "' has no place in code page " + cp.name());
        if (raw.find('\0') != std::string::npos) invalid(f, "text cannot hold a NUL character");
        if (raw.size() > f.size)
            invalid(f, "the text is " + std::to_string(raw.size()) + " characters long; the field holds " + std::to_string(f.size));
        std::memcpy(p, raw.data(), raw.size());
        return;
    }
    case kBytes: {
        const Bytes b = v.kind() == Value::Kind::Bytes ? v.asBytes() : Bytes(v.toText().begin(), v.toText().end());
        if (b.size() > f.size) invalid(f, std::to_string(b.size()) + " bytes do not fit in " + std::to_string(f.size));
        std::memcpy(p, b.data(), b.size());
        return;
    }
    case kShort: {
        int64_t i = v.toInt();
        if (i < -32767 || i > 32767) invalid(f, std::to_string(i) + " is out of the range of a short number");
        putShort(p, int16_t(i));
        return;
    }
    case kLong:
    case kAutoInc: {
        int64_t i = v.toInt();
        if (i < -2147483647 || i > 2147483647) invalid(f, std::to_string(i) + " is out of the range of a long integer");
        putLong(p, int32_t(i));
        return;
    }
    case kMoney:
    case kNumber: {
        double d = v.toFloat();
        if (!std::isfinite(d)) invalid(f, "the number is not finite");
        putDouble(p, d);
        return;
    }
    case kLogical: p[0] = v.toBool() ? 0x81 : 0x80; return;
    case kDate: {
        int64_t days = int64_t(v.toDate().jdn) - kDayZeroJdn;
        if (days < 1 || days > 3652059) invalid(f, "the date is before the year 1 or after 9999");
        putLong(p, int32_t(days));
        return;
    }
    case kTime: putLong(p, v.toTime().ms); return;
    case kTimestamp: {
        DateTime dt = v.toDateTime();
        int64_t days = int64_t(dt.date.jdn) - kDayZeroJdn;
        if (days < 1 || days > 3652059) invalid(f, "the date is before the year 1 or after 9999");
        putDouble(p, double(days) * kMsPerDay + dt.time.ms);
        return;
    }
    case kBcd: encodeBcd(p, f, v); return;
    default: break;
    }
    std::string data;
    if (f.type == kMemo || f.type == kFmtMemo) {
        std::string bad;
        if (!cp.fromUtf8(v.toText(), data, &bad)) invalid(f, "the character '" + bad + "' has no place in code page " + cp.name());
    } else if (v.kind() == Value::Kind::Bytes) {
        data.assign(v.asBytes().begin(), v.asBytes().end());
    } else {
        data = v.toText();
    }
    if (data.empty()) return;
    std::memcpy(p, data.data(), std::min<size_t>(data.size(), f.leader()));
    blob.present = true;
    blob.data = std::move(data);
}

} // namespace trv::px
