#include "keyexpr.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "codepage.h"
#include "error.h"

namespace trv {

namespace {

constexpr int MaxDepth = 200;
constexpr int MaxWidth = 65535;

// A value while an expression runs. Text is in the table's code page; a
// date is a Julian day, 0 when blank.
struct KV {
    KeyType t = KeyType::Character;
    std::string s;
    double n = 0;
    int32_t d = 0;
    bool b = false;
};

KV text(std::string s) { KV v; v.t = KeyType::Character; v.s = std::move(s); return v; }
KV number(double n) { KV v; v.t = KeyType::Numeric; v.n = n; return v; }
KV date(int32_t jdn) { KV v; v.t = KeyType::Date; v.d = jdn; return v; }
KV logical(bool b) { KV v; v.t = KeyType::Logical; v.b = b; return v; }

const char* typeName(KeyType t) {
    switch (t) {
    case KeyType::Character: return "character";
    case KeyType::Numeric: return "numeric";
    case KeyType::Date: return "date";
    case KeyType::Logical: return "logical";
    }
    return "?";
}

std::string upperAscii(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    return r;
}

std::string lowerAscii(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return r;
}

std::string fit(std::string s, int width) {
    s.resize(size_t(std::max(width, 0)), ' ');
    return s;
}

std::string rtrim(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
    return std::string(s.substr(0, e));
}

std::string ltrim(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && s[b] == ' ') ++b;
    return std::string(s.substr(b));
}

// Half away from zero, as dBase rounds; the nudge keeps 2.675 (stored a
// hair below) from rounding down.
double roundTo(double x, int dec) {
    double scale = std::pow(10.0, dec);
    double r = std::floor(std::fabs(x) * scale + 0.5 + 1e-9) / scale;
    return x < 0 ? -r : r;
}

std::string strOf(double x, int len, int dec) {
    len = std::clamp(len, 1, 255);
    dec = std::clamp(dec, 0, 18);
    if (dec > 0 && dec > len - 2) dec = std::max(0, len - 2);
    if (!std::isfinite(x)) return std::string(size_t(len), '*');
    double r = roundTo(x, dec);
    if (r == 0) r = 0;  // no "-0"
    char buf[400];
    int n = std::snprintf(buf, sizeof buf, "%*.*f", len, dec, r);
    if (n < 0 || n > len) return std::string(size_t(len), '*');
    return std::string(buf, size_t(n));
}

double valOf(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    size_t start = i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
    }
    if (!digits) return 0;
    double d = 0;
    std::string t(s.substr(start, i - start));
    if (!parseDouble(t, d)) return 0;
    return d;
}

// CTOD in the American form (MM/DD/YY or MM/DD/YYYY); two-digit years are
// of the 1900s. A text that is not a date gives a blank date.
int32_t ctod(std::string_view s) {
    int part[3] = {0, 0, 0}, digits[3] = {0, 0, 0};
    int k = 0;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            if (k > 2) return 0;
            part[k] = part[k] * 10 + (c - '0');
            if (++digits[k] > 4) return 0;
        } else if (c == '/' || c == '-' || c == '.') {
            if (++k > 2) return 0;
        } else if (c != ' ') {
            return 0;
        }
    }
    if (k != 2 || !digits[0] || !digits[1] || !digits[2]) return 0;
    int y = part[2];
    if (digits[2] <= 2) y += 1900;
    if (!Date::validYmd(y, part[0], part[1])) return 0;
    return Date::fromYmd(y, part[0], part[1]).jdn;
}

std::string dtos(int32_t jdn) {
    if (jdn == 0) return std::string(8, ' ');
    int y, m, d;
    Date{jdn}.toYmd(y, m, d);
    if (y < 0 || y > 9999) return std::string(8, ' ');
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
    return buf;
}

