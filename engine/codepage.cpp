#include "codepage.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace trv {

namespace {

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when malformed.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t len;
    uint32_t min;
    if (c < 0x80) { cp = c; return 1; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Latin-1 rendering of bytes nothing else could decode, so no byte is ever dropped.
void appendLatin1(std::string& out, const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) appendUtf8(out, static_cast<unsigned char>(p[i]));
}

class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }
    void reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

private:
    iconv_t cd_;
};

class SingleByteCodePage final : public CodePage {
public:
    SingleByteCodePage(std::string name, const std::array<uint32_t, 256>& table) : CodePage(std::move(name)) {
        for (int b = 0; b < 256; ++b) {
            std::string u;
            appendUtf8(u, table[b]);
            utf8_[b] = u;
            asciiIdentity_ = asciiIdentity_ && (b >= 0x80 || table[b] == uint32_t(b));
        }
        for (int b = 0; b < 256; ++b) reverse_.emplace(table[b], uint8_t(b));  // first wins
    }
    bool singleByte() const override { return true; }

    std::string toUtf8(const char* data, size_t n) const override {
        // Most stored text is plain ASCII: copy it in one go.
        size_t ascii = 0;
        if (asciiIdentity_)
            while (ascii < n && static_cast<unsigned char>(data[ascii]) < 0x80) ++ascii;
        if (ascii == n) return std::string(data, n);
        std::string out;
        out.reserve(n + n / 4);
        out.append(data, ascii);
        for (size_t i = ascii; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(data[i]);
            if (c < 0x80 && asciiIdentity_) out += char(c);
            else out += utf8_[c];
        }
        return out;
    }

    bool fromUtf8(std::string_view s, std::string& out, std::string* bad) const override {
        out.clear();
        out.reserve(s.size());
        for (size_t i = 0; i < s.size();) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x80 && asciiIdentity_) {
                out += char(c);
                ++i;
                continue;
            }
            uint32_t cp;
            size_t len = decodeUtf8(s, i, cp);
            if (len == 0) {
                if (bad) *bad = "byte 0x" + hex(c);
                return false;
            }
            auto it = reverse_.find(cp);
            if (it == reverse_.end()) {
                if (bad) *bad = std::string(s.substr(i, len));
                return false;
            }
            out += char(it->second);
            i += len;
        }
        return true;
    }

private:
    static std::string hex(unsigned char c) {
        static const char* d = "0123456789ABCDEF";
        return std::string{d[c >> 4], d[c & 15]};
    }
    std::array<std::string, 256> utf8_;
    std::unordered_map<uint32_t, uint8_t> reverse_;
    bool asciiIdentity_ = true;
};

class Utf8CodePage final : public CodePage {
public:
    Utf8CodePage() : CodePage("UTF-8") {}
    bool singleByte() const override { return false; }
    std::string toUtf8(const char* data, size_t n) const override {
        std::string_view s(data, n);
        if (isValidUtf8(s)) return std::string(s);
        std::string out;
        for (size_t i = 0; i < n;) {
            uint32_t cp;
            size_t len = decodeUtf8(s, i, cp);
            if (len == 0) {
                appendLatin1(out, data + i, 1);
                ++i;
            } else {
                out.append(data + i, len);
                i += len;
            }
        }
        return out;
    }
    bool fromUtf8(std::string_view s, std::string& out, std::string* bad) const override {
        if (!isValidUtf8(s)) {
            if (bad) *bad = "invalid UTF-8";
            return false;
        }
        out.assign(s);
        return true;
    }
};

class IconvCodePage final : public CodePage {
public:
    IconvCodePage(std::string name, const std::string& iconvName)
        : CodePage(std::move(name)), in_("UTF-8", iconvName.c_str()), out_(iconvName.c_str(), "UTF-8") {}
    bool usable() const { return in_.ok() && out_.ok(); }
    bool singleByte() const override { return false; }

    std::string toUtf8(const char* data, size_t n) const override {
        std::lock_guard<std::mutex> g(m_);
        in_.reset();
        std::string out;
        std::vector<char> buf(n * 4 + 16);
        char* src = const_cast<char*>(data);
        size_t left = n;
        while (left > 0) {
            char* dst = buf.data();
            size_t room = buf.size();
            size_t r = iconv(in_.get(), &src, &left, &dst, &room);
            out.append(buf.data(), dst - buf.data());
            if (r == size_t(-1)) {
                if (errno == E2BIG) continue;
                // An undecodable or cut-off sequence: keep its first byte as Latin-1.
                appendLatin1(out, src, 1);
                ++src;
                --left;
                in_.reset();
            }
        }
        return out;
    }

