#include "header.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>

#include "engine/error.h"
#include "fileio.h"

namespace trv::dbf {

namespace {

[[noreturn]] void damaged(const std::string& name, const std::string& what) {
    throw EngineError(name + " is damaged: " + what, EngineError::Damaged);
}

bool knownVersion(uint8_t v) {
    switch (v) {
    case 0x02: case 0x03: case 0x04: case 0x05: case 0x07: case 0x30: case 0x31: case 0x32:
    case 0x43: case 0x63: case 0x7B: case 0x83: case 0x87: case 0x8B: case 0x8C: case 0x8E:
    case 0xB3: case 0xCB: case 0xE5: case 0xF5: case 0xFB:
        return true;
    default:
        return false;
    }
}

bool isVfpVersion(uint8_t v) { return v == 0x30 || v == 0x31 || v == 0x32; }

std::string hexByte(uint8_t b) {
    static const char* d = "0123456789ABCDEF";
    return std::string("0x") + d[b >> 4] + d[b & 15];
}

std::string rawName(const uint8_t* p, size_t n) {
    size_t len = 0;
    while (len < n && p[len] != 0) ++len;
    while (len > 0 && p[len - 1] == ' ') --len;
    return std::string(reinterpret_cast<const char*>(p), len);
}

// Sets codec and engine type from the type letter; false for a letter the
// engine does not know.
bool classifyImpl(FieldInfo& f, Layout layout) {
    const bool vfp = layout == Layout::VisualFoxPro;
    const bool db7 = layout == Layout::DBase7;
    switch (f.type) {
    // VFP's "binary" flag on C, V and M (NOCPTRANS) only means the text was
    // stored without code page translation: it is still text, and shown as such.
    case 'C':
        f.codec = Codec::Text;
        f.engineType = FieldType::String;
        return true;
    case 'V':
        if (!vfp) return false;
        f.codec = Codec::Text;
        f.engineType = FieldType::String;
        f.varLength = true;
        return true;
    case 'Q':
        if (!vfp) return false;
        f.codec = Codec::Binary;
        f.engineType = FieldType::VarBytes;
        f.varLength = true;
        return true;
    case 'N':
        f.codec = Codec::Numeric;
        if (f.decimals == 0 && f.length <= 4) f.engineType = FieldType::SmallInt;
        else if (f.decimals == 0 && f.length <= 9) f.engineType = FieldType::Integer;
        else f.engineType = FieldType::Float;
        return true;
    case 'F':
        f.codec = Codec::Numeric;
        f.engineType = FieldType::Float;
        return true;
    case 'L':
        f.codec = Codec::Logical;
        f.engineType = FieldType::Boolean;
        return true;
    case 'D':
        f.codec = Codec::Date;
        f.engineType = FieldType::Date;
        return true;
    case 'M':
        f.codec = Codec::MemoRef;
        f.engineType = FieldType::Memo;
        return true;
    case 'B':
        if (vfp) {
            f.codec = Codec::FoxDouble;
            f.engineType = FieldType::Float;
        } else {
            f.codec = Codec::MemoRef;
            f.engineType = FieldType::Blob;
        }
        return true;
    case 'G':
        f.codec = Codec::MemoRef;
        f.engineType = FieldType::DBaseOle;
        return true;
    case 'P':
        f.codec = Codec::MemoRef;
        f.engineType = FieldType::Graphic;
        return true;
    case 'W':
        f.codec = Codec::MemoRef;
        f.engineType = FieldType::Blob;
        return true;
    case 'T':
        if (db7) return false;
        f.codec = Codec::FoxDateTime;
        f.engineType = FieldType::DateTime;
        return true;
    case '@':
        f.codec = Codec::Db7Timestamp;
        f.engineType = FieldType::DateTime;
        return true;
    case 'I':
        f.codec = db7 ? Codec::Db7Int : Codec::FoxInt;
        f.autoInc = vfp && (f.flags & kFieldAutoInc);
        f.engineType = f.autoInc ? FieldType::AutoInc : FieldType::Integer;
        return true;
    case '+':
        f.codec = Codec::Db7Int;
        f.autoInc = true;
        f.engineType = FieldType::AutoInc;
        return true;
    case 'O':
        f.codec = Codec::Db7Double;
        f.engineType = FieldType::Float;
        return true;
    case 'Y':
        f.codec = Codec::Currency;
        f.engineType = FieldType::Currency;
        return true;
    case '0':
        f.codec = Codec::NullFlags;
        f.engineType = FieldType::Bytes;
        f.system = true;
        return true;
    default:
        return false;
    }
}

// The byte width a codec needs, 0 when any width will do.
uint32_t requiredLength(const FieldInfo& f) {
    switch (f.codec) {
    case Codec::Date: case Codec::FoxDouble: case Codec::Db7Double: case Codec::FoxDateTime:
    case Codec::Db7Timestamp: case Codec::Currency:
        return 8;
    case Codec::FoxInt: case Codec::Db7Int:
        return 4;
    default:
        return 0;
    }
}

void checkField(const FieldInfo& f, const std::string& name) {
    uint32_t need = requiredLength(f);
    if (need && f.length != need)
        damaged(name, "field " + f.name + " (type " + f.type + ") is " + std::to_string(f.length) +
                          " bytes wide, but that type always takes " + std::to_string(need));
    if (f.codec == Codec::MemoRef && f.length != 10 && f.length != 4)
        damaged(name, "memo field " + f.name + " is " + std::to_string(f.length) +
                          " bytes wide; memo pointers take 10 or 4");
    if (f.codec == Codec::Logical && f.length == 0) damaged(name, "logical field " + f.name + " has no width");
}

bool looksLikeDBase2(const std::vector<uint8_t>& b) {
    if (b.size() < 8 + 16 + 1) return false;
    uint32_t reclen = le16(&b[6]);
    uint32_t sum = 1;
    for (size_t pos = 8; pos + 16 <= b.size() && pos < 8 + 32 * 16; pos += 16) {
        if (b[pos] == 0x0D) return sum == reclen && sum > 1;
        char t = char(b[pos + 11]);
        if (t != 'C' && t != 'N' && t != 'L') return false;
        sum += b[pos + 12];
    }
    return b.size() > 8 + 32 * 16 && b[8 + 32 * 16] == 0x0D && sum == reclen;
}

Header parseDBase2(const std::vector<uint8_t>& b, uint64_t fileSize, const std::string& name) {
    Header h;
    h.version = 0x02;
    h.layout = Layout::DBase2;
    h.recordCount = le16(&b[1]);
    h.month = b[3];
    h.day = b[4];
    h.year = b[5] ? 1900 + b[5] : 0;
    h.recordLength = le16(&b[6]);
    h.headerLength = 8 + 32 * 16 + 1;
    h.writable = false;
    if (fileSize < h.headerLength) damaged(name, "the file ends inside its dBase II header");
    uint32_t offset = 1;
    for (size_t pos = 8; pos + 16 <= b.size() && b[pos] != 0x0D && pos < 8 + 32 * 16; pos += 16) {
        FieldInfo f;
        f.rawName = rawName(&b[pos], 11);
        f.type = char(b[pos + 11]);
        f.length = b[pos + 12];
        f.decimals = b[pos + 15];
        f.descriptorPos = uint32_t(pos);
        classifyImpl(f, h.layout);
        f.offset = offset;
        offset += f.length;
        h.fields.push_back(std::move(f));
    }
    return h;
}

} // namespace

Header parseHeader(const std::vector<uint8_t>& b, uint64_t fileSize, const std::string& name,
                   std::vector<std::string>& warnings) {
    if (b.empty()) damaged(name, "the file is empty");
    const uint8_t v = b[0];
    if (v == 0x02 && looksLikeDBase2(b)) return parseDBase2(b, fileSize, name);
    if (!knownVersion(v))
        throw EngineError(name + " is not a dBase or FoxPro table (it starts with byte " + hexByte(v) + ")",
                          EngineError::Damaged);
    if (b.size() < 32) damaged(name, "the file is only " + std::to_string(b.size()) + " bytes long");

    Header h;
    h.version = v;
    h.layout = isVfpVersion(v) ? Layout::VisualFoxPro : (v & 0x07) == 4 ? Layout::DBase7 : Layout::DBase3;
    h.foxPro = h.layout == Layout::VisualFoxPro || v == 0xF5 || v == 0xFB;
    h.year = 1900 + b[1];
    h.month = b[2];
    h.day = b[3];
    h.recordCount = le32(&b[4]);
    h.headerLength = le16(&b[8]);
    h.recordLength = le16(&b[10]);
    h.tableFlags = b[28];
    h.languageDriver = b[29];

    const uint32_t descStart = h.layout == Layout::DBase7 ? 68 : 32;
    const uint32_t descSize = h.layout == Layout::DBase7 ? 48 : 32;
    if (h.layout == Layout::DBase7 && b.size() >= 64) h.languageDriverName = rawName(&b[32], 32);

    if (h.headerLength < descStart + 1)
        damaged(name, "its header length (" + std::to_string(h.headerLength) + " bytes) is too small to be real");
    if (h.headerLength > fileSize)
        damaged(name, "its header says it is " + std::to_string(h.headerLength) + " bytes long, but the file has only " +
                          std::to_string(fileSize));
    if (h.recordLength == 0) damaged(name, "its header gives a record length of 0");

    const size_t end = std::min<size_t>(h.headerLength, b.size());
    size_t pos = descStart;
    bool terminated = false;
    while (pos < end) {
        if (b[pos] == 0x0D) {
            terminated = true;
            break;
        }
        if (pos + descSize > end) break;
        const uint8_t* d = &b[pos];
        FieldInfo f;
        f.descriptorPos = uint32_t(pos);
        if (h.layout == Layout::DBase7) {
            f.rawName = rawName(d, 32);
            f.type = char(d[32]);
            f.length = d[33];
            f.decimals = d[34];
            f.autoIncNext = le32(d + 42);
        } else {
            f.rawName = rawName(d, 11);
            f.type = char(d[11]);
            f.length = d[16];
            f.decimals = d[17];
            if (h.layout == Layout::VisualFoxPro) {
                f.flags = d[18];
                f.autoIncNext = le32(d + 19);
                f.autoIncStep = d[23];
            }
        }
        if (f.type >= 'a' && f.type <= 'z') f.type = char(f.type - 32);
        h.fields.push_back(std::move(f));
        pos += descSize;
    }
    if (!terminated && pos != end) {
        // A mangled end marker (0x0A after a text-mode copy) in the last byte
        // of the header costs nothing when the fields add up to the record.
        uint32_t sum = 1;
        for (const auto& f : h.fields) sum += f.length;
        if (pos + 1 != end || h.fields.empty() || sum != h.recordLength)
            damaged(name, "its list of fields is cut off (no end marker within the " + std::to_string(h.headerLength) +
                              "-byte header)");
        warnings.push_back(name + ": the field list ends with byte " + hexByte(b[pos]) + " instead of 0x0D");
    }

    // Clipper and Harbour keep the high byte of a long character field's width
    // in its decimals byte; take that reading only when it is the one that
    // adds up to the record length.
    uint32_t plain = 1, wide = 1;
    bool anyWide = false;
    for (const auto& f : h.fields) {
        plain += f.length;
        wide += f.length;
        if (f.type == 'C' && f.decimals && h.layout == Layout::DBase3) {
            wide += 256u * f.decimals;
            anyWide = true;
        }
    }
    const bool useWide = anyWide && wide == h.recordLength && plain != h.recordLength;
    uint32_t offset = 1;
    for (auto& f : h.fields) {
        if (useWide && f.type == 'C' && f.decimals) {
            f.length += 256u * f.decimals;
            f.decimals = 0;
        }
        f.offset = offset;
        offset += f.length;
    }
    if (offset > h.recordLength)
        damaged(name, "its fields need " + std::to_string(offset) + " bytes per record, but the header says records are " +
                          std::to_string(h.recordLength) + " bytes");

    for (size_t i = 0; i < h.fields.size(); ++i) {
        FieldInfo& f = h.fields[i];
        if (!classifyImpl(f, h.layout)) {
            f.codec = Codec::Raw;
            f.engineType = FieldType::Bytes;
            h.writable = false;
            warnings.push_back(name + ": field " + f.rawName + " has type '" + std::string(1, f.type) +
                               "', which is not known here; it is shown as raw bytes and the table opens read-only");
        }
        if (f.type == '0' || ((f.flags & kFieldSystem) && f.rawName == "_NullFlags")) {
            f.system = true;
            f.codec = Codec::NullFlags;
            if (h.nullFlagsField < 0) h.nullFlagsField = int(i);
        }
        f.name = f.rawName;  // decoded later, once the code page is known
        checkField(f, name);
        if (f.codec == Codec::MemoRef) h.hasMemoFields = true;
    }

    // VFP: one "varlength" bit for each V/Q field, then a null bit for each
    // nullable field, in field order.
    if (h.layout == Layout::VisualFoxPro) {
        const FieldInfo* nf = h.nullFlags();
        int bits = nf ? int(nf->length) * 8 : 0;
        int next = 0;
        for (auto& f : h.fields) {
            if (f.system) continue;
            if (f.varLength && nf) f.varBit = next++;
            if ((f.flags & kFieldNullable) && nf) f.nullBit = next++;
        }
        if (next > bits) {
            damaged(name, "its _NullFlags field has room for " + std::to_string(bits) + " flags but " +
                              std::to_string(next) + " are needed");
        }
    }

    if (h.hasMemoFields) {
        if (h.foxPro) h.memoFormat = MemoFormat::Fpt;
        else if (v == 0x83) h.memoFormat = MemoFormat::DbtIII;
        else if (v == 0x8B || v == 0xCB || v == 0x8C || v == 0x8E || h.layout == Layout::DBase7 || v == 0x05)
            h.memoFormat = MemoFormat::DbtIV;
        else h.memoFormat = MemoFormat::DbtIII;  // the store looks for .FPT too
    }
    return h;
}

bool classifyField(FieldInfo& f, Layout layout) { return classifyImpl(f, layout); }

uint32_t autoIncOffset(const Header& h, const FieldInfo& f) {
    if (!f.autoInc) return 0;
    if (h.layout == Layout::VisualFoxPro) return f.descriptorPos + 19;
    if (h.layout == Layout::DBase7) return f.descriptorPos + 42;
    return 0;
}

void layoutNewTable(Header& h) {
    if (h.layout == Layout::VisualFoxPro) {
        // Drop any _NullFlags the caller passed; it is rebuilt from the flags.
        h.fields.erase(std::remove_if(h.fields.begin(), h.fields.end(), [](const FieldInfo& f) { return f.system; }),
                       h.fields.end());
        int bits = 0;
        for (auto& f : h.fields) {
            f.varBit = f.nullBit = -1;
            if (f.varLength) f.varBit = bits++;
            if (f.flags & kFieldNullable) f.nullBit = bits++;
        }
        h.nullFlagsField = -1;
        if (bits > 0) {
            FieldInfo nf;
            nf.name = nf.rawName = "_NullFlags";
            nf.type = '0';
            nf.codec = Codec::NullFlags;
            nf.engineType = FieldType::Bytes;
            nf.length = uint32_t((bits + 7) / 8);
            nf.flags = kFieldSystem | kFieldBinary;
            nf.system = true;
            h.fields.push_back(nf);
            h.nullFlagsField = int(h.fields.size() - 1);
        }
    }
    const uint32_t descStart = h.layout == Layout::DBase7 ? 68 : 32;
    const uint32_t descSize = h.layout == Layout::DBase7 ? 48 : 32;
    uint32_t offset = 1;
    h.hasMemoFields = false;
    for (size_t i = 0; i < h.fields.size(); ++i) {
        auto& f = h.fields[i];
        f.offset = offset;
        offset += f.length;
        f.descriptorPos = descStart + uint32_t(i) * descSize;
        if (f.codec == Codec::MemoRef) h.hasMemoFields = true;
    }
    h.recordLength = offset;
    h.headerLength = descStart + uint32_t(h.fields.size()) * descSize + 1;
    if (h.layout == Layout::VisualFoxPro) h.headerLength += 263;
}

std::vector<uint8_t> buildHeader(const Header& h) {
    std::vector<uint8_t> b(h.headerLength, 0);
    b[0] = h.version;
    b[1] = uint8_t(std::clamp(h.year - 1900, 0, 255));
    b[2] = uint8_t(h.month);
    b[3] = uint8_t(h.day);
    putLe32(&b[4], h.recordCount);
    putLe16(&b[8], uint16_t(h.headerLength));
    putLe16(&b[10], uint16_t(h.recordLength));
    b[28] = h.tableFlags;
    b[29] = h.languageDriver;
    if (h.layout == Layout::DBase7)
        std::memcpy(&b[32], h.languageDriverName.data(), std::min<size_t>(h.languageDriverName.size(), 31));
    for (const auto& f : h.fields) {
        uint8_t* d = &b[f.descriptorPos];
        if (h.layout == Layout::DBase7) {
            std::memcpy(d, f.rawName.data(), std::min<size_t>(f.rawName.size(), 31));
            d[32] = uint8_t(f.type);
            d[33] = uint8_t(f.length);
            d[34] = f.decimals;
            if (f.autoInc) putLe32(d + 42, f.autoIncNext);
        } else {
            std::memcpy(d, f.rawName.data(), std::min<size_t>(f.rawName.size(), 10));
            d[11] = uint8_t(f.type);
            if (h.foxPro) putLe32(d + 12, f.offset);
            d[16] = uint8_t(f.length);
            d[17] = f.decimals;
            if (h.layout == Layout::VisualFoxPro) {
                d[18] = f.flags;
                if (f.autoInc) {
                    putLe32(d + 19, f.autoIncNext);
                    d[23] = f.autoIncStep;
                }
            }
        }
    }
    size_t term = (h.layout == Layout::DBase7 ? 68 : 32) + h.fields.size() * (h.layout == Layout::DBase7 ? 48 : 32);
    b[term] = 0x0D;
    return b;
}

namespace {

const std::map<uint8_t, const char*>& driverTable() {
    static const std::map<uint8_t, const char*> t = {
        {0x01, "CP437"},  {0x02, "CP850"},  {0x03, "CP1252"}, {0x04, "CP10000"}, {0x08, "CP865"},
        {0x09, "CP437"},  {0x0A, "CP850"},  {0x0B, "CP437"},  {0x0D, "CP437"},   {0x0E, "CP850"},
        {0x0F, "CP437"},  {0x10, "CP850"},  {0x11, "CP437"},  {0x12, "CP850"},   {0x13, "CP932"},
        {0x14, "CP850"},  {0x15, "CP437"},  {0x16, "CP850"},  {0x17, "CP865"},   {0x18, "CP437"},
        {0x19, "CP437"},  {0x1A, "CP850"},  {0x1B, "CP437"},  {0x1C, "CP863"},   {0x1D, "CP850"},
        {0x1F, "CP852"},  {0x22, "CP852"},  {0x23, "CP852"},  {0x24, "CP860"},   {0x25, "CP850"},
        {0x26, "CP866"},  {0x37, "CP850"},  {0x40, "CP852"},  {0x4D, "CP936"},   {0x4E, "CP949"},
        {0x4F, "CP950"},  {0x50, "CP874"},  {0x57, "CP1252"}, {0x58, "CP1252"},  {0x59, "CP1252"},
        {0x64, "CP852"},  {0x65, "CP866"},  {0x66, "CP865"},  {0x67, "CP861"},   {0x68, "CP895"},
        {0x69, "CP620"},  {0x6A, "CP737"},  {0x6B, "CP857"},  {0x6C, "CP863"},   {0x78, "CP950"},
        {0x79, "CP949"},  {0x7A, "CP936"},  {0x7B, "CP932"},  {0x7C, "CP874"},   {0x7D, "CP1255"},
        {0x7E, "CP1256"}, {0x86, "CP737"},  {0x87, "CP852"},  {0x88, "CP857"},   {0x96, "CP10007"},
        {0x97, "CP10029"}, {0x98, "CP10006"}, {0xC8, "CP1250"}, {0xC9, "CP1251"}, {0xCA, "CP1254"},
        {0xCB, "CP1253"}, {0xCC, "CP1257"},
    };
    return t;
}

std::string upperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    return s;
}

} // namespace

