#include "filter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "error.h"

namespace trv {

namespace {

// Generated filters on big tables can be long and/or chains (those are kept
// flat), but nesting depth only comes from parentheses and 'not'; a limit
// keeps a pasted or malicious text from exhausting the stack.
constexpr int MaxNesting = 256;

constexpr int64_t MsPerDay = 86400000;

enum class Op { Eq, Ne, Lt, Gt, Le, Ge };

Op flip(Op op) {
    switch (op) {
    case Op::Lt: return Op::Gt;
    case Op::Gt: return Op::Lt;
    case Op::Le: return Op::Ge;
    case Op::Ge: return Op::Le;
    default: return op;
    }
}

bool holds(Op op, int c) {
    switch (op) {
    case Op::Eq: return c == 0;
    case Op::Ne: return c != 0;
    case Op::Lt: return c < 0;
    case Op::Gt: return c > 0;
    case Op::Le: return c <= 0;
    case Op::Ge: return c >= 0;
    }
    return false;
}

template <class T> int cmp3(const T& a, const T& b) { return a < b ? -1 : (b < a ? 1 : 0); }

// Fixed-width text fields come back blank-padded; the padding is not data.
std::string_view trimRight(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

std::string_view trimBoth(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int compareBytes(std::string_view a, std::string_view b) {
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// --- exact decimals -------------------------------------------------------
//
// Decimal fields carry up to 32 significant digits, more than a double holds,
// so they are compared digit by digit rather than through floating point.

struct DecView {
    bool neg = false;
    std::string_view ip;  // no leading zeros
    std::string_view fp;  // no trailing zeros
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool parseDec(std::string_view s, DecView& out) {
    s = trimBoth(s);
    bool neg = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    size_t dot = s.find('.');
    std::string_view ip = s.substr(0, dot);
    std::string_view fp = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    if (ip.empty() && fp.empty()) return false;
    for (char c : ip)
        if (!isDigit(c)) return false;
    for (char c : fp)
        if (!isDigit(c)) return false;
    while (!ip.empty() && ip.front() == '0') ip.remove_prefix(1);
    while (!fp.empty() && fp.back() == '0') fp.remove_suffix(1);
    out.neg = neg && !(ip.empty() && fp.empty());
    out.ip = ip;
    out.fp = fp;
    return true;
}

int compareDec(const DecView& a, const DecView& b) {
    if (a.neg != b.neg) return a.neg ? -1 : 1;
    int c = cmp3(a.ip.size(), b.ip.size());
    if (c == 0) c = compareBytes(a.ip, b.ip);
    if (c == 0) c = compareBytes(a.fp, b.fp);  // trailing zeros are gone, so longer is larger
    return a.neg ? -c : c;
}

// A numeric operand prepared once, so that comparing it against an Int, Float
// or Decimal value needs no conversion of its own.
struct Number {
    bool neg = false;
    std::string ip, fp;  // as in DecView
    double d = 0;
    bool isInt = false;
    int64_t i = 0;
    // For a literal that is no int64: it lies above every int64 (+1), below
    // every int64 (-1), or strictly between floor and floor + 1 (0).
    int outside = 0;
    int64_t floor = 0;

    DecView view() const { return DecView{neg, ip, fp}; }
};

bool makeNumber(std::string_view s, Number& n) {
    DecView v;
    std::string fallback;
    if (!parseDec(s, v)) {
        double d;
        if (!parseDouble(s, d) || !std::isfinite(d)) return false;
        fallback = formatDouble(d);
        if (!parseDec(fallback, v)) return false;
    }
    n.neg = v.neg;
    n.ip = std::string(v.ip);
    n.fp = std::string(v.fp);
    std::string plain = (n.neg ? "-" : "") + (n.ip.empty() ? std::string("0") : n.ip);
    if (!n.fp.empty()) plain += "." + n.fp;
    auto r = std::from_chars(plain.data(), plain.data() + plain.size(), n.d);
    if (r.ec == std::errc::result_out_of_range)
        n.d = n.neg ? -HUGE_VAL : HUGE_VAL;
    else if (r.ec != std::errc())
        return false;

    // Integer part as int64, when it fits.
    uint64_t mag = 0;
    bool fits = n.ip.size() <= 19;
    if (fits)
        for (char c : n.ip) mag = mag * 10 + uint64_t(c - '0');
    const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max());
    if (fits) fits = n.neg ? mag <= limit + 1 : mag <= limit;
    n.isInt = false;
    n.outside = 0;
    if (!fits) {
        n.outside = n.neg ? -1 : 1;
        return true;
    }
    int64_t whole = n.neg ? (mag == limit + 1 ? std::numeric_limits<int64_t>::min() : -int64_t(mag))
                          : int64_t(mag);
    if (n.fp.empty()) {
        n.isInt = true;
        n.i = whole;
    } else if (n.neg) {
        if (whole == std::numeric_limits<int64_t>::min())
            n.outside = -1;
        else
            n.floor = whole - 1;
    } else {
        n.floor = whole;
    }
    return true;
}

Number numberFromValue(const Value& v, bool& ok) {
    Number n;
    ok = true;
    switch (v.kind()) {
    case Value::Kind::Int:
        ok = makeNumber(std::to_string(v.toInt()), n);
        break;
    case Value::Kind::Float: {
        double d = v.toFloat();
        ok = std::isfinite(d) && makeNumber(formatDouble(d), n);
        n.d = d;  // exact, whatever the text rounded to
        break;
    }
    case Value::Kind::Decimal:
        ok = makeNumber(v.toText(), n);
        break;
    default:
        ok = false;
    }
    return n;
}

// Three-way comparison of a non-null numeric value against a prepared number;
// false when the value is of no numeric kind.
bool compareNumber(const Value& v, const Number& n, int& out) {
    switch (v.kind()) {
    case Value::Kind::Int: {
        int64_t x = v.toInt();
        if (n.isInt)
            out = cmp3(x, n.i);
        else if (n.outside)
            out = n.outside > 0 ? -1 : 1;
        else
            out = x <= n.floor ? -1 : 1;
        return true;
    }
    case Value::Kind::Float: {
        double x = v.toFloat();
        out = std::isnan(x) ? -1 : cmp3(x, n.d);
        return true;
    }
    case Value::Kind::Decimal:
    case Value::Kind::String: {
        // The field's own digits (text tables store numbers as text); the filter
        // text itself was converted at compile time.
        std::string digits = v.toText();
        DecView dv;
        if (parseDec(digits, dv)) {
            out = compareDec(dv, n.view());
            return true;
        }
        double x;
        if (parseDouble(digits, x) && !std::isnan(x)) {
            out = cmp3(x, n.d);
            return true;
        }
        out = -1;  // blank or unreadable digits ("***" overflow) rank with null
        return true;
    }
    default:
        return false;
    }
}

bool temporalKey(const Value& v, int64_t& key) {
    switch (v.kind()) {
    case Value::Kind::Date: key = int64_t(v.toDate().jdn) * MsPerDay; return true;
    case Value::Kind::DateTime: {
        DateTime dt = v.toDateTime();
        key = int64_t(dt.date.jdn) * MsPerDay + dt.time.ms;
        return true;
    }
    case Value::Kind::Time: key = v.toTime().ms; return true;
    case Value::Kind::String: {
        DateTime dt;
        Time t;
        if (parseDateTime(v.asString(), dt)) {
            key = int64_t(dt.date.jdn) * MsPerDay + dt.time.ms;
            return true;
        }
        if (parseTime(v.asString(), t)) {
            key = t.ms;
            return true;
        }
        return false;
    }
    default: return false;
    }
}

enum class Category { Text, Number, Logical, Temporal, Binary };

Category categoryOf(FieldType t) {
    if (isNumericType(t)) return Category::Number;
    switch (t) {
    case FieldType::Boolean: return Category::Logical;
    case FieldType::Date:
    case FieldType::Time:
    case FieldType::DateTime: return Category::Temporal;
    default: break;
    }
    if (isTextBlobType(t) || t == FieldType::String || t == FieldType::Unknown) return Category::Text;
    return Category::Binary;
}

// The text of a value in a string comparison; null reads as empty. Only
// text keeps leading blanks: in dBase numbers they are alignment.
std::string_view textOf(const Value& v, std::string& buffer) {
    switch (v.kind()) {
    case Value::Kind::Null: return {};
    case Value::Kind::String: return v.asString();
    default: buffer = v.toText(); return trimBoth(buffer);
    }
}

// Prefix test as if the value were padded with blanks without end, so that
// 'Smith *' finds a padded "Smith" but not "Smithson".
bool prefixMatches(std::string_view value, std::string_view prefix) {
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = i < value.size() ? value[i] : ' ';
        if (c != prefix[i]) return false;
    }
    return true;
}

} // namespace

struct FilterExpr::Node {
    enum class Kind { All, Any, Not, IsNull, Text, Prefix, Number, Logical, Temporal, Fields, Flag };
    Kind kind = Kind::All;
    Op op = Op::Eq;
    int field = -1;
    int field2 = -1;
    Category category = Category::Text;
    std::vector<std::unique_ptr<Node>> children;
    std::string text;      // Text: trimmed (and folded) literal; Prefix: the prefix
    Number number;
    bool logical = false;
    int64_t key = 0;       // Temporal
    Value literal;         // the converted literal, for values of an unexpected kind

    bool eval(const std::function<Value(int)>& get, bool ci) const;
};

bool FilterExpr::Node::eval(const std::function<Value(int)>& get, bool ci) const {
    switch (kind) {
    case Kind::All:
        for (const auto& c : children)
            if (!c->eval(get, ci)) return false;
        return true;
    case Kind::Any:
        for (const auto& c : children)
            if (c->eval(get, ci)) return true;
        return false;
    case Kind::Not: return !children[0]->eval(get, ci);
    case Kind::IsNull: {
        Value v = get(field);
        return holds(op, cmp3(!v.isNull(), false));
    }
    case Kind::Text: {
        Value v = get(field);
        std::string buffer;
        std::string_view s = trimRight(textOf(v, buffer));
        if (!ci) return holds(op, compareBytes(s, text));
        if (op == Op::Eq || op == Op::Ne) return iequals(s, text) == (op == Op::Eq);
        return holds(op, compareBytes(foldCase(s), text));
    }
    case Kind::Prefix: {
        Value v = get(field);
        std::string buffer;
        std::string_view s = trimRight(textOf(v, buffer));
        bool m = ci ? prefixMatches(foldCase(s), text) : prefixMatches(s, text);
        return m == (op == Op::Eq);
    }
    case Kind::Number: {
        Value v = get(field);
        if (v.isNull()) return holds(op, -1);
        int c;
        if (!compareNumber(v, number, c)) c = Value::compare(v, literal);
        return holds(op, c);
    }
    case Kind::Logical: {
        Value v = get(field);
        if (v.isNull()) return holds(op, -1);
        if (v.kind() == Value::Kind::Bool) return holds(op, cmp3(v.toBool(), logical));
        return holds(op, Value::compare(v, literal));
    }
    case Kind::Temporal: {
        Value v = get(field);
        if (v.isNull()) return holds(op, -1);
        int64_t k;
        if (temporalKey(v, k)) return holds(op, cmp3(k, key));
        return holds(op, Value::compare(v, literal));
    }
    case Kind::Flag: {
        Value v = get(field);
        if (v.kind() == Value::Kind::Bool) return v.toBool();
        return !v.isNull() && Value::compare(v, Value::boolean(true)) == 0;
    }
    case Kind::Fields: {
        Value a = get(field);
        Value b = get(field2);
        if (category == Category::Text) {
            std::string ba, bb;
            std::string_view x = trimRight(textOf(a, ba)), y = trimRight(textOf(b, bb));
            if (ci) return holds(op, compareBytes(foldCase(x), foldCase(y)));
            return holds(op, compareBytes(x, y));
        }
        if (a.isNull() || b.isNull()) return holds(op, cmp3(!a.isNull(), !b.isNull()));
        int c = 0;
        bool done = false;
        if (category == Category::Number) {
            bool ok;
            Number n = numberFromValue(b, ok);
            done = ok && compareNumber(a, n, c);
        } else if (category == Category::Temporal) {
            int64_t ka, kb;
            if (temporalKey(a, ka) && temporalKey(b, kb)) {
                c = cmp3(ka, kb);
                done = true;
            }
        }
        if (!done) c = Value::compare(a, b, ci);
        return holds(op, c);
    }
    }
    return false;
}

namespace {

enum class Tok { End, Field, Ident, String, Number, LParen, RParen, Op, And, Or, Not, True, False, Null };

struct Token {
    Tok kind = Tok::End;
    size_t pos = 0;     // byte offset into the text
    std::string text;   // field name, identifier, string contents or number as written
    Op op = Op::Eq;
};

bool isIdentStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }
bool isIdentChar(unsigned char c) { return isIdentStart(c) || isDigit(char(c)); }

bool asciiIequals(std::string_view a, const char* kw) {
    std::string_view b(kw);
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
        if (c != b[i]) return false;
    }
    return true;
}

using Node = FilterExpr::Node;
using NodePtr = std::unique_ptr<Node>;

struct Operand {
    enum class Kind { Field, String, Number, True, False, Null } kind;
    size_t pos = 0;
    int field = -1;
    std::string text;
};

class Parser {
public:
    Parser(std::string_view text, const std::vector<FieldDef>& fields, const FilterOptions& options)
        : src_(text), fields_(fields), options_(options) {}