    bool fromUtf8(std::string_view s, std::string& out, std::string* bad) const override {
        std::lock_guard<std::mutex> g(m_);
        out_.reset();
        out.clear();
        std::vector<char> buf(s.size() * 2 + 16);
        char* src = const_cast<char*>(s.data());
        size_t left = s.size();
        while (left > 0) {
            char* dst = buf.data();
            size_t room = buf.size();
            size_t r = iconv(out_.get(), &src, &left, &dst, &room);
            out.append(buf.data(), dst - buf.data());
            if (r == size_t(-1)) {
                if (errno == E2BIG) continue;
                if (bad) {
                    size_t off = size_t(src - s.data());
                    uint32_t cp;
                    size_t len = decodeUtf8(s, off, cp);
                    *bad = len ? std::string(s.substr(off, len)) : "invalid UTF-8";
                }
                return false;
            }
            if (r > 0) {
                // glibc counts irreversible (substituted) conversions here.
                if (bad) *bad = "a character";
                return false;
            }
        }
        char* dst = buf.data();
        size_t room = buf.size();
        iconv(out_.get(), nullptr, nullptr, &dst, &room);
        out.append(buf.data(), dst - buf.data());
        return true;
    }

private:
    mutable std::mutex m_;
    mutable Iconv in_;
    mutable Iconv out_;
};

std::string upper(std::string_view s) {
    std::string r;
    for (char c : s) {
        if (c == ' ') continue;
        r += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    }
    return r;
}

bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool isMultiByte(const std::string& canon) {
    return canon == "CP932" || canon == "CP936" || canon == "CP949" || canon == "CP950";
}

std::string iconvNameOf(const std::string& canon) {
    if (canon == "CP10000") return "MACINTOSH";
    if (canon == "CP10029") return "MAC-CENTRALEUROPE";
    return canon;
}

// Polish and Czech DOS code pages that iconv lacks: code page 437 with the
// national letters put in place of some accented Latin ones.
const std::map<int, std::vector<std::pair<int, uint32_t>>>& dosVariants() {
    static const std::map<int, std::vector<std::pair<int, uint32_t>>> v = {
        {620,
         {{0x86, 0x0105}, {0x8D, 0x0107}, {0x8F, 0x0104}, {0x90, 0x0118}, {0x91, 0x0119}, {0x92, 0x0142},
          {0x95, 0x0106}, {0x98, 0x015A}, {0x9C, 0x0141}, {0x9E, 0x015B}, {0xA0, 0x0179}, {0xA1, 0x017B},
          {0xA2, 0x00F3}, {0xA3, 0x00D3}, {0xA4, 0x0144}, {0xA5, 0x0143}, {0xA6, 0x017A}, {0xA7, 0x017C}}},
        {895,
         {{0x80, 0x010C}, {0x81, 0x00FC}, {0x82, 0x00E9}, {0x83, 0x010F}, {0x84, 0x00E4}, {0x85, 0x010E},
          {0x86, 0x0164}, {0x87, 0x010D}, {0x88, 0x011B}, {0x89, 0x011A}, {0x8A, 0x0139}, {0x8B, 0x00CD},
          {0x8C, 0x013E}, {0x8D, 0x013A}, {0x8E, 0x00C4}, {0x8F, 0x00C1}, {0x90, 0x00C9}, {0x91, 0x017E},
          {0x92, 0x017D}, {0x93, 0x00F4}, {0x94, 0x00F6}, {0x95, 0x00D3}, {0x96, 0x016F}, {0x97, 0x00DA},
          {0x98, 0x00FD}, {0x99, 0x00D6}, {0x9A, 0x00DC}, {0x9B, 0x0160}, {0x9C, 0x013D}, {0x9D, 0x00DD},
          {0x9E, 0x0158}, {0x9F, 0x0165}, {0xA0, 0x00E1}, {0xA1, 0x00ED}, {0xA2, 0x00F3}, {0xA3, 0x00FA},
          {0xA4, 0x0148}, {0xA5, 0x0147}, {0xA6, 0x016E}, {0xA7, 0x00D4}, {0xA8, 0x0161}, {0xA9, 0x0159},
          {0xAA, 0x0155}, {0xAB, 0x0154}, {0xAC, 0x00BC}, {0xAD, 0x00A7}}},
    };
    return v;
}