std::string dtoc(int32_t jdn) {
    if (jdn == 0) return "  /  /  ";
    int y, m, d;
    Date{jdn}.toYmd(y, m, d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%02d", m, d, ((y % 100) + 100) % 100);
    return buf;
}

// Text comparison as dBase does it with SET EXACT OFF: '=' is true when the
// left side begins with the right one; ordering compares blank-padded.
int compareText(std::string_view a, std::string_view b) {
    size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? (unsigned char)a[i] : ' ';
        unsigned char y = i < b.size() ? (unsigned char)b[i] : ' ';
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

struct FieldSlot {
    int index;
    KeyType type;
    int width;
};

} // namespace

std::string sortableDouble(double d) {
    if (d == 0 || std::isnan(d)) d = 0;  // one zero, and NaN sorts with it
    uint64_t bits = std::bit_cast<uint64_t>(d);
    bits = (bits & 0x8000000000000000ull) ? ~bits : bits | 0x8000000000000000ull;
    std::string r(8, '\0');
    for (int i = 0; i < 8; ++i) r[size_t(i)] = char(uint8_t(bits >> (8 * (7 - i))));
    return r;
}

struct KeyExpr::Node {
    KeyType type = KeyType::Character;
    int width = 0;
    bool literal = false;  // a number literal: value in num
    double num = 0;
    std::function<KV(const KeyRecord&)> eval;
};

struct KeyExpr::Impl {
    std::string text;
    std::shared_ptr<const CodePage> cp;
    std::shared_ptr<Node> root;
    std::vector<int> refs;
    int plain = -1;
};

namespace {

using NodeP = std::shared_ptr<KeyExpr::Node>;

class Parser {
public:
    Parser(std::string_view s, const std::vector<FieldDef>& fields, const std::shared_ptr<const CodePage>& cp,
           std::vector<int>& refs)
        : s_(s), fields_(fields), cp_(cp), refs_(refs) {}

    NodeP parse() {
        NodeP n = orExpr();
        skip();
        if (pos_ < s_.size()) fail("unexpected '" + std::string(s_.substr(pos_, 12)) + "'");
        return n;
    }

    [[noreturn]] void fail(const std::string& why) const {
        throw EngineError("Cannot use key expression \"" + std::string(s_) + "\": " + why, EngineError::BadExpression);
    }

private:
    struct DepthGuard {
        explicit DepthGuard(Parser& p) : p_(p) {
            if (++p_.depth_ > MaxDepth) p_.fail("it is nested too deeply");
        }
        ~DepthGuard() { --p_.depth_; }
        Parser& p_;
    };

    void skip() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
    }
    bool peek(std::string_view t) {
        skip();
        if (s_.size() - pos_ < t.size()) return false;
        for (size_t i = 0; i < t.size(); ++i) {
            char a = s_[pos_ + i], b = t[i];
            if (a >= 'a' && a <= 'z') a = char(a - 32);
            if (a != b) return false;
        }
        return true;
    }
    bool accept(std::string_view t) {
        if (!peek(t)) return false;
        pos_ += t.size();
        return true;
    }
    void expect(char c) {
        skip();
        if (pos_ >= s_.size() || s_[pos_] != c) {
            if (pos_ >= s_.size()) fail(std::string("'") + c + "' is missing at the end");
            fail(std::string("'") + c + "' expected at position " + std::to_string(pos_ + 1));
        }
        ++pos_;
    }

    static NodeP make(KeyType t, int width, std::function<KV(const KeyRecord&)> f) {
        auto n = std::make_shared<KeyExpr::Node>();
        n->type = t;
        n->width = std::clamp(width, 0, MaxWidth);
        n->eval = std::move(f);
        return n;
    }

    void need(const NodeP& n, KeyType t, const std::string& what) const {
        if (n->type != t) fail(what + " needs a " + typeName(t) + " value, not a " + typeName(n->type) + " one");
    }

    NodeP orExpr() {
        DepthGuard g(*this);
        NodeP l = andExpr();
        while (accept(".OR.")) {
            NodeP r = andExpr();
            need(l, KeyType::Logical, ".OR.");
            need(r, KeyType::Logical, ".OR.");
            l = make(KeyType::Logical, 1, [l, r](const KeyRecord& rec) { return logical(l->eval(rec).b || r->eval(rec).b); });
        }
        return l;
    }

    NodeP andExpr() {
        NodeP l = notExpr();
        while (accept(".AND.")) {
            NodeP r = notExpr();
            need(l, KeyType::Logical, ".AND.");
            need(r, KeyType::Logical, ".AND.");
            l = make(KeyType::Logical, 1, [l, r](const KeyRecord& rec) { return logical(l->eval(rec).b && r->eval(rec).b); });
        }
        return l;
    }

    NodeP notExpr() {
        DepthGuard g(*this);
        if (accept(".NOT.") || (peek("!") && !peek("!=") && accept("!"))) {
            NodeP n = notExpr();
            need(n, KeyType::Logical, ".NOT.");
            return make(KeyType::Logical, 1, [n](const KeyRecord& rec) { return logical(!n->eval(rec).b); });
        }
        return comparison();
    }

    NodeP comparison() {
        NodeP l = additive();
        static const char* const ops[] = {"==", "<>", "!=", "<=", ">=", "=", "#", "<", ">", "$"};
        for (const char* op : ops) {
            if (!accept(op)) continue;
            std::string o = op;
            NodeP r = additive();
            if (l->type != r->type) fail("'" + o + "' compares a " + typeName(l->type) + " value with a " + typeName(r->type) + " one");
            if (o == "$") {
                need(l, KeyType::Character, "'$'");
                return make(KeyType::Logical, 1, [l, r](const KeyRecord& rec) {
                    return logical(r->eval(rec).s.find(l->eval(rec).s) != std::string::npos);
                });
            }
            if (l->type == KeyType::Logical && o != "=" && o != "==" && o != "<>" && o != "#" && o != "!=")
                fail("logical values can only be compared for equality");
            KeyType t = l->type;
            return make(KeyType::Logical, 1, [l, r, o, t](const KeyRecord& rec) {
                KV a = l->eval(rec), b = r->eval(rec);
                int c;
                if (t == KeyType::Character) {
                    if (o == "==") return logical(a.s == b.s);
                    if (o == "=" || o == "<>" || o == "#" || o == "!=") {
                        // non-exact: the right side decides how much is compared
                        bool eq = a.s.size() >= b.s.size() ? a.s.compare(0, b.s.size(), b.s) == 0 : compareText(a.s, b.s) == 0;
                        return logical(o == "=" ? eq : !eq);
                    }
                    c = compareText(a.s, b.s);
                } else if (t == KeyType::Numeric) {
                    c = a.n < b.n ? -1 : (a.n > b.n ? 1 : 0);
                } else if (t == KeyType::Date) {
                    c = a.d < b.d ? -1 : (a.d > b.d ? 1 : 0);
                } else {
                    c = a.b == b.b ? 0 : 1;
                }
                if (o == "==" || o == "=") return logical(c == 0);
                if (o == "<>" || o == "#" || o == "!=") return logical(c != 0);
                if (o == "<") return logical(c < 0);
                if (o == ">") return logical(c > 0);
                if (o == "<=") return logical(c <= 0);
                return logical(c >= 0);
            });
        }
        return l;
    }

    NodeP additive() {
        NodeP l = multiplicative();
        for (;;) {
            skip();
            if (peek("->")) break;
            bool plus = accept("+");
            if (!plus && !accept("-")) break;
            NodeP r = multiplicative();
            l = plus ? add(l, r) : subtract(l, r);
        }
        return l;
    }

    NodeP add(const NodeP& l, const NodeP& r) {
        if (l->type == KeyType::Character && r->type == KeyType::Character)
            return make(KeyType::Character, l->width + r->width,
                        [l, r](const KeyRecord& rec) { return text(l->eval(rec).s + r->eval(rec).s); });
        if (l->type == KeyType::Numeric && r->type == KeyType::Numeric)
            return make(KeyType::Numeric, 8, [l, r](const KeyRecord& rec) { return number(l->eval(rec).n + r->eval(rec).n); });
        if (l->type == KeyType::Date && r->type == KeyType::Numeric)
            return make(KeyType::Date, 8, [l, r](const KeyRecord& rec) { return shift(l->eval(rec).d, r->eval(rec).n); });
        if (l->type == KeyType::Numeric && r->type == KeyType::Date)
            return make(KeyType::Date, 8, [l, r](const KeyRecord& rec) { return shift(r->eval(rec).d, l->eval(rec).n); });
        fail(std::string("'+' cannot join a ") + typeName(l->type) + " value and a " + typeName(r->type) + " one");
    }

    NodeP subtract(const NodeP& l, const NodeP& r) {
        if (l->type == KeyType::Character && r->type == KeyType::Character)
            // '-' moves the left side's trailing blanks to the end
            return make(KeyType::Character, l->width + r->width, [l, r](const KeyRecord& rec) {
                std::string a = l->eval(rec).s, t = rtrim(a);
                return text(t + r->eval(rec).s + std::string(a.size() - t.size(), ' '));
            });
        if (l->type == KeyType::Numeric && r->type == KeyType::Numeric)
            return make(KeyType::Numeric, 8, [l, r](const KeyRecord& rec) { return number(l->eval(rec).n - r->eval(rec).n); });
        if (l->type == KeyType::Date && r->type == KeyType::Numeric)
            return make(KeyType::Date, 8, [l, r](const KeyRecord& rec) { return shift(l->eval(rec).d, -r->eval(rec).n); });
        if (l->type == KeyType::Date && r->type == KeyType::Date)
            return make(KeyType::Numeric, 8, [l, r](const KeyRecord& rec) {
                KV a = l->eval(rec), b = r->eval(rec);
                return number(a.d && b.d ? double(a.d) - double(b.d) : 0);
            });
        fail(std::string("'-' cannot take a ") + typeName(r->type) + " value from a " + typeName(l->type) + " one");
    }

    static KV shift(int32_t jdn, double days) {
        if (jdn == 0 || !std::isfinite(days) || std::fabs(days) > 1e7) return date(jdn);
        return date(jdn + int32_t(std::trunc(days)));
    }

    NodeP multiplicative() {
        NodeP l = unary();
        for (;;) {
            char op = 0;
            if (accept("*")) op = '*';
            else if (accept("/")) op = '/';
            else if (accept("%")) op = '%';
            else break;
            NodeP r = unary();
            need(l, KeyType::Numeric, std::string("'") + op + "'");
            need(r, KeyType::Numeric, std::string("'") + op + "'");
            l = make(KeyType::Numeric, 8, [l, r, op](const KeyRecord& rec) {
                double a = l->eval(rec).n, b = r->eval(rec).n;
                if (op == '*') return number(a * b);
                if (b == 0) return number(0);
                return number(op == '/' ? a / b : std::fmod(a, b));
            });
        }
        return l;
    }

    NodeP unary() {
        DepthGuard g(*this);
        if (peek("->")) fail("'->' without an alias before it");
        if (accept("-")) {
            NodeP n = unary();
            need(n, KeyType::Numeric, "'-'");
            if (n->literal) return numberLiteral(-n->num);
            return make(KeyType::Numeric, 8, [n](const KeyRecord& rec) { return number(-n->eval(rec).n); });
        }
        if (accept("+")) {
            NodeP n = unary();
            need(n, KeyType::Numeric, "'+'");
            return n;
        }
        return primary();
    }

    NodeP numberLiteral(double v) {
        NodeP n = make(KeyType::Numeric, 8, [v](const KeyRecord&) { return number(v); });
        n->literal = true;
        n->num = v;
        return n;
    }

    NodeP primary() {
        skip();
        if (pos_ >= s_.size()) fail("the expression ends too early");
        char c = s_[pos_];
        if (c == '(') {
            ++pos_;
            NodeP n = orExpr();
            expect(')');
            return n;
        }
        if (c == '"' || c == '\'' || c == '[') {
            char close = c == '[' ? ']' : c;
            size_t end = s_.find(close, pos_ + 1);
            if (end == std::string_view::npos) fail("a text literal is not closed");
            std::string lit(s_.substr(pos_ + 1, end - pos_ - 1));
            pos_ = end + 1;
            std::string bytes = toBytes(lit);
            return make(KeyType::Character, int(bytes.size()), [bytes](const KeyRecord&) { return text(bytes); });
        }
        if (accept(".T.") || accept(".Y.")) return make(KeyType::Logical, 1, [](const KeyRecord&) { return logical(true); });
        if (accept(".F.") || accept(".N.")) return make(KeyType::Logical, 1, [](const KeyRecord&) { return logical(false); });
        if ((c >= '0' && c <= '9') || (c == '.' && pos_ + 1 < s_.size() && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9')) {
            size_t b = pos_;
            while (pos_ < s_.size() && ((s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == '.')) ++pos_;
            double v = 0;
            if (!parseDouble(s_.substr(b, pos_ - b), v)) fail("'" + std::string(s_.substr(b, pos_ - b)) + "' is not a number");
            return numberLiteral(v);
        }
        if (isIdentStart(c)) {
            std::string name = identifier();
            if (accept("->")) {
                skip();
                if (pos_ >= s_.size() || !isIdentStart(s_[pos_])) fail("a field name must follow '" + name + "->'");
                return field(identifier());
            }
            skip();
            if (pos_ < s_.size() && s_[pos_] == '(') {
                ++pos_;
                std::vector<NodeP> args;
                skip();
                if (pos_ < s_.size() && s_[pos_] == ')') {
                    ++pos_;
                } else {
                    for (;;) {
                        args.push_back(orExpr());
                        skip();
                        if (accept(",")) continue;
                        expect(')');
                        break;
                    }
                }
                return function(name, args);
            }
            return field(name);
        }
        fail("unexpected '" + std::string(1, c) + "' at position " + std::to_string(pos_ + 1));
    }

    static bool isIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
    std::string identifier() {
        size_t b = pos_;
        while (pos_ < s_.size() && (isIdentStart(s_[pos_]) || (s_[pos_] >= '0' && s_[pos_] <= '9'))) ++pos_;
        return std::string(s_.substr(b, pos_ - b));
    }

    std::string toBytes(const std::string& utf8) const {
        if (!cp_) return utf8;
        std::string out;
        if (cp_->fromUtf8(utf8, out)) return out;
        return utf8;
    }

    NodeP field(const std::string& name) {
        int idx = -1;
        for (size_t i = 0; i < fields_.size(); ++i)
            if (iequals(fields_[i].name, name)) {
                idx = int(i);
                break;
            }
        if (idx < 0 && name.size() > 10) {
            // a long name from a database container: the table stores its first ten letters
            for (size_t i = 0; i < fields_.size(); ++i)
                if (fields_[i].name.size() == 10 && iequals(fields_[i].name, std::string_view(name).substr(0, 10))) {
                    if (idx >= 0) fail("field " + name + " is ambiguous");
                    idx = int(i);
                }
        }
        if (idx < 0) fail("unknown field " + name);
        const FieldDef& f = fields_[size_t(idx)];
        KeyType t;
        switch (f.type) {
        case FieldType::String: t = KeyType::Character; break;
        case FieldType::SmallInt: case FieldType::Integer: case FieldType::Word: case FieldType::Float:
        case FieldType::Currency: case FieldType::BCD: case FieldType::AutoInc:
            t = KeyType::Numeric;
            break;
        case FieldType::Date: t = KeyType::Date; break;
        case FieldType::Boolean: t = KeyType::Logical; break;
        default:
            fail("field " + f.name + " is of type " + engineTypeName(f.type) + ", which a key cannot use");
        }
        if (std::find(refs_.begin(), refs_.end(), idx) == refs_.end()) refs_.push_back(idx);
        int width = t == KeyType::Character ? std::max(f.size, 0) : (t == KeyType::Logical ? 1 : 8);
        auto cp = cp_;
        return make(t, width, [idx, t, width, cp](const KeyRecord& rec) -> KV {
            Value v = rec.field ? rec.field(idx) : Value();
            switch (t) {
            case KeyType::Character: {
                if (v.isNull()) return text(std::string(size_t(width), ' '));
                std::string s = v.kind() == Value::Kind::String ? v.asString() : v.toText();
                std::string bytes;
                if (!cp || !cp->fromUtf8(s, bytes)) bytes = s;
                return text(fit(std::move(bytes), width));
            }
            case KeyType::Numeric: {
                if (v.isNull()) return number(0);
                try {
                    return number(v.toFloat());
                } catch (const EngineError&) {
                    return number(0);
                }
            }
            case KeyType::Date: {
                if (v.isNull()) return date(0);
                try {
                    return date(v.toDate().jdn);
                } catch (const EngineError&) {
                    return date(0);
                }
            }
            case KeyType::Logical: {
                if (v.isNull()) return logical(false);
                try {
                    return logical(v.toBool());
                } catch (const EngineError&) {
                    return logical(false);
                }
            }
            }
            return KV{};
        });
    }

    // Built-in functions: a name matches when it is the function's name or,
    // from four letters on, a beginning of it.
    static bool named(const std::string& given, std::string_view fn) {
        std::string u = upperAscii(given);
        if (u == fn) return true;
        return u.size() >= 4 && u.size() < fn.size() && fn.substr(0, u.size()) == u;
    }

    void argc(const std::string& fn, const std::vector<NodeP>& a, size_t lo, size_t hi) const {
        if (a.size() < lo || a.size() > hi) {
            std::string want = lo == hi ? std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi);
            fail(fn + " takes " + want + " argument" + (hi == 1 ? "" : "s") + ", not " + std::to_string(a.size()));
        }
    }

    NodeP function(const std::string& name, const std::vector<NodeP>& a) {
        if (named(name, "UPPER") || named(name, "LOWER")) {
            bool up = named(name, "UPPER");
            argc(up ? "UPPER" : "LOWER", a, 1, 1);
            need(a[0], KeyType::Character, up ? "UPPER" : "LOWER");
            NodeP x = a[0];
            return make(KeyType::Character, x->width, [x, up](const KeyRecord& rec) {
                std::string s = x->eval(rec).s;
                return text(up ? upperAscii(s) : lowerAscii(s));
            });
        }
        if (named(name, "TRIM") || named(name, "RTRIM") || named(name, "LTRIM") || named(name, "ALLTRIM")) {
            int mode = named(name, "LTRIM") ? 1 : named(name, "ALLTRIM") ? 2 : 0;
            argc(upperAscii(name), a, 1, 1);
            need(a[0], KeyType::Character, upperAscii(name));
            NodeP x = a[0];
            return make(KeyType::Character, x->width, [x, mode](const KeyRecord& rec) {
                std::string s = x->eval(rec).s;
                if (mode == 0) return text(rtrim(s));
                if (mode == 1) return text(ltrim(s));
                return text(ltrim(rtrim(s)));
            });
        }
        if (named(name, "SUBSTR")) {
            argc("SUBSTR", a, 2, 3);
            need(a[0], KeyType::Character, "SUBSTR");
            need(a[1], KeyType::Numeric, "SUBSTR");
            if (a.size() == 3) need(a[2], KeyType::Numeric, "SUBSTR");
            NodeP x = a[0], st = a[1], ln = a.size() == 3 ? a[2] : nullptr;
            int width = x->width;
            if (ln && ln->literal) width = int(std::max(0.0, ln->num));
            else if (st->literal) width = std::max(0, x->width - int(std::max(1.0, st->num)) + 1);
            return make(KeyType::Character, width, [x, st, ln](const KeyRecord& rec) {
                std::string s = x->eval(rec).s;
                double from = st->eval(rec).n;
                size_t b = from < 1 ? 0 : size_t(std::min(from - 1, double(s.size())));
                size_t n = s.size() - b;
                if (ln) {
                    double l = ln->eval(rec).n;
                    n = l < 0 ? 0 : size_t(std::min(l, double(n)));
                }
                return text(s.substr(b, n));
            });
        }
        if (named(name, "LEFT") || named(name, "RIGHT")) {
            bool left = named(name, "LEFT");
            argc(left ? "LEFT" : "RIGHT", a, 2, 2);
            need(a[0], KeyType::Character, left ? "LEFT" : "RIGHT");
            need(a[1], KeyType::Numeric, left ? "LEFT" : "RIGHT");
            NodeP x = a[0], cnt = a[1];
            int width = cnt->literal ? int(std::max(0.0, cnt->num)) : x->width;
            return make(KeyType::Character, width, [x, cnt, left](const KeyRecord& rec) {
                std::string s = x->eval(rec).s;
                double c = cnt->eval(rec).n;
                size_t n = c < 0 ? 0 : size_t(std::min(c, double(s.size())));
                return text(left ? s.substr(0, n) : s.substr(s.size() - n));
            });
        }
        if (named(name, "STR")) {
            argc("STR", a, 1, 3);
            need(a[0], KeyType::Numeric, "STR");
            for (size_t i = 1; i < a.size(); ++i) need(a[i], KeyType::Numeric, "STR");
            NodeP x = a[0], ln = a.size() > 1 ? a[1] : nullptr, dc = a.size() > 2 ? a[2] : nullptr;
            int width = ln ? (ln->literal ? std::clamp(int(ln->num), 1, 255) : 255) : 10;
            return make(KeyType::Character, width, [x, ln, dc](const KeyRecord& rec) {
                int len = ln ? int(ln->eval(rec).n) : 10;
                int dec = dc ? int(dc->eval(rec).n) : 0;
                return text(strOf(x->eval(rec).n, len, dec));
            });
        }
        if (named(name, "DTOS") || named(name, "DTOC")) {
            bool s = named(name, "DTOS");
            argc(s ? "DTOS" : "DTOC", a, 1, 1);
            need(a[0], KeyType::Date, s ? "DTOS" : "DTOC");
            NodeP x = a[0];
            return make(KeyType::Character, 8, [x, s](const KeyRecord& rec) {
                int32_t d = x->eval(rec).d;
                return text(s ? dtos(d) : dtoc(d));
            });
        }
        if (named(name, "IIF")) {
            argc("IIF", a, 3, 3);
            need(a[0], KeyType::Logical, "IIF");
            if (a[1]->type != a[2]->type)
                fail(std::string("IIF gives a ") + typeName(a[1]->type) + " value on one side and a " + typeName(a[2]->type) +
                     " one on the other");
            NodeP c = a[0], x = a[1], y = a[2];
            return make(x->type, std::max(x->width, y->width),
                        [c, x, y](const KeyRecord& rec) { return c->eval(rec).b ? x->eval(rec) : y->eval(rec); });
        }
        if (named(name, "VAL")) {
            argc("VAL", a, 1, 1);
            need(a[0], KeyType::Character, "VAL");
            NodeP x = a[0];
            return make(KeyType::Numeric, 8, [x](const KeyRecord& rec) { return number(valOf(x->eval(rec).s)); });
        }
        if (named(name, "CTOD")) {
            argc("CTOD", a, 1, 1);
            need(a[0], KeyType::Character, "CTOD");
            NodeP x = a[0];
            return make(KeyType::Date, 8, [x](const KeyRecord& rec) { return date(ctod(x->eval(rec).s)); });
        }
        if (named(name, "RECNO")) {
            argc("RECNO", a, 0, 0);
            return make(KeyType::Numeric, 8, [](const KeyRecord& rec) { return number(double(rec.recno) + 1); });
        }
        if (named(name, "DELETED")) {
            argc("DELETED", a, 0, 0);
            return make(KeyType::Logical, 1,
                        [](const KeyRecord& rec) { return logical(rec.deleted ? rec.deleted() : false); });
        }
        fail("unknown function " + upperAscii(name) + "()");
    }

    std::string_view s_;
    size_t pos_ = 0;
    int depth_ = 0;
    const std::vector<FieldDef>& fields_;
    std::shared_ptr<const CodePage> cp_;
    std::vector<int>& refs_;
};

} // namespace

KeyExpr::KeyExpr() = default;
KeyExpr::~KeyExpr() = default;
KeyExpr::KeyExpr(KeyExpr&&) noexcept = default;
KeyExpr& KeyExpr::operator=(KeyExpr&&) noexcept = default;

KeyExpr KeyExpr::compile(std::string_view text, const std::vector<FieldDef>& fields, std::shared_ptr<const CodePage> cp) {
    KeyExpr k;
    k.impl_ = std::make_unique<Impl>();
    k.impl_->text = std::string(text);
    k.impl_->cp = cp;
    std::string_view t = text;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.remove_suffix(1);
    if (t.find_first_not_of(" \t") == std::string_view::npos)
        throw EngineError("The key expression is empty", EngineError::BadExpression);
    // dBase stops at 220 characters; the bound keeps evaluation's recursion shallow
    if (t.size() > 4096)
        throw EngineError("The key expression is longer than 4096 characters", EngineError::BadExpression);
    Parser p(t, fields, cp, k.impl_->refs);
    k.impl_->root = p.parse();
    if (k.impl_->refs.size() == 1) {
        // a lone field name, maybe with an alias: the plain-field case
        std::string_view u = t;
        while (!u.empty() && u.front() == ' ') u.remove_prefix(1);
        auto arrow = u.find("->");
        if (arrow != std::string_view::npos) u.remove_prefix(arrow + 2);
        while (!u.empty() && u.front() == ' ') u.remove_prefix(1);
        bool ident = !u.empty() && std::all_of(u.begin(), u.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        });
        if (ident && k.impl_->root->type != KeyType::Logical) k.impl_->plain = k.impl_->refs[0];
    }
    return k;
}