    NodePtr parse() {
        advance();
        NodePtr root = parseOr();
        if (tok_.kind != Tok::End) {
            if (tok_.kind == Tok::RParen) fail(tok_.pos, "unexpected ')'");
            fail(tok_.pos, "expected 'and', 'or' or the end of the filter");
        }
        return root;
    }

    std::vector<int> used;

private:
    [[noreturn]] void fail(size_t bytePos, const std::string& msg) const {
        // Positions count characters, not bytes, so that UTF-8 names do not shift them.
        size_t chars = 1;
        for (size_t i = 0; i < bytePos && i < src_.size(); ++i)
            if ((static_cast<unsigned char>(src_[i]) & 0xC0) != 0x80) ++chars;
        throw EngineError("Filter error at position " + std::to_string(chars) + ": " + msg,
                          EngineError::BadExpression);
    }

    void advance() {
        size_t i = pos_;
        while (i < src_.size() && (src_[i] == ' ' || src_[i] == '\t' || src_[i] == '\r' || src_[i] == '\n')) ++i;
        tok_ = Token{};
        tok_.pos = i;
        if (i >= src_.size()) {
            pos_ = i;
            return;
        }
        unsigned char c = src_[i];
        auto next = [&](size_t k) -> char { return i + k < src_.size() ? src_[i + k] : '\0'; };
        if (c == '[') {
            size_t close = src_.find(']', i + 1);
            if (close == std::string_view::npos) fail(i, "missing ']' after field name");
            tok_.kind = Tok::Field;
            tok_.text = std::string(src_.substr(i + 1, close - i - 1));
            if (trimBoth(tok_.text).empty()) fail(i, "empty field name");
            pos_ = close + 1;
        } else if (c == '\'' || c == '"') {
            std::string s;
            size_t k = i + 1;
            for (;;) {
                if (k >= src_.size()) fail(i, "unterminated string");
                if (src_[k] == char(c)) {
                    if (k + 1 < src_.size() && src_[k + 1] == char(c)) {
                        s += char(c);
                        k += 2;
                        continue;
                    }
                    break;
                }
                s += src_[k++];
            }
            tok_.kind = Tok::String;
            tok_.text = std::move(s);
            pos_ = k + 1;
        } else if (isDigit(char(c)) || (c == '.' && isDigit(next(1))) ||
                   ((c == '-' || c == '+') && (isDigit(next(1)) || (next(1) == '.' && isDigit(next(2)))))) {
            size_t k = i + ((c == '-' || c == '+') ? 1 : 0);
            bool dot = false;
            while (k < src_.size() && (isDigit(src_[k]) || (src_[k] == '.' && !dot))) {
                dot = dot || src_[k] == '.';
                ++k;
            }
            if (k < src_.size() && (isIdentChar(src_[k]) || src_[k] == '.')) {
                size_t e = k;
                while (e < src_.size() && (isIdentChar(src_[e]) || src_[e] == '.')) ++e;
                fail(i, "invalid number '" + std::string(src_.substr(i, e - i)) + "'");
            }
            tok_.kind = Tok::Number;
            tok_.text = std::string(src_.substr(i, k - i));
            pos_ = k;
        } else if (isIdentStart(c)) {
            size_t k = i;
            while (k < src_.size() && isIdentChar(src_[k])) ++k;
            tok_.text = std::string(src_.substr(i, k - i));
            pos_ = k;
            static const std::pair<const char*, Tok> keywords[] = {
                {"and", Tok::And},   {"or", Tok::Or},       {"not", Tok::Not},
                {"true", Tok::True}, {"false", Tok::False}, {"null", Tok::Null}};
            tok_.kind = Tok::Ident;
            for (const auto& [kw, kind] : keywords)
                if (asciiIequals(tok_.text, kw)) tok_.kind = kind;
        } else if (c == '(' || c == ')') {
            tok_.kind = c == '(' ? Tok::LParen : Tok::RParen;
            pos_ = i + 1;
        } else if (c == '=' || c == '<' || c == '>') {
            tok_.kind = Tok::Op;
            pos_ = i + 1;
            char n = next(1);
            if (c == '=') {
                tok_.op = Op::Eq;
            } else if (c == '<' && n == '>') {
                tok_.op = Op::Ne;
                pos_ = i + 2;
            } else if (n == '=') {
                tok_.op = c == '<' ? Op::Le : Op::Ge;
                pos_ = i + 2;
            } else {
                tok_.op = c == '<' ? Op::Lt : Op::Gt;
            }
        } else {
            fail(i, std::string("unexpected character '") + char(c) + "'");
        }
    }

