// The ASCII text TableStore.
//
// Records are lines; opening scans the file once for where each record
// starts. An append writes its whole line with one write call under the
// exclusive data lock, so a killed writer leaves either the line or nothing,
// and two writers never interleave. Changing or deleting a line rewrites the
// file (new file + rename), which is only safe when nobody else has it open:
// those need the table opened exclusively.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/codepage.h"
#include "engine/dbf/fileio.h"
#include "engine/error.h"
#include "engine/filelock.h"
#include "engine/ini.h"
#include "engine/value.h"
#include "txt.h"

namespace trv::txt {

using dbf::File;

namespace {

constexpr size_t kScanBlock = 1 << 20;

std::string upper(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = char(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

std::string schemaPath(const std::string& txtPath) {
    std::string found = dbf::findCompanion(txtPath, "sch");
    return found.empty() ? dbf::companionName(txtPath, "sch") : found;
}

std::string sectionName(const std::string& txtPath) {
    std::string base = dbf::baseName(txtPath);
    auto dot = base.rfind('.');
    return dot == std::string::npos ? base : base.substr(0, dot);
}

struct TypeWord {
    const char* word;
    FieldType type;
};
const TypeWord kTypes[] = {
    {"CHAR", FieldType::String},       {"VARCHAR", FieldType::String},   {"NUMBER", FieldType::Float},
    {"FLOAT", FieldType::Float},       {"BCD", FieldType::BCD},          {"MONEY", FieldType::Currency},
    {"CURRENCY", FieldType::Currency}, {"SHORTINT", FieldType::SmallInt}, {"SHORT", FieldType::SmallInt},
    {"LONGINT", FieldType::Integer},   {"LONG", FieldType::Integer},     {"INTEGER", FieldType::Integer},
    {"AUTOINC", FieldType::AutoInc},   {"DATE", FieldType::Date},        {"TIME", FieldType::Time},
    {"TIMESTAMP", FieldType::DateTime}, {"BOOL", FieldType::Boolean},    {"BOOLEAN", FieldType::Boolean},
    {"LOGICAL", FieldType::Boolean},
};

const char* typeWordOf(FieldType t) {
    switch (t) {
    case FieldType::String: return "CHAR";
    case FieldType::SmallInt: return "SHORTINT";
    case FieldType::Word:
    case FieldType::Integer:
    case FieldType::AutoInc: return "LONGINT";
    case FieldType::Float: return "NUMBER";
    case FieldType::Currency: return "MONEY";
    case FieldType::BCD: return "BCD";
    case FieldType::Date: return "DATE";
    case FieldType::Time: return "TIME";
    case FieldType::DateTime: return "TIMESTAMP";
    case FieldType::Boolean: return "BOOL";
    default: return nullptr;
    }
}

// Width a field needs when the definition leaves it open.
int defaultWidth(FieldType t) {
    switch (t) {
    case FieldType::SmallInt: return 6;
    case FieldType::Integer:
    case FieldType::Word:
    case FieldType::AutoInc: return 11;
    case FieldType::Float:
    case FieldType::Currency:
    case FieldType::BCD: return 20;
    case FieldType::Date: return 10;
    case FieldType::Time: return 12;
    case FieldType::DateTime: return 23;
    case FieldType::Boolean: return 1;
    default: return 20;
    }
}

std::shared_ptr<const CodePage> codePageFor(const std::string& charset, std::string_view sample) {
    std::string u = upper(charset);
    if (u.empty()) return CodePage::get(isValidUtf8(sample) ? "UTF-8" : "CP1252");
    if (u == "ANSI" || u == "ANSIINTL" || u == "WINDOWS") return CodePage::get("CP1252");
    if (u == "ASCII" || u == "OEM" || u == "DOS") return CodePage::get("CP437");
    return CodePage::get(charset);
}

bool parseLogical(std::string_view s, bool& out) {
    std::string u = upper(s);
    if (u == "T" || u == "TRUE" || u == "Y" || u == "YES" || u == "1") return out = true, true;
    if (u == "F" || u == "FALSE" || u == "N" || u == "NO" || u == "0") return out = false, true;
    return false;
}

// Dates as users' text files hold them: ISO, YYYYMMDD, MM/DD/YYYY and MM/DD/YY.
bool parseTextDate(std::string_view s, Date& out) {
    if (parseDate(s, out)) return true;
    int m, d, y;
    char tail;
    std::string t(s);
    if (std::sscanf(t.c_str(), "%d/%d/%d%c", &m, &d, &y, &tail) == 3 && t.size() <= 8) {
        y += y < 50 ? 2000 : 1900;
        if (!Date::validYmd(y, m, d)) return false;
        out = Date::fromYmd(y, m, d);
        return true;
    }
    return false;
}

bool isNumber(std::string_view s) {
    double d;
    return !s.empty() && parseDouble(s, d);
}

} // namespace

std::vector<std::string> splitVarying(std::string_view line, char delimiter, char separator) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false, wasQuoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            if (c == delimiter) {
                if (i + 1 < line.size() && line[i + 1] == delimiter) {
                    cur += c;
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                cur += c;
            }
        } else if (c == separator) {
            out.push_back(wasQuoted ? cur : trim(cur));
            cur.clear();
            wasQuoted = false;
        } else if (c == delimiter && delimiter != '\0' && trim(cur).empty()) {
            cur.clear();
            quoted = wasQuoted = true;
        } else {
            cur += c;
        }
    }
    out.push_back(wasQuoted ? cur : trim(cur));
    return out;
}

bool readSchema(const std::string& txtPath, Schema& out) {
    std::string path = dbf::findCompanion(txtPath, "sch");
    if (path.empty()) return false;
    IniFile ini(path);
    std::string section = sectionName(txtPath);
    if (!ini.hasSection(section)) {
        auto all = ini.sections();
        if (all.size() != 1)
            throw EngineError(dbf::baseName(path) + " has no section [" + section + "]", EngineError::Damaged);
        section = all[0];
    }
    out = Schema{};
    std::string ft = upper(trim(ini.read(section, "FILETYPE", "VARYING")));
    if (ft != "VARYING" && ft != "FIXED")
        throw EngineError(dbf::baseName(path) + ": FILETYPE " + ft + " is neither VARYING nor FIXED", EngineError::Damaged);
    out.fixed = ft == "FIXED";
    std::string d = trim(ini.read(section, "DELIMITER", "\""));
    std::string s = ini.read(section, "SEPARATOR", ",");
    if (s.size() > 1) s = trim(s);
    out.delimiter = d.empty() ? '\0' : d[0];
    out.separator = s.empty() ? ',' : s[0];
    out.charset = trim(ini.read(section, "CHARSET", ""));
    for (int n = 1;; ++n) {
        std::string key = "Field" + std::to_string(n);
        if (!ini.hasKey(section, key)) break;
        auto parts = splitVarying(ini.read(section, key), '\0', ',');
        auto bad = [&](const std::string& why) {
            return EngineError(dbf::baseName(path) + ": " + key + ": " + why, EngineError::Damaged);
        };
        if (parts.size() < 3) throw bad("expected name,type,width[,decimals,offset]");
        FieldDef f;
        f.name = parts[0];
        if (f.name.empty()) throw bad("the field has no name");
        std::string tw = upper(parts[1]);
        auto it = std::find_if(std::begin(kTypes), std::end(kTypes), [&](const TypeWord& t) { return tw == t.word; });
        if (it == std::end(kTypes)) throw bad("type " + parts[1] + " is not a text table type");
        f.type = it->type;
        int64_t w = 0, dec = 0, off = 0;
        if (!parseInt(parts[2], w) || w < 1 || w > 65535) throw bad("width " + parts[2] + " is not possible");
        if (parts.size() > 3 && !parts[3].empty() && (!parseInt(parts[3], dec) || dec < 0 || dec > 255))
            throw bad("decimals " + parts[3] + " is not possible");
        if (parts.size() > 4 && !parts[4].empty() && (!parseInt(parts[4], off) || off < 0))
            throw bad("offset " + parts[4] + " is not possible");
        f.size = int(w);
        f.decimals = int(dec);
        out.fields.push_back(f);
        out.offsets.push_back(int(off));
        out.typeNames.push_back(tw);
    }
    if (out.fields.empty()) throw EngineError(dbf::baseName(path) + " defines no fields", EngineError::Damaged);
    return true;
}

void writeSchema(const std::string& txtPath, const Schema& schema) {
    IniFile ini(schemaPath(txtPath));
    std::string section = upper(sectionName(txtPath));
    ini.eraseSection(section);
    ini.write(section, "FILETYPE", schema.fixed ? "FIXED" : "VARYING");
    ini.write(section, "CHARSET", schema.charset.empty() ? "ANSI" : schema.charset);
    if (!schema.fixed) {
        ini.write(section, "DELIMITER", std::string(1, schema.delimiter));
        ini.write(section, "SEPARATOR", std::string(1, schema.separator));
    }
    for (size_t i = 0; i < schema.fields.size(); ++i) {
        const auto& f = schema.fields[i];
        const char* tw = i < schema.typeNames.size() ? schema.typeNames[i].c_str() : typeWordOf(f.type);
        ini.write(section, "Field" + std::to_string(i + 1),
                  f.name + "," + tw + "," + std::to_string(f.size) + "," + std::to_string(f.decimals) + "," +
                      std::to_string(i < schema.offsets.size() ? schema.offsets[i] : 0));
    }
    ini.save();
}

namespace {

class TxtStore final : public TableStore {
public:
    TxtStore(const std::string& path, const OpenOptions& options);