const std::string& KeyExpr::text() const { return impl_->text; }
KeyType KeyExpr::type() const { return impl_->root->type; }
int KeyExpr::width() const { return impl_->root->width; }
int KeyExpr::plainField() const { return impl_->plain; }
const std::vector<int>& KeyExpr::referencedFields() const { return impl_->refs; }

Value KeyExpr::evaluate(const KeyRecord& rec) const {
    KV v = impl_->root->eval(rec);
    switch (v.t) {
    case KeyType::Character: {
        std::string s = fit(std::move(v.s), impl_->root->width);
        return Value::text(impl_->cp ? impl_->cp->toUtf8(s) : s);
    }
    case KeyType::Numeric: return Value::real(v.n);
    case KeyType::Date: return v.d ? Value::date(Date{v.d}) : Value::null();
    case KeyType::Logical: return Value::boolean(v.b);
    }
    return Value();
}

bool KeyExpr::test(const KeyRecord& rec) const {
    if (impl_->root->type != KeyType::Logical)
        throw EngineError("\"" + impl_->text + "\" is not a condition (it gives a " + typeName(impl_->root->type) + " value)",
                          EngineError::BadExpression);
    return impl_->root->eval(rec).b;
}

std::string KeyExpr::sortKey(const KeyRecord& rec) const {
    KV v = impl_->root->eval(rec);
    switch (v.t) {
    case KeyType::Character: return fit(std::move(v.s), impl_->root->width);
    case KeyType::Numeric: return sortableDouble(v.n);
    case KeyType::Date: return sortableDouble(double(v.d));
    case KeyType::Logical: return v.b ? "T" : "F";
    }
    return {};
}

} // namespace trv