    [[noreturn]] void invalidLiteral(const Operand& lit, const FieldDef& f, const char* what) const {
        fail(lit.pos, "'" + lit.text + "' is not a valid " + what + " for field [" + f.name + "]");
    }

    void enter(size_t pos) {
        if (++depth_ > MaxNesting) fail(pos, "the filter is nested too deeply");
    }

    NodePtr parseOr() {
        NodePtr first = parseAnd();
        if (tok_.kind != Tok::Or) return first;
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::Any;
        n->children.push_back(std::move(first));
        while (tok_.kind == Tok::Or) {
            advance();
            n->children.push_back(parseAnd());
        }
        return n;
    }

    NodePtr parseAnd() {
        NodePtr first = parseNot();
        if (tok_.kind != Tok::And) return first;
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::All;
        n->children.push_back(std::move(first));
        while (tok_.kind == Tok::And) {
            advance();
            n->children.push_back(parseNot());
        }
        return n;
    }

    NodePtr parseNot() {
        if (tok_.kind == Tok::Not) {
            enter(tok_.pos);
            advance();
            auto n = std::make_unique<Node>();
            n->kind = Node::Kind::Not;
            n->children.push_back(parseNot());
            --depth_;
            return n;
        }
        if (tok_.kind == Tok::LParen) {
            enter(tok_.pos);
            advance();
            NodePtr inner = parseOr();
            if (tok_.kind != Tok::RParen) fail(tok_.pos, "expected ')'");
            advance();
            --depth_;
            return inner;
        }
        return parseComparison();
    }

