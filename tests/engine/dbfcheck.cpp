#include "dbfcheck.h"

#include <iconv.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "engine/error.h"
#include "engine/store.h"

namespace trvtest {

using namespace trv;

namespace {

std::string shellQuote(const std::string& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() + 0 && s[i + 1] == 'x') {
            out += char(std::strtol(s.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return out;
}

// Text in a code page to UTF-8 through the C library's iconv, so that the
// engine's own conversion tables are checked too. False when iconv cannot.
bool iconvToUtf8(const std::string& codePage, const std::string& in, std::string& out) {
    iconv_t cd = iconv_open("UTF-8", codePage.c_str());
    if (cd == iconv_t(-1)) return false;
    out.assign(in.size() * 4 + 4, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (r == size_t(-1)) return false;
    out.resize(out.size() - dstLeft);
    return true;
}

bool isAscii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

double unixSeconds(const DateTime& dt) {
    return (double(dt.date.jdn) - 2440588.0) * 86400.0 + dt.time.ms / 1000.0;
}

bool sameNumber(double a, double b) {
    return a == b || std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b));
}

// One value: empty string when they agree, else why not.
std::string compareValue(const DumpField& f, const Value& ours, bool theirsNull, const std::string& theirs,
                         const std::string& codePage, int version) {
    const bool foxBinary = version == 0x30 || version == 0x31 || version == 0x32;
    const bool emptyTheirs = theirsNull || theirs.empty();
    if (f.type == 'V' && emptyTheirs) return "";  // the reader does not know VFP varchar
    switch (f.type) {
    case 'C':
    case 'M':
    case 'G':
    case 'P':
    case 'V':
    case 'Q':
    case 'B':
        if (f.type == 'B' && foxBinary) break;  // VFP double, handled below
        if (emptyTheirs) return ours.isNull() || (ours.kind() == Value::Kind::String && ours.asString().empty()) ||
                                        (ours.kind() == Value::Kind::Bytes && ours.asBytes().empty())
                                    ? ""
                                    : "expected empty";
        if (ours.kind() == Value::Kind::Bytes) {
            const Bytes& b = ours.asBytes();
            return std::string(b.begin(), b.end()) == theirs ? "" : "bytes differ";
        }
        if (ours.kind() != Value::Kind::String) return "expected text";
        {
            std::string utf8;
            if (isAscii(theirs)) utf8 = theirs;
            else if (codePage.empty() || !iconvToUtf8(codePage, theirs, utf8)) {
                return "";  // no independent conversion for this code page
            }
            return ours.asString() == utf8 ? "" : "text differs";
        }
    default:
        break;
    }
    // Reader limitations, not differences: it knows neither VFP's O fields nor
    // that a zeroed VFP date-time is empty (it gives day 0 of the Julian calendar).
    if (f.type == 'O' && foxBinary && emptyTheirs) return "";
    if ((f.type == 'T' || f.type == '@') && theirs == "-210866803200") return ours.isNull() ? "" : "expected null";
    if (emptyTheirs) return ours.isNull() ? "" : "expected null";
    if (ours.isNull()) return "unexpected null";
    switch (f.type) {
    case 'D': {
        int y, m, d;
        ours.toDate().toYmd(y, m, d);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
        return theirs == buf ? "" : std::string("date ") + buf;
    }
    case 'L':
        return (ours.toBool() ? "1" : "0") == theirs ? "" : "logical differs";
    case 'T':
    case '@':
        return sameNumber(unixSeconds(ours.toDateTime()), std::strtod(theirs.c_str(), nullptr)) ? "" : "date-time differs";
    default: {
        double t = std::strtod(theirs.c_str(), nullptr);
        // The reader scales currency by the declared decimals (VFP always
        // implies 4), and reads a negative currency beyond 32 bits with its
        // high word unsigned.
        if (f.type == 'Y' && f.decimals == 0) t /= 10000.0;
        if (f.type == 'Y' && t < -1e15) return "";
        double o = ours.toFloat();
        return sameNumber(o, t) ? "" : "number " + ours.toText();
    }
    }
}

std::string shown(const std::string& s) { return s.size() > 60 ? s.substr(0, 60) + "..." : s; }

} // namespace

Dump perlDump(const std::string& path) {
    Dump d;
    std::string cmd = "perl " + shellQuote(std::string(TRV_TEST_TOOLS) + "/dbf_dump.pl") + " " + shellQuote(path) + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        d.error = "cannot run perl";
        return d;
    }
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int rc = ::pclose(p);
    if (rc != 0) {
        d.error = text;
        return d;
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VERSION ", 0) == 0) {
            d.version = int(std::strtol(line.c_str() + 8, nullptr, 16));
        } else if (line.rfind("COUNT ", 0) == 0) {
            d.count = std::atol(line.c_str() + 6);
        } else if (line.rfind("FIELD ", 0) == 0) {
            // Names may hold blanks (dBase 7): the last three words are type, length, decimals.
            auto parts = split(line.substr(6), ' ');
            if (parts.size() < 4) continue;
            size_t n = parts.size();
            std::string name = parts[0];
            for (size_t i = 1; i + 3 < n; ++i) name += " " + parts[i];
            d.fields.push_back(DumpField{name, parts[n - 3].empty() ? '?' : parts[n - 3][0], std::atoi(parts[n - 2].c_str()),
                                         std::atoi(parts[n - 1].c_str())});
        } else if (line.rfind("REC ", 0) == 0) {
            // REC <n> <deleted> <values joined by tabs>
            size_t a = line.find(' ', 4);
            if (a == std::string::npos) continue;
            DumpRecord r;
            r.deleted = line[a + 1] == '1';
            std::string rest = a + 3 <= line.size() ? line.substr(a + 3) : std::string();
            for (const auto& v : split(rest, '\t')) {
                r.nulls.push_back(v == "\\N");
                r.values.push_back(v == "\\N" ? std::string() : unescape(v));
            }
            d.records.push_back(std::move(r));
        }
    }
    d.ok = true;
    return d;
}