    TableType type() const override { return TableType::ASCII; }
    const std::string& path() const override { return path_; }
    const std::vector<FieldDef>& fields() const override { return schema_.fields; }
    bool readOnly() const override { return !writeBlock_.empty(); }
    std::string codePage() const override { return cp_->name(); }
    std::vector<std::string> warnings() const override { return warnings_; }

    uint32_t recordCount(bool refresh) override {
        if (refresh) {
            ScopedRangeLock g(file_.fd(), kDataLockOffset, 1, LockMode::Shared);
            scan();
        }
        return uint32_t(starts_.size());
    }
    bool isDeleted(uint32_t recno) override {
        check(recno);
        return false;
    }
    Value readValue(uint32_t recno, int field) override {
        std::vector<Value> v;
        readRecord(recno, v);
        if (field < 0 || size_t(field) >= v.size())
            throw EngineError(name_ + ": there is no field number " + std::to_string(field), EngineError::NotFound);
        return v[size_t(field)];
    }
    void readRecord(uint32_t recno, std::vector<Value>& out) override;
    uint32_t appendRecord(const std::vector<Value>& values) override;
    void updateRecord(uint32_t recno, const std::vector<Value>& values) override;
    bool deleteRecord(uint32_t recno) override;
    void zap(const ProgressFn& progress) override;
    void pack(const ProgressFn&) override {}  // nothing is ever left behind to reclaim
    void regenerateIndexes(const ProgressFn&) override {
        throw EngineError(name_ + ": text tables have no indexes", EngineError::NotSupported);
    }

private:
    void check(uint32_t recno) const {
        if (recno >= starts_.size())
            throw EngineError(name_ + ": record " + std::to_string(uint64_t(recno) + 1) + " does not exist (the table has " +
                                  std::to_string(starts_.size()) + ")",
                              EngineError::NotFound);
    }
    void requireWritable(const char* action) const {
        if (!writeBlock_.empty()) throw EngineError(std::string("Cannot ") + action + ": " + writeBlock_, EngineError::ReadOnly);
    }
    void requireExclusive(const char* action) const {
        if (!exclusive_)
            throw EngineError(std::string("Cannot ") + action + " in " + name_ +
                                  ": a text table is rewritten for that, so it must be opened exclusively",
                              EngineError::Locked);
    }
    void scan();
    std::string lineBytes(uint32_t recno) const;
    std::vector<Value> decode(const std::string& line, uint32_t recno);
    std::string encode(const std::vector<Value>& values) const;
    void rewrite(const std::vector<std::string>& lines);
    std::vector<std::string> allLines() const;