    int findField(std::string_view name) const {
        for (size_t i = 0; i < fields_.size(); ++i)
            if (iequals(fields_[i].name, name)) return int(i);
        std::string_view bare = trimBoth(name);
        for (size_t i = 0; i < fields_.size(); ++i)
            if (iequals(trimBoth(fields_[i].name), bare)) return int(i);
        return -1;
    }

    Operand parseOperand() {
        Operand o{Operand::Kind::Null, tok_.pos, -1, tok_.text};
        switch (tok_.kind) {
        case Tok::Field:
        case Tok::Ident:
            o.kind = Operand::Kind::Field;
            o.field = findField(tok_.text);
            if (o.field < 0) fail(tok_.pos, "unknown field [" + tok_.text + "]");
            break;
        case Tok::String: o.kind = Operand::Kind::String; break;
        case Tok::Number: o.kind = Operand::Kind::Number; break;
        case Tok::True: o.kind = Operand::Kind::True; break;
        case Tok::False: o.kind = Operand::Kind::False; break;
        case Tok::Null: o.kind = Operand::Kind::Null; break;
        case Tok::End: fail(tok_.pos, "unexpected end of the filter; expected a field or value");
        default: fail(tok_.pos, "expected a field or value");
        }
        advance();
        return o;
    }

    void use(int field) { used.push_back(field); }