std::vector<std::string> compareWithEngine(const std::string& path, const Dump& dump, long records) {
    std::vector<std::string> diffs;
    auto store = openTableStore(path, TableType::Default, OpenOptions{false, true});
    const auto& fields = store->fields();
    long count = long(store->recordCount());
    if (records < 0) {
        if (count != dump.count)
            diffs.push_back("record count " + std::to_string(count) + ", reader says " + std::to_string(dump.count));
        records = std::min<long>(count, long(dump.records.size()));
    }
    if (fields.size() != dump.fields.size()) {
        diffs.push_back("field count " + std::to_string(fields.size()) + ", reader says " +
                        std::to_string(dump.fields.size()));
        return diffs;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        const auto& t = dump.fields[i];
        if (!iequals(fields[i].name, t.name) && isAscii(t.name))
            diffs.push_back("field " + std::to_string(i + 1) + " is " + fields[i].name + ", reader says " + t.name);
        if (fields[i].nativeType != t.type)
            diffs.push_back("field " + t.name + " type " + std::string(1, fields[i].nativeType) + ", reader says " +
                            std::string(1, t.type));
        if (fields[i].size != t.length)
            diffs.push_back("field " + t.name + " size " + std::to_string(fields[i].size) + ", reader says " +
                            std::to_string(t.length));
    }
    std::vector<Value> row;
    for (long r = 0; r < records && r < long(dump.records.size()); ++r) {
        const auto& rec = dump.records[size_t(r)];
        if (store->isDeleted(uint32_t(r)) != rec.deleted)
            diffs.push_back("record " + std::to_string(r + 1) + " deleted flag differs");
        store->readRecord(uint32_t(r), row);
        for (size_t i = 0; i < fields.size() && i < rec.values.size(); ++i) {
            std::string why = compareValue(dump.fields[i], row[i], rec.nulls[i], rec.values[i], store->codePage(), dump.version);
            if (!why.empty())
                diffs.push_back("record " + std::to_string(r + 1) + " field " + dump.fields[i].name + ": " + why +
                                " (engine '" + shown(row[i].isNull() ? "null" : row[i].toText()) + "', reader '" +
                                shown(rec.values[i]) + "')");
            if (diffs.size() > 20) return diffs;
        }
    }
    return diffs;
}

} // namespace trvtest