    std::string path_, name_;
    bool exclusive_ = false;
    File file_;
    Schema schema_;
    bool inferred_ = false;
    std::shared_ptr<const CodePage> cp_;
    std::vector<uint64_t> starts_;  // where each record's line starts
    std::vector<uint64_t> ends_;    // where it ends (before CR/LF)
    uint64_t scanned_ = 0;          // bytes of the file accounted for
    std::string writeBlock_;
    std::vector<std::string> warnings_;
};

TxtStore::TxtStore(const std::string& path, const OpenOptions& options)
    : path_(path), name_(dbf::baseName(path)), exclusive_(options.exclusive) {
    bool opened = !options.readOnly && file_.open(path, File::Mode::ReadWrite);
    if (!opened && !file_.open(path, File::Mode::ReadOnly)) {
        if (errno == ENOENT) throw EngineError("Table does not exist: " + path, EngineError::NotFound);
        throw EngineError("Cannot open " + path + ": " + std::strerror(errno));
    }
    if (options.exclusive ? !tryLockRange(file_.fd(), kOpenLockOffset, 1, LockMode::Exclusive)
                          : !tryLockRange(file_.fd(), kOpenLockOffset, 1, LockMode::Shared))
        throw EngineError("Table is busy: " + name_ + " is open " + (options.exclusive ? "elsewhere" : "exclusively elsewhere"),
                          EngineError::Locked);
    if (options.readOnly) writeBlock_ = name_ + " is open read-only";
    else if (!file_.writable()) writeBlock_ = name_ + " is write-protected";

    inferred_ = !readSchema(path, schema_);
    {
        ScopedRangeLock g(file_.fd(), kDataLockOffset, 1, LockMode::Shared);
        std::string sample(size_t(std::min<uint64_t>(file_.size(), 64 * 1024)), '\0');
        sample.resize(file_.readAt(0, sample.data(), sample.size()));
        // A cut multi-byte character at the end of the sample is no reason to doubt UTF-8.
        while (!sample.empty() && !isValidUtf8(sample) && (uint8_t(sample.back()) & 0xC0) == 0x80) sample.pop_back();
        if (!sample.empty() && (uint8_t(sample.back()) & 0xC0) == 0xC0) sample.pop_back();
        cp_ = codePageFor(schema_.charset, sample);
        if (!cp_) throw EngineError(name_ + ": the character set " + schema_.charset + " is not known", EngineError::NotSupported);
        scan();
    }
    if (inferred_) {
        // No schema: comma-separated strings, as wide as the widest value.
        std::vector<int> widths;
        for (uint32_t r = 0; r < starts_.size(); ++r) {
            auto parts = splitVarying(cp_->toUtf8(lineBytes(r)), '"', ',');
            if (parts.size() > widths.size()) widths.resize(parts.size(), 1);
            for (size_t i = 0; i < parts.size(); ++i) widths[i] = std::max<int>(widths[i], int(parts[i].size()));
        }
        if (widths.empty()) widths.push_back(1);
        for (size_t i = 0; i < widths.size(); ++i) {
            FieldDef f;
            f.name = "FLD" + std::to_string(i + 1);
            f.type = FieldType::String;
            f.size = widths[i];
            schema_.fields.push_back(f);
        }
    }
}

void TxtStore::scan() {
    const uint64_t size = file_.size();
    if (size < scanned_) {  // replaced or cut by someone else: start over
        starts_.clear();
        ends_.clear();
        scanned_ = 0;
    }
    const bool quoting = !schema_.fixed && schema_.delimiter != '\0';
    std::string buf;
    uint64_t lineStart = scanned_;
    bool quoted = false;
    for (uint64_t pos = scanned_; pos < size;) {
        buf.resize(size_t(std::min<uint64_t>(kScanBlock, size - pos)));
        buf.resize(file_.readAt(pos, buf.data(), buf.size()));
        if (buf.empty()) break;
        for (size_t i = 0; i < buf.size(); ++i) {
            char c = buf[i];
            if (quoting && c == schema_.delimiter) quoted = !quoted;
            else if (c == '\n' && !quoted) {
                uint64_t end = pos + i;
                if (end > lineStart) {  // drop the CR of a CR LF pair
                    char prev = '\0';
                    if (i > 0) prev = buf[i - 1];
                    else file_.readAt(end - 1, &prev, 1);
                    if (prev == '\r') --end;
                }
                if (end > lineStart) {
                    starts_.push_back(lineStart);
                    ends_.push_back(end);
                }
                lineStart = pos + i + 1;
            }
        }
        pos += buf.size();
    }
    // A last line without its line end still counts: users' files often lack one.
    uint64_t end = size;
    while (end > lineStart) {
        char c;
        if (file_.readAt(end - 1, &c, 1) != 1 || (c != '\r' && c != 0x1A && c != ' ')) break;
        --end;
    }
    if (end > lineStart) {
        starts_.push_back(lineStart);
        ends_.push_back(end);
        lineStart = size;
    }
    scanned_ = lineStart;
}

std::string TxtStore::lineBytes(uint32_t recno) const {
    check(recno);
    std::string s(size_t(ends_[recno] - starts_[recno]), '\0');
    if (file_.readAt(starts_[recno], s.data(), s.size()) != s.size())
        throw EngineError(name_ + ": the file ends before record " + std::to_string(uint64_t(recno) + 1), EngineError::Damaged);
    return s;
}

std::vector<Value> TxtStore::decode(const std::string& raw, uint32_t recno) {
    std::vector<std::string> parts;
    std::string line = cp_->toUtf8(raw);
    if (schema_.fixed) {
        for (size_t i = 0; i < schema_.fields.size(); ++i) {
            size_t off = size_t(schema_.offsets[i]), w = size_t(schema_.fields[i].size);
            parts.push_back(off < raw.size() ? trim(cp_->toUtf8(raw.substr(off, w))) : std::string());
        }
    } else {
        parts = splitVarying(line, inferred_ ? '"' : schema_.delimiter, inferred_ ? ',' : schema_.separator);
    }
    std::vector<Value> out(schema_.fields.size());
    auto warn = [&](size_t i, const std::string& what) {
        if (warnings_.size() < 200)
            warnings_.push_back(name_ + ": record " + std::to_string(uint64_t(recno) + 1) + ", field " +
                                schema_.fields[i].name + ": " + what);
    };
    for (size_t i = 0; i < out.size() && i < parts.size(); ++i) {
        const std::string& s = parts[i];
        if (s.empty()) continue;
        switch (schema_.fields[i].type) {
        case FieldType::String: out[i] = Value::text(s); break;
        case FieldType::SmallInt:
        case FieldType::Integer:
        case FieldType::Word:
        case FieldType::AutoInc: {
            int64_t v;
            if (parseInt(s, v)) out[i] = Value::integer(v);
            else warn(i, "'" + s + "' is not a whole number");
            break;
        }
        case FieldType::Float:
        case FieldType::Currency:
        case FieldType::BCD:
            if (isNumber(s)) out[i] = Value::decimal(s[0] == '+' ? s.substr(1) : s);
            else warn(i, "'" + s + "' is not a number");
            break;
        case FieldType::Date: {
            Date d;
            if (parseTextDate(s, d)) out[i] = Value::date(d);
            else warn(i, "'" + s + "' is not a date");
            break;
        }
        case FieldType::Time: {
            Time t;
            if (parseTime(s, t)) out[i] = Value::time(t);
            else warn(i, "'" + s + "' is not a time");
            break;
        }
        case FieldType::DateTime: {
            DateTime dt;
            if (parseDateTime(s, dt)) out[i] = Value::dateTime(dt);
            else warn(i, "'" + s + "' is not a date and time");
            break;
        }
        case FieldType::Boolean: {
            bool b;
            if (parseLogical(s, b)) out[i] = Value::boolean(b);
            else warn(i, "'" + s + "' is not a logical value");
            break;
        }
        default: out[i] = Value::text(s); break;
        }
    }
    return out;
}

void TxtStore::readRecord(uint32_t recno, std::vector<Value>& out) { out = decode(lineBytes(recno), recno); }

std::string TxtStore::encode(const std::vector<Value>& values) const {
    if (values.size() != schema_.fields.size())
        throw EngineError(name_ + ": " + std::to_string(values.size()) + " values given for " +
                              std::to_string(schema_.fields.size()) + " fields",
                          EngineError::InvalidValue);
    std::string line;
    for (size_t i = 0; i < values.size(); ++i) {
        const FieldDef& f = schema_.fields[i];
        const Value& v = values[i];
        auto bad = [&](const std::string& why) { return EngineError("Field " + f.name + ": " + why, EngineError::InvalidValue); };
        std::string text;
        if (!v.isNull()) {
            try {
                switch (f.type) {
                case FieldType::String: text = v.toText(); break;
                case FieldType::SmallInt:
                case FieldType::Integer:
                case FieldType::Word:
                case FieldType::AutoInc: text = std::to_string(v.toInt()); break;
                case FieldType::Float:
                case FieldType::Currency:
                case FieldType::BCD:
                    if (v.kind() == Value::Kind::Decimal || v.kind() == Value::Kind::Int) text = v.toText();
                    else if (v.kind() == Value::Kind::String && isNumber(trim(v.asString()))) text = trim(v.asString());
                    else text = formatDouble(v.toFloat());
                    break;
                case FieldType::Date: {
                    // Narrow fixed columns get the 8-character form, still unambiguous.
                    text = formatDate(v.toDate());
                    if (schema_.fixed && f.size < 10) text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
                    break;
                }
                case FieldType::Time: text = formatTime(v.toTime()); break;
                case FieldType::DateTime: text = formatDateTime(v.toDateTime()); break;
                case FieldType::Boolean: text = v.toBool() ? "T" : "F"; break;
                default: text = v.toText(); break;
                }
            } catch (const EngineError& e) {
                throw bad(e.what());
            }
        }
        std::string bytes, badChar;
        if (!cp_->fromUtf8(text, bytes, &badChar)) throw bad("'" + badChar + "' cannot be written in " + cp_->name());
        if (bytes.find('\n') != std::string::npos || bytes.find('\r') != std::string::npos)
            throw bad("a text table cannot hold line breaks inside a value");
        if (f.type == FieldType::String && bytes.size() > size_t(f.size))
            throw bad("'" + text + "' is too long (" + std::to_string(bytes.size()) + " bytes; the field holds " +
                      std::to_string(f.size) + ")");
        if (schema_.fixed) {
            if (bytes.size() > size_t(f.size)) throw bad("'" + text + "' does not fit in " + std::to_string(f.size) + " columns");
            size_t off = size_t(schema_.offsets[i]);
            if (line.size() < off) line.resize(off, ' ');
            std::string cell = bytes;
            if (f.type != FieldType::String) cell.insert(0, size_t(f.size) - bytes.size(), ' ');
            else cell.resize(size_t(f.size), ' ');
            line.replace(off, std::min(line.size() - off, cell.size()), cell);
        } else {
            if (i) line += schema_.separator;
            if (f.type == FieldType::String && schema_.delimiter) {
                line += schema_.delimiter;
                for (char c : bytes) {
                    if (c == schema_.delimiter) line += c;  // doubled, so it reads back as one
                    line += c;
                }
                line += schema_.delimiter;
            } else {
                if (bytes.find(schema_.separator) != std::string::npos)
                    throw bad("'" + text + "' holds the separator");
                line += bytes;
            }
        }
    }
    if (schema_.fixed) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
    }
    return line;
}

uint32_t TxtStore::appendRecord(const std::vector<Value>& values) {
    requireWritable("add a record");
    std::string line = encode(values) + "\r\n";
    ScopedRangeLock g(file_.fd(), kDataLockOffset, 1, LockMode::Exclusive);
    scan();  // see what others appended
    uint64_t size = file_.size();
    char last = '\n';
    if (size > 0 && file_.readAt(size - 1, &last, 1) == 1 && last == 0x1A) {  // an old end-of-file mark: write over it
        --size;
        last = '\n';
        if (size > 0) file_.readAt(size - 1, &last, 1);
    }
    if (size > 0 && last != '\n') line.insert(0, "\r\n");
    file_.writeAt(size, line.data(), line.size());  // one write: the line is there whole or not at all
    scan();
    return uint32_t(starts_.size() - 1);
}

std::vector<std::string> TxtStore::allLines() const {
    std::vector<std::string> lines;
    lines.reserve(starts_.size());
    for (uint32_t r = 0; r < starts_.size(); ++r) lines.push_back(lineBytes(r));
    return lines;
}

void TxtStore::rewrite(const std::vector<std::string>& lines) {
    const std::string tmp = path_ + ".tmp-" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    File out;
    if (!out.open(tmp, File::Mode::CreateNew)) throw EngineError("Cannot create " + tmp + ": " + std::strerror(errno));
    if (!tryLockRange(out.fd(), kOpenLockOffset, 1, LockMode::Exclusive)) {
        ::unlink(tmp.c_str());
        throw EngineError("Cannot lock " + tmp, EngineError::Locked);
    }
    try {
        std::string all;
        for (const auto& l : lines) all += l + "\r\n";
        out.writeAt(0, all.data(), all.size());
        out.sync();
        if (::rename(tmp.c_str(), path_.c_str()) != 0) throw EngineError("Cannot replace " + path_ + ": " + std::strerror(errno));
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    dbf::fsyncDirectoryOf(path_);
    out.setPath(path_);
    file_ = std::move(out);
    starts_.clear();
    ends_.clear();
    scanned_ = 0;
    scan();
}

void TxtStore::updateRecord(uint32_t recno, const std::vector<Value>& values) {
    requireWritable("change a record");
    requireExclusive("change a record");
    check(recno);
    std::string line = encode(values);
    auto lines = allLines();
    lines[recno] = line;
    rewrite(lines);
}

bool TxtStore::deleteRecord(uint32_t recno) {
    requireWritable("delete a record");
    requireExclusive("delete a record");
    check(recno);
    auto lines = allLines();
    lines.erase(lines.begin() + recno);
    rewrite(lines);
    return true;
}

void TxtStore::zap(const ProgressFn& progress) {
    requireWritable("empty the table");
    requireExclusive("empty");
    if (progress && !progress(0, "Emptying " + name_)) throw EngineError("Emptying " + name_ + " was cancelled", EngineError::Aborted);
    rewrite({});
}

} // namespace

std::unique_ptr<TableStore> open(const std::string& path, const OpenOptions& options) {
    return std::make_unique<TxtStore>(path, options);
}

void create(const std::string& path, const std::vector<FieldDef>& fields, const CreateOptions& options) {
    if (fields.empty()) throw EngineError("A table needs at least one field", EngineError::InvalidValue);
    Schema s;
    s.charset = options.codePage.empty() ? "ANSI" : options.codePage;
    if (!codePageFor(s.charset, {})) throw EngineError("Code page " + options.codePage + " is not known", EngineError::NotSupported);
    for (const auto& d : fields) {
        const char* tw = typeWordOf(d.type);
        if (!tw)
            throw EngineError("Field " + d.name + ": a text table cannot hold " + engineTypeName(d.type) + " values",
                              EngineError::NotSupported);
        if (d.name.empty() || d.name.find(',') != std::string::npos)
            throw EngineError("Field '" + d.name + "': a text table's field names cannot be empty or hold commas",
                              EngineError::InvalidValue);
        FieldDef f = d;
        if (f.type == FieldType::AutoInc) f.type = FieldType::Integer;
        if (f.size <= 0) f.size = defaultWidth(f.type);
        s.fields.push_back(f);
        s.offsets.push_back(0);
        s.typeNames.push_back(tw);
    }
    File f;
    if (!f.open(path, File::Mode::CreateNew)) {
        if (errno == EEXIST) throw EngineError("Table already exists: " + path, EngineError::General);
        throw EngineError("Cannot create " + path + ": " + std::strerror(errno));
    }
    try {
        writeSchema(path, s);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

void deleteFiles(const std::string& path) {
    File f;
    if (!f.open(path, File::Mode::ReadWrite) && !f.open(path, File::Mode::ReadOnly)) {
        if (errno == ENOENT) throw EngineError("Table does not exist: " + path, EngineError::NotFound);
        throw EngineError("Cannot open " + path + ": " + std::strerror(errno));
    }
    if (!tryLockRange(f.fd(), kOpenLockOffset, 1, LockMode::Exclusive))
        throw EngineError("Table is busy: " + dbf::baseName(path) + " is open elsewhere", EngineError::Locked);
    std::string sch = dbf::findCompanion(path, "sch");
    if (!sch.empty()) ::unlink(sch.c_str());
    if (::unlink(path.c_str()) != 0) throw EngineError("Cannot delete " + path + ": " + std::strerror(errno));
}

} // namespace trv::txt