    NodePtr parseComparison() {
        Operand left = parseOperand();
        if (tok_.kind != Tok::Op) {
            if (left.kind == Operand::Kind::Field && fields_[left.field].type == FieldType::Boolean) {
                auto n = std::make_unique<Node>();
                n->kind = Node::Kind::Flag;
                n->field = left.field;
                use(left.field);
                return n;
            }
            fail(tok_.pos, "expected a comparison operator");
        }
        Op op = tok_.op;
        advance();
        Operand right = parseOperand();
        if (left.kind != Operand::Kind::Field) {
            if (right.kind != Operand::Kind::Field) fail(left.pos, "a comparison needs a field on one side");
            std::swap(left, right);
            op = flip(op);
        }
        use(left.field);
        if (right.kind == Operand::Kind::Field) return fieldsNode(left, op, right);
        return literalNode(left.field, op, right);
    }

    NodePtr fieldsNode(const Operand& a, Op op, const Operand& b) {
        const FieldDef& fa = fields_[a.field];
        const FieldDef& fb = fields_[b.field];
        Category ca = categoryOf(fa.type), cb = categoryOf(fb.type);
        bool timeA = fa.type == FieldType::Time, timeB = fb.type == FieldType::Time;
        if (ca != cb || ca == Category::Binary || (ca == Category::Temporal && timeA != timeB))
            fail(b.pos, "cannot compare [" + fa.name + "] with [" + fb.name + "]");
        use(b.field);
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::Fields;
        n->op = op;
        n->field = a.field;
        n->field2 = b.field;
        n->category = ca;
        return n;
    }