std::string codePageOfLanguageDriver(uint8_t id) {
    auto it = driverTable().find(id);
    return it == driverTable().end() ? std::string() : it->second;
}

std::string codePageOfDriverName(const std::string& name) {
    std::string n = upperAscii(name);
    if (n.rfind("DBWIN", 0) == 0 || n.rfind("ANSI", 0) == 0) return "CP1252";
    // Names like DB437US0, DB850DE0, DB866RU0: the digits are the code page.
    if (n.rfind("DB", 0) == 0) {
        size_t i = 2;
        while (i < n.size() && n[i] >= '0' && n[i] <= '9') ++i;
        if (i - 2 >= 3) return "CP" + n.substr(2, i - 2);
    }
    return {};
}

uint8_t languageDriverOfCodePage(const std::string& cp) {
    static const std::map<std::string, uint8_t> preferred = {
        {"CP437", 0x01},  {"CP850", 0x02},  {"CP1252", 0x03}, {"CP10000", 0x04}, {"CP852", 0x64},
        {"CP866", 0x65},  {"CP865", 0x66},  {"CP861", 0x67},  {"CP895", 0x68},   {"CP620", 0x69},
        {"CP737", 0x6A},  {"CP857", 0x6B},  {"CP863", 0x6C},  {"CP860", 0x24},   {"CP950", 0x78},
        {"CP949", 0x79},  {"CP936", 0x7A},  {"CP932", 0x7B},  {"CP874", 0x7C},   {"CP1255", 0x7D},
        {"CP1256", 0x7E}, {"CP10007", 0x96}, {"CP10029", 0x97}, {"CP1250", 0xC8}, {"CP1251", 0xC9},
        {"CP1254", 0xCA}, {"CP1253", 0xCB}, {"CP1257", 0xCC},
    };
    auto it = preferred.find(cp);
    return it == preferred.end() ? 0 : it->second;
}

