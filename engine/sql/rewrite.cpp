#include "rewrite.h"

#include <cctype>

#include "engine/value.h"

namespace trv::sql {

namespace {

bool wordChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

using Tokens = std::vector<SqlToken>;
using Range = std::pair<size_t, size_t>;  // [first, last) token indexes

bool isWord(const SqlToken& t, std::string_view w) { return t.kind == SqlToken::Word && iequals(t.text, w); }
bool isPunct(const SqlToken& t, char c) { return t.kind == SqlToken::Punct && t.text.size() == 1 && t.text[0] == c; }

size_t skipSpace(const Tokens& t, size_t i, size_t end) {
    while (i < end && t[i].kind == SqlToken::Space) ++i;
    return i;
}

// Index of the ')' closing the '(' at open, or end when unbalanced.
size_t closing(const Tokens& t, size_t open, size_t end) {
    int depth = 0;
    for (size_t i = open; i < end; ++i) {
        if (isPunct(t[i], '(')) ++depth;
        else if (isPunct(t[i], ')') && --depth == 0) return i;
    }
    return end;
}

// Top-level positions of a keyword inside [first, last).
std::vector<size_t> keywordsAt(const Tokens& t, Range r, std::string_view w) {
    std::vector<size_t> at;
    int depth = 0;
    for (size_t i = r.first; i < r.second; ++i) {
        if (isPunct(t[i], '(')) ++depth;
        else if (isPunct(t[i], ')')) --depth;
        else if (depth == 0 && isWord(t[i], w)) at.push_back(i);
    }
    return at;
}

std::string emit(const Tokens& t, Range r);

std::string part(const Tokens& t, Range r) {
    std::string s = emit(t, r);
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The replacement for NAME( inner ), or empty when the call is not a form we rewrite.
std::string rewriteCall(const Tokens& t, std::string_view name, Range inner) {
    if (iequals(name, "SUBSTRING")) {
        auto from = keywordsAt(t, inner, "FROM");
        if (from.size() != 1) return {};
        auto fr = keywordsAt(t, {from[0] + 1, inner.second}, "FOR");
        std::string s = "substr(" + part(t, {inner.first, from[0]}) + ", ";
        if (fr.empty()) return s + part(t, {from[0] + 1, inner.second}) + ")";
        return s + part(t, {from[0] + 1, fr[0]}) + ", " + part(t, {fr[0] + 1, inner.second}) + ")";
    }
    if (iequals(name, "EXTRACT")) {
        size_t i = skipSpace(t, inner.first, inner.second);
        if (i >= inner.second || t[i].kind != SqlToken::Word) return {};
        size_t f = skipSpace(t, i + 1, inner.second);
        if (f >= inner.second || !isWord(t[f], "FROM")) return {};
        static const std::pair<const char*, const char*> fields[] = {
            {"YEAR", "%Y"}, {"MONTH", "%m"}, {"DAY", "%d"}, {"HOUR", "%H"}, {"MINUTE", "%M"}, {"SECOND", "%S"}};
        for (const auto& [field, format] : fields)
            if (iequals(t[i].text, field))
                return std::string("CAST(strftime('") + format + "', " + part(t, {f + 1, inner.second}) +
                       ") AS INTEGER)";
        return {};
    }
    if (iequals(name, "TRIM")) {
        auto from = keywordsAt(t, inner, "FROM");
        if (from.size() != 1) return {};
        std::string fn = "trim";
        size_t i = skipSpace(t, inner.first, inner.second);
        if (i < from[0] && t[i].kind == SqlToken::Word) {
            if (iequals(t[i].text, "LEADING")) fn = "ltrim", ++i;
            else if (iequals(t[i].text, "TRAILING")) fn = "rtrim", ++i;
            else if (iequals(t[i].text, "BOTH")) ++i;
        }
        std::string chars = part(t, {i, from[0]});
        std::string src = part(t, {from[0] + 1, inner.second});
        return fn + "(" + src + (chars.empty() ? "" : ", " + chars) + ")";
    }
    if (iequals(name, "POSITION")) {
        auto in = keywordsAt(t, inner, "IN");
        if (in.size() != 1) return {};
        return "instr(" + part(t, {in[0] + 1, inner.second}) + ", " + part(t, {inner.first, in[0]}) + ")";
    }
    if (iequals(name, "CAST")) {
        auto as = keywordsAt(t, inner, "AS");
        if (as.empty()) return {};
        size_t ty = skipSpace(t, as.back() + 1, inner.second);
        if (ty >= inner.second || skipSpace(t, ty + 1, inner.second) != inner.second) return {};
        const char* fn = iequals(t[ty].text, "DATE")        ? "date"
                         : iequals(t[ty].text, "TIME")      ? "time"
                         : iequals(t[ty].text, "TIMESTAMP") ? "datetime"
                                                            : nullptr;
        if (!fn) return {};
        return std::string(fn) + "(" + part(t, {inner.first, as.back()}) + ")";
    }
    return {};
}

std::string emit(const Tokens& t, Range r) {
    std::string out;
    for (size_t i = r.first; i < r.second; ++i) {
        if (t[i].kind == SqlToken::Word) {
            size_t open = skipSpace(t, i + 1, r.second);
            if (open < r.second && isPunct(t[open], '(')) {
                size_t close = closing(t, open, r.second);
                if (close < r.second) {
                    std::string rep = rewriteCall(t, t[i].text, {open + 1, close});
                    if (!rep.empty()) {
                        out += rep;
                        i = close;
                        continue;
                    }
                }
            }
        }
        out += t[i].text;
    }
    return out;
}

} // namespace

std::vector<SqlToken> tokenizeSql(std::string_view s) {
    std::vector<SqlToken> out;
    size_t i = 0;
    const size_t n = s.size();
    auto push = [&](SqlToken::Kind k, size_t from) { out.push_back({k, s.substr(from, i - from)}); };
    while (i < n) {
        size_t from = i;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (std::isspace(c)) {
            while (i < n && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            push(SqlToken::Space, from);
        } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
            while (i < n && s[i] != '\n') ++i;
            push(SqlToken::Space, from);
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            auto e = s.find("*/", i + 2);
            i = e == std::string_view::npos ? n : e + 2;
            push(SqlToken::Space, from);
        } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
            char close = c == '[' ? ']' : char(c);
            ++i;
            while (i < n) {
                if (s[i] == close) {
                    // a doubled quote is one quote character inside the literal
                    if (close != ']' && i + 1 < n && s[i + 1] == close) {
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                ++i;
            }
            push(c == '\'' ? SqlToken::String : SqlToken::Quoted, from);
        } else if (std::isdigit(c) || (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
            while (i < n && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.' ||
                             ((s[i] == '+' || s[i] == '-') && (s[i - 1] == 'e' || s[i - 1] == 'E'))))
                ++i;
            push(SqlToken::Number, from);
        } else if (wordChar(c)) {
            while (i < n && wordChar(static_cast<unsigned char>(s[i]))) ++i;
            push(SqlToken::Word, from);
        } else {
            ++i;
            push(SqlToken::Punct, from);
        }
    }
    return out;
}

// A table file named bare where a table goes (FROM orders.dbf) would read as
// schema "orders", table "dbf": such names are quoted whole. A place takes
// table names after FROM, JOIN, INTO, UPDATE and TABLE until another clause
// starts; each parenthesis level keeps its own place.
std::string quoteFileNames(std::string_view sql) {
    auto t = tokenizeSql(sql);
    auto upper = [](std::string_view w) {
        std::string u(w);
        for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
        return u;
    };
    std::vector<bool> tables{false};
    std::string out;
    out.reserve(sql.size() + 8);
    for (size_t i = 0; i < t.size(); ++i) {
        const SqlToken& k = t[i];
        if (isPunct(k, '(')) tables.push_back(false);
        else if (isPunct(k, ')') && tables.size() > 1) tables.pop_back();
        else if (k.kind == SqlToken::Word) {
            std::string w = upper(k.text);
            if (w == "FROM" || w == "JOIN" || w == "INTO" || w == "UPDATE" || w == "TABLE") tables.back() = true;
            else if (w == "WHERE" || w == "ON" || w == "SET" || w == "ORDER" || w == "GROUP" || w == "HAVING" ||
                     w == "LIMIT" || w == "SELECT" || w == "VALUES" || w == "USING" || w == "UNION" ||
                     w == "EXCEPT" || w == "INTERSECT" || w == "WINDOW" || w == "DEFAULT")
                tables.back() = false;
            else if (tables.back() && i + 2 < t.size() && isPunct(t[i + 1], '.') && t[i + 2].kind == SqlToken::Word &&
                     (i + 3 >= t.size() || !(isPunct(t[i + 3], '.') || isPunct(t[i + 3], '(')))) {
                std::string ext = upper(t[i + 2].text);
                if (ext == "DB" || ext == "DBF" || ext == "TXT") {
                    out += '"';
                    out += k.text;
                    out += '.';
                    out += t[i + 2].text;
                    out += '"';
                    i += 2;
                    continue;
                }
            }
        }
        out += k.text;
    }
    return out;
}

std::string rewriteSql(std::string_view sql) {
    std::string named = quoteFileNames(sql);
    auto t = tokenizeSql(named);
    return emit(t, {0, t.size()});
}

std::string pgDefinitions(std::string_view sql) {
    auto t = tokenizeSql(sql);
    auto upper = [](std::string_view w) {
        std::string u(w);
        for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
        return u;
    };
    auto next = [&](size_t i) { return skipSpace(t, i, t.size()); };
    std::string out;
    out.reserve(sql.size() + 16);
    enum class Kind { Other, Table, DropIndex } kind = Kind::Other;
    size_t words = 0;     // significant tokens of the statement so far
    std::string first;    // its first word
    const SqlToken* prev = nullptr;  // the significant token before this one
    for (size_t i = 0; i < t.size(); ++i) {
        const SqlToken& k = t[i];
        if (k.kind == SqlToken::Space) {
            out += k.text;
            continue;
        }
        const SqlToken* before = prev;
        prev = &k;
        if (isPunct(k, ';')) {
            kind = Kind::Other;
            words = 0;
            out += k.text;
            continue;
        }
        std::string w = k.kind == SqlToken::Word ? upper(k.text) : std::string();
        if (words == 0) first = w;
        if (words == 1 && w == "TABLE" && (first == "CREATE" || first == "ALTER")) kind = Kind::Table;
        if (words == 1 && w == "INDEX" && first == "DROP") kind = Kind::DropIndex;
        ++words;
        if (kind == Kind::DropIndex && w == "ON" && words > 3) {
            // The table after ON is PostgreSQL's to find: drop up to the statement's end.
            size_t j = i;
            while (j < t.size() && !isPunct(t[j], ';')) ++j;
            while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
            i = j - 1;
            continue;
        }
        // A type follows its column's name; a name follows "(", "," or ADD.
        const bool typePlace = before && (before->kind == SqlToken::Quoted ||
                                          (before->kind == SqlToken::Word && upper(before->text) != "ADD" &&
                                           upper(before->text) != "COLUMN" && upper(before->text) != "TABLE"));
        if (kind == Kind::Table && k.kind == SqlToken::Word && typePlace) {
            // The type's arguments, when a parenthesis follows.
            size_t open = next(i + 1), close = open;
            std::vector<std::string> args;
            if (open < t.size() && isPunct(t[open], '(')) {
                close = closing(t, open, t.size());
                if (close < t.size()) {
                    std::string a;
                    for (size_t j = open + 1; j < close; ++j) {
                        if (isPunct(t[j], ',')) {
                            args.push_back(a);
                            a.clear();
                        } else if (t[j].kind != SqlToken::Space) {
                            a += t[j].text;
                        }
                    }
                    args.push_back(a);
                } else {
                    close = open;
                }
            }
            const bool hasArgs = close > open;
            std::string rep;
            if (w == "BLOB") rep = hasArgs && args.size() == 2 && (args[1] == "1" || args[1] == "3") ? "TEXT" : "BYTEA";
            else if (w == "BYTES") rep = "BYTEA";
            else if (w == "AUTOINC") rep = "SERIAL";
            else if (w == "FLOAT" && hasArgs && args.size() == 2) rep = "DOUBLE PRECISION";
            if (!rep.empty()) {
                out += rep;
                if (hasArgs) i = close;
                continue;
            }
        }
        out += k.text;
    }
    return out;
}

std::vector<std::string> leadingWords(std::string_view sql, size_t n) {
    std::vector<std::string> r;
    for (const auto& tok : tokenizeSql(sql)) {
        if (r.size() >= n) break;
        if (tok.kind == SqlToken::Space) continue;
        if (tok.kind != SqlToken::Word && !(tok.kind == SqlToken::Punct && tok.text == "(")) break;
        std::string w(tok.text);
        for (auto& ch : w) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        r.push_back(w);
    }
    return r;
}

} // namespace trv::sql