    NodePtr literalNode(int field, Op op, const Operand& lit) {
        const FieldDef& f = fields_[field];
        Category cat = categoryOf(f.type);
        auto n = std::make_unique<Node>();
        n->field = field;
        n->op = op;

        if (lit.kind == Operand::Kind::Null) {
            n->kind = Node::Kind::IsNull;
            return n;
        }
        bool isText = lit.kind == Operand::Kind::String || lit.kind == Operand::Kind::Number;
        bool partial = lit.kind == Operand::Kind::String && !options_.noPartialCompare &&
                       (op == Op::Eq || op == Op::Ne) && !lit.text.empty() && lit.text.back() == '*';
        if (partial && cat != Category::Binary) {
            n->kind = Node::Kind::Prefix;
            std::string prefix = lit.text.substr(0, lit.text.size() - 1);
            n->text = options_.caseInsensitive ? foldCase(prefix) : prefix;
            return n;
        }
        if (cat == Category::Text) {
            if (!isText) fail(lit.pos, "true/false can only be compared with a logical field");
            n->kind = Node::Kind::Text;
            std::string_view t = trimRight(lit.text);
            n->text = options_.caseInsensitive ? foldCase(t) : std::string(t);
            return n;
        }
        // Outside text fields an empty string stands for "no value".
        if (lit.kind == Operand::Kind::String && trimBoth(lit.text).empty()) {
            n->kind = Node::Kind::IsNull;
            return n;
        }
        auto invalid = [&](const char* what) { invalidLiteral(lit, f, what); };
        switch (cat) {
        case Category::Number:
            n->kind = Node::Kind::Number;
            if (!isText || !makeNumber(lit.text, n->number)) invalid("number");
            if (n->number.isInt)
                n->literal = Value::integer(n->number.i);
            else
                n->literal = Value::real(n->number.d);
            return n;
        case Category::Logical:
            n->kind = Node::Kind::Logical;
            if (lit.kind == Operand::Kind::True || lit.kind == Operand::Kind::False) {
                n->logical = lit.kind == Operand::Kind::True;
            } else {
                try {
                    n->logical = Value::text(lit.text).toBool();
                } catch (const EngineError&) {
                    invalid("logical value");
                }
            }
            n->literal = Value::boolean(n->logical);
            return n;
        case Category::Temporal: {
            n->kind = Node::Kind::Temporal;
            if (!isText) invalid(f.type == FieldType::Time ? "time" : "date");
            if (f.type == FieldType::Time) {
                Time t;
                if (!parseTime(lit.text, t)) invalid("time");
                n->key = t.ms;
                n->literal = Value::time(t);
            } else {
                // Date fields accept a time of day too; a date alone means midnight.
                DateTime dt;
                if (!parseDateTime(lit.text, dt)) invalid("date");
                n->key = int64_t(dt.date.jdn) * MsPerDay + dt.time.ms;
                n->literal = dt.time.ms == 0 ? Value::date(dt.date) : Value::dateTime(dt);
            }
            return n;
        }
        default:
            fail(lit.pos, "field [" + f.name + "] can only be compared with null");
        }
    }

    std::string_view src_;
    const std::vector<FieldDef>& fields_;
    const FilterOptions& options_;
    Token tok_;
    size_t pos_ = 0;
    int depth_ = 0;
};

} // namespace

FilterExpr FilterExpr::compile(std::string_view text, const std::vector<FieldDef>& fields,
                               const FilterOptions& options) {
    FilterExpr e;
    e.options_ = options;
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return e;
    Parser p(text, fields, options);
    e.root_ = p.parse();
    std::sort(p.used.begin(), p.used.end());
    p.used.erase(std::unique(p.used.begin(), p.used.end()), p.used.end());
    e.fields_ = std::move(p.used);
    return e;
}

bool FilterExpr::matches(const std::function<Value(int)>& getField) const {
    return !root_ || root_->eval(getField, options_.caseInsensitive);
}

const std::vector<int>& FilterExpr::referencedFields() const { return fields_; }

FilterExpr::FilterExpr() = default;
FilterExpr::~FilterExpr() = default;
FilterExpr::FilterExpr(FilterExpr&&) noexcept = default;
FilterExpr& FilterExpr::operator=(FilterExpr&&) noexcept = default;

} // namespace trv