std::string driverNameOfCodePage(const std::string& cp) {
    if (cp == "CP1252") return "DBWINUS0";
    static const std::map<std::string, const char*> names = {
        {"CP437", "DB437US0"}, {"CP850", "DB850US0"}, {"CP852", "DB852CZ0"}, {"CP865", "DB865NO0"},
        {"CP866", "DB866RU0"}, {"CP861", "DB861IS0"}, {"CP857", "DB857TR0"}, {"CP863", "DB863CF1"},
        {"CP860", "DB860PT0"}, {"CP737", "DB737GR0"},
    };
    auto it = names.find(cp);
    return it == names.end() ? std::string() : it->second;
}

const char* versionName(uint8_t v) {
    switch (v) {
    case 0x02: return "dBase II";
    case 0x03: return "dBase III/IV";
    case 0x04: return "dBase 7";
    case 0x05: return "dBase 5";
    case 0x30: return "Visual FoxPro";
    case 0x31: return "Visual FoxPro (autoincrement)";
    case 0x32: return "Visual FoxPro (varchar)";
    case 0x83: return "dBase III with memo";
    case 0x8B: return "dBase IV with memo";
    case 0x8C: return "dBase 7 with memo";
    case 0xCB: return "dBase IV SQL with memo";
    case 0xF5: return "FoxPro 2 with memo";
    case 0xFB: return "FoxBASE";
    default: return "dBase";
    }
}

} // namespace trv::dbf