// The Unicode code point of every byte, or false when iconv does not know the code page.
bool buildTable(const std::string& iconvName, std::array<uint32_t, 256>& table) {
    Iconv cd("UTF-32LE", iconvName.c_str());
    if (!cd.ok()) return false;
    std::vector<bool> defined(256, false);
    for (int b = 0; b < 256; ++b) {
        cd.reset();
        char in = char(b);
        char outBuf[16];
        char* src = &in;
        size_t left = 1;
        char* dst = outBuf;
        size_t room = sizeof outBuf;
        size_t r = iconv(cd.get(), &src, &left, &dst, &room);
        if (r != size_t(-1) && dst - outBuf == 4) {
            table[b] = uint32_t(uint8_t(outBuf[0])) | uint32_t(uint8_t(outBuf[1])) << 8 |
                       uint32_t(uint8_t(outBuf[2])) << 16 | uint32_t(uint8_t(outBuf[3])) << 24;
            defined[b] = true;
        }
    }
    // Undefined bytes take the C1/Latin-1 code point of their own value; should a
    // defined byte already use that one, a private-use point keeps them apart.
    std::unordered_map<uint32_t, int> used;
    for (int b = 0; b < 256; ++b)
        if (defined[b]) used.emplace(table[b], b);
    for (int b = 0; b < 256; ++b) {
        if (defined[b]) continue;
        table[b] = used.count(uint32_t(b)) ? 0xF700u + uint32_t(b) : uint32_t(b);
    }
    return true;
}

std::shared_ptr<const CodePage> makeCodePage(const std::string& canon) {
    if (canon == "UTF-8") return std::make_shared<Utf8CodePage>();
    if (isMultiByte(canon)) {
        auto cp = std::make_shared<IconvCodePage>(canon, iconvNameOf(canon));
        if (!cp->usable()) return nullptr;
        return cp;
    }
    std::array<uint32_t, 256> table{};
    int number = canon.rfind("CP", 0) == 0 && allDigits(canon.substr(2)) ? std::stoi(canon.substr(2)) : 0;
    auto variant = dosVariants().find(number);
    if (variant != dosVariants().end()) {
        if (!buildTable("CP437", table)) return nullptr;
        for (auto [b, cp] : variant->second) table[b] = cp;
    } else if (!buildTable(iconvNameOf(canon), table)) {
        return nullptr;
    }
    return std::make_shared<SingleByteCodePage>(canon, table);
}

} // namespace

std::string CodePage::canonicalName(std::string_view name) {
    std::string u = upper(name);
    if (u.empty()) return {};
    if (u == "UTF-8" || u == "UTF8") return "UTF-8";
    static const std::map<std::string, std::string> aliases = {
        {"GBK", "CP936"},       {"GB2312", "CP936"},      {"BIG5", "CP950"},        {"SHIFT_JIS", "CP932"},
        {"SJIS", "CP932"},      {"UHC", "CP949"},         {"MAZOVIA", "CP620"},     {"KAMENICKY", "CP895"},
        {"MACINTOSH", "CP10000"}, {"MAC", "CP10000"},     {"MACCYRILLIC", "CP10007"}, {"MAC-CYRILLIC", "CP10007"},
        {"MAC-CENTRALEUROPE", "CP10029"}, {"LATIN1", "ISO-8859-1"}, {"ANSI", "CP1252"},
    };
    if (auto it = aliases.find(u); it != aliases.end()) return it->second;
    // Code page numbers have at most five digits; longer ones name nothing
    // (and would overflow a number).
    auto number = [](const std::string& digits) -> std::string {
        if (!allDigits(digits) || digits.size() > 5) return {};
        return "CP" + std::to_string(std::stoi(digits));
    };
    for (const char* prefix : {"CP", "WINDOWS-", "IBM", "MS", "DOS"}) {
        std::string p = prefix;
        if (u.rfind(p, 0) == 0) {
            if (allDigits(u.substr(p.size()))) return number(u.substr(p.size()));
        }
    }
    if (allDigits(u)) return number(u);
    if (u.rfind("ISO-8859-", 0) == 0 || u.rfind("ISO8859-", 0) == 0) {
        std::string n = u.substr(u.find('-', 4) + 1);
        if (allDigits(n)) return "ISO-8859-" + n;
    }
    return {};
}

std::shared_ptr<const CodePage> CodePage::get(std::string_view name) {
    std::string canon = canonicalName(name);
    if (canon.empty()) return nullptr;
    static std::mutex m;
    static std::map<std::string, std::shared_ptr<const CodePage>> cache;
    std::lock_guard<std::mutex> g(m);
    auto it = cache.find(canon);
    if (it != cache.end()) return it->second;
    auto cp = makeCodePage(canon);
    cache.emplace(canon, cp);  // remembers failures too
    return cp;
}

bool isValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        uint32_t cp;
        size_t len = decodeUtf8(s, i, cp);
        if (!len) return false;
        i += len;
    }
    return true;
}

} // namespace trv
