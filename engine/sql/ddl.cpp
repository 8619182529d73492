#include "ddl.h"

#include <algorithm>
#include <filesystem>

#include "engine/value.h"
#include "rewrite.h"

namespace fs = std::filesystem;

namespace trv::sql {

namespace {

using FT = FieldType;

std::string upper(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    return r;
}

} // namespace

const std::vector<SqlTypeRow>& sqlTypeRows() {
    static const std::vector<SqlTypeRow> rows = {
        {"SMALLINT", "SMALLINT", SqlParams::None, 0, "Short", "Number(6,10)", FT::SmallInt, 'S', FT::SmallInt, 'N', 6, 0},
        {"INTEGER", "INTEGER", SqlParams::None, 0, "Long Integer", "Number(20,4)", FT::Integer, 'I', FT::Integer, 'N', 11, 0},
        {"DECIMAL(:x,:y)", "DECIMAL", SqlParams::XY, 0, "BCD", nullptr, FT::BCD, '#', FT::Unknown, 0, 0, 0},
        {"NUMERIC(:x,:y)", "NUMERIC", SqlParams::XY, 0, "Number", "Number(x,y)", FT::Float, 'N', FT::Float, 'N', 0, 0},
        {"FLOAT(:x,:y)", "FLOAT", SqlParams::XY, 0, "Number", "Float(x,y)", FT::Float, 'N', FT::Float, 'F', 0, 0},
        {"CHARACTER(:n)", "CHARACTER", SqlParams::N, 0, "Alpha", "Character", FT::String, 'A', FT::String, 'C', 0, 0},
        {"VARCHAR(:n)", "VARCHAR", SqlParams::N, 0, "Alpha", "Character", FT::String, 'A', FT::String, 'C', 0, 0},
        {"DATE", "DATE", SqlParams::None, 0, "Date", "Date", FT::Date, 'D', FT::Date, 'D', 8, 0},
        {"BOOLEAN", "BOOLEAN", SqlParams::None, 0, "Logical", "Logical", FT::Boolean, 'L', FT::Boolean, 'L', 1, 0},
        {"BLOB(:n,1)", "BLOB", SqlParams::N, 1, "Memo", "Memo", FT::Memo, 'M', FT::Memo, 'M', 10, 0},
        {"BLOB(:n,2)", "BLOB", SqlParams::N, 2, "Binary", "Binary", FT::Blob, 'B', FT::Blob, 'B', 10, 0},
        {"BLOB(:n,3)", "BLOB", SqlParams::N, 3, "Formatted memo", nullptr, FT::FmtMemo, 'F', FT::Unknown, 0, 0, 0},
        {"BLOB(:n,4)", "BLOB", SqlParams::N, 4, "OLE", "OLE", FT::ParadoxOle, 'O', FT::DBaseOle, 'G', 10, 0},
        {"BLOB(:n,5)", "BLOB", SqlParams::N, 5, "Graphic", nullptr, FT::Graphic, 'G', FT::Unknown, 0, 0, 0},
        {"TIME", "TIME", SqlParams::None, 0, "Time", nullptr, FT::Time, 'T', FT::Unknown, 0, 0, 0},
        {"TIMESTAMP", "TIMESTAMP", SqlParams::None, 0, "Timestamp", nullptr, FT::DateTime, '@', FT::Unknown, 0, 0, 0},
        {"MONEY", "MONEY", SqlParams::None, 0, "Money", "Float(20,4)", FT::Currency, '$', FT::Float, 'F', 20, 4},
        {"AUTOINC", "AUTOINC", SqlParams::None, 0, "Autoincrement", "Autoinc", FT::AutoInc, '+', FT::AutoInc, '+', 4, 0},
        {"BYTES(:n)", "BYTES", SqlParams::N, 0, "Bytes", nullptr, FT::Bytes, 'Y', FT::Unknown, 0, 0, 0},
    };
    return rows;
}

namespace {

// Other spellings of the type names, as SQL users write them.
std::string canonicalKeyword(const std::string& k) {
    static const std::pair<const char*, const char*> aliases[] = {
        {"INT", "INTEGER"}, {"CHAR", "CHARACTER"}, {"DEC", "DECIMAL"}, {"BOOL", "BOOLEAN"}, {"LOGICAL", "BOOLEAN"},
        {"AUTOINCREMENT", "AUTOINC"}, {"DATETIME", "TIMESTAMP"}};
    for (const auto& [from, to] : aliases)
        if (k == from) return to;
    return k;
}

} // namespace

int sqlTypeRow(const SqlType& type) {
    const auto& rows = sqlTypeRows();
    const std::string k = canonicalKeyword(upper(type.keyword));
    for (size_t i = 0; i < rows.size(); ++i) {
        if (k != rows[i].keyword) continue;
        if (rows[i].blobSubtype && (type.params.size() < 2 || type.params[1] != rows[i].blobSubtype)) continue;
        return int(i);
    }
    return -1;
}

FieldDef fieldForSqlType(const std::string& fieldName, const SqlType& type, TableType format) {
    auto fail = [&](const std::string& what, EngineError::Code code = EngineError::InvalidValue) -> FieldDef {
        throw EngineError("Field " + fieldName + ": " + what, code);
    };
    const std::string k = canonicalKeyword(upper(type.keyword));
    const int at = sqlTypeRow(type);
    if (at < 0) {
        if (k == "BLOB") {
            if (type.params.size() != 2) return fail("BLOB takes a size and a subtype: BLOB(n,s)");
            return fail("BLOB subtype " + std::to_string(type.params[1]) +
                        " is not known (1 memo, 2 binary, 3 formatted memo, 4 OLE, 5 graphic)");
        }
        return fail("the type " + type.keyword + " is not known", EngineError::NotSupported);
    }
    const SqlTypeRow& row = sqlTypeRows()[size_t(at)];
    const auto& p = type.params;
    const size_t want = row.blobSubtype ? 2 : row.params == SqlParams::None ? 0 : row.params == SqlParams::N ? 1 : 2;
    if (row.params == SqlParams::None && !p.empty()) return fail(k + " takes no size");
    if (row.params == SqlParams::N && p.size() != want)
        return fail(row.blobSubtype ? "BLOB takes a size and a subtype: BLOB(n,s)" : k + " needs one size: " + k + "(n)");
    if (row.params == SqlParams::XY && p.size() > 2) return fail(k + " takes a precision and a scale: " + k + "(x,y)");
    for (long v : p)
        if (v < 0) return fail("a size of " + std::to_string(v) + " is not possible");
    long x = 0, y = 0;
    if (row.params == SqlParams::XY && !p.empty()) {
        x = p[0];
        y = p.size() > 1 ? p[1] : 0;
        if (x < 1 || y > x) return fail(k + "(" + std::to_string(x) + "," + std::to_string(y) + ") is not possible: the scale must lie between 0 and the precision");
    }
    if (row.params == SqlParams::N && !row.blobSubtype && p[0] < 1) return fail("a size of " + std::to_string(p[0]) + " is not possible");
    if (row.blobSubtype && p[0] > 240) return fail("a BLOB size of " + std::to_string(p[0]) + " is not possible (0 to 240)");

    FieldDef d;
    d.name = fieldName;
    if (format == TableType::Paradox || format == TableType::Default) {
        d.type = row.paradoxType;
        d.nativeType = row.paradoxNative;
        if (row.params == SqlParams::N) d.size = int(p[0]);
        if (d.type == FT::BCD) {
            if (!p.empty() && x > 32) return fail("a BCD precision of " + std::to_string(x) + " is not possible (1 to 32)");
            d.size = p.empty() ? 32 : int(x);
            d.decimals = p.empty() ? 2 : int(y);
        }
        return d;
    }
    if (!row.dbaseName)
        return fail(std::string("dBase tables have no field for ") + row.keyword + " values", EngineError::NotSupported);
    d.type = row.dbaseType;
    d.nativeType = row.dbaseNative;
    if (row.dbaseWidth) {
        d.size = row.dbaseWidth;
        d.decimals = row.dbaseDecimals;
    } else if (row.params == SqlParams::N) {
        d.size = int(p[0]);
    } else if (!p.empty()) {
        d.size = int(x);
        d.decimals = int(y);
    }
    return d;
}

// ---------------------------------------------------------------- parsing

namespace {

class Parser {
public:
    explicit Parser(std::string_view sql) {
        for (const auto& t : tokenizeSql(sql))
            if (t.kind != SqlToken::Space) toks_.push_back(t);
        // one trailing ';' ends the statement
        if (!toks_.empty() && toks_.back().kind == SqlToken::Punct && toks_.back().text == ";") toks_.pop_back();
    }

    bool atEnd() const { return i_ >= toks_.size(); }
    const SqlToken* peek(size_t ahead = 0) const { return i_ + ahead < toks_.size() ? &toks_[i_ + ahead] : nullptr; }

    bool isWord(std::string_view w, size_t ahead = 0) const {
        auto* t = peek(ahead);
        return t && t->kind == SqlToken::Word && iequals(t->text, w);
    }
    bool isPunct(char c, size_t ahead = 0) const {
        auto* t = peek(ahead);
        return t && t->kind == SqlToken::Punct && t->text.size() == 1 && t->text[0] == c;
    }
    bool takeWord(std::string_view w) {
        if (!isWord(w)) return false;
        ++i_;
        return true;
    }
    bool takePunct(char c) {
        if (!isPunct(c)) return false;
        ++i_;
        return true;
    }
    void expectWord(std::string_view w) {
        if (!takeWord(w)) fail("expected " + std::string(w));
    }
    void expectPunct(char c) {
        if (!takePunct(c)) fail(std::string("expected '") + c + "'");
    }
    void expectEnd() {
        if (!atEnd()) fail("unexpected text");
    }

    // A name: bare or quoted. Dotted parts are kept apart.
    std::string part() {
        auto* t = peek();
        if (!t || (t->kind != SqlToken::Word && t->kind != SqlToken::Quoted)) fail("a name is missing");
        ++i_;
        if (t->kind == SqlToken::Word) return std::string(t->text);
        std::string_view s = t->text;
        char close = s[0] == '[' ? ']' : s[0];
        std::string r;
        for (size_t k = 1; k < s.size(); ++k) {
            if (s[k] == close) {
                if (close != ']' && k + 1 < s.size() && s[k + 1] == close) {
                    r += close;
                    ++k;
                    continue;
                }
                break;
            }
            r += s[k];
        }
        if (r.empty()) fail("a name is empty");
        return r;
    }
    std::vector<std::string> dottedName() {
        std::vector<std::string> parts{part()};
        while (takePunct('.')) parts.push_back(part());
        return parts;
    }
    static std::string join(const std::vector<std::string>& parts, size_t n) {
        std::string r;
        for (size_t k = 0; k < n; ++k) r += (k ? "." : "") + parts[k];
        return r;
    }
    std::string tableName() {
        auto parts = dottedName();
        return join(parts, parts.size());
    }

    long number() {
        auto* t = peek();
        if (!t || t->kind != SqlToken::Number) fail("a size is missing");
        if (t->text.size() > 9 || !std::all_of(t->text.begin(), t->text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            fail("the size " + std::string(t->text) + " is not possible");
        ++i_;
        return std::stol(std::string(t->text));
    }

    SqlType type() {
        auto* t = peek();
        if (!t || t->kind != SqlToken::Word) fail("a type is missing");
        ++i_;
        SqlType r;
        r.keyword = upper(t->text);
        if (takePunct('(')) {
            r.params.push_back(number());
            while (takePunct(',')) r.params.push_back(number());
            expectPunct(')');
        }
        return r;
    }

    DdlColumn column() {
        DdlColumn c;
        c.name = part();
        c.type = type();
        return c;
    }

    std::vector<std::string> nameList() {
        expectPunct('(');
        std::vector<std::string> names{part()};
        while (takePunct(',')) names.push_back(part());
        expectPunct(')');
        return names;
    }

    [[noreturn]] void fail(const std::string& what) const {
        std::string near = i_ < toks_.size() ? " near \"" + std::string(toks_[i_].text) + "\"" : " at the end of the statement";
        throw EngineError("Invalid " + statement_ + ": " + what + near, EngineError::InvalidValue);
    }

    std::string statement_ = "statement";

private:
    std::vector<SqlToken> toks_;
    size_t i_ = 0;
};

void checkUniqueNames(const std::vector<std::string>& names, const std::string& what) {
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (iequals(names[i], names[j])) throw EngineError(what + " " + names[i] + " is named twice", EngineError::InvalidValue);
}

} // namespace

bool isDefinition(std::string_view sql) {
    auto w = leadingWords(sql, 4);
    if (w.empty()) return false;
    if (w[0] == "ALTER") return w.size() > 1 && w[1] == "TABLE";
    if (w[0] == "DROP") return w.size() > 1 && (w[1] == "TABLE" || w[1] == "INDEX");
    if (w[0] != "CREATE" || w.size() < 2) return false;
    if (w[1] == "TABLE" || w[1] == "INDEX") return true;
    size_t k = 1;
    if (w[k] == "UNIQUE") ++k;
    if (k < w.size() && (w[k] == "ASC" || w[k] == "ASCENDING" || w[k] == "DESC" || w[k] == "DESCENDING")) ++k;
    return k > 1 && k < w.size() && w[k] == "INDEX";
}

DdlStatement parseDefinition(std::string_view sql) {
    Parser p(sql);
    DdlStatement s;
    if (p.takeWord("CREATE")) {
        if (p.takeWord("TABLE")) {
            p.statement_ = "CREATE TABLE";
            s.kind = DdlStatement::CreateTable;
            s.table = p.tableName();
            p.expectPunct('(');
            do {
                if (p.isWord("PRIMARY") && p.isWord("KEY", 1)) {
                    p.takeWord("PRIMARY");
                    p.takeWord("KEY");
                    if (!s.primaryKey.empty()) p.fail("a second primary key");
                    s.primaryKey = p.nameList();
                    continue;
                }
                if (!s.primaryKey.empty()) p.fail("fields must come before the primary key");
                s.columns.push_back(p.column());
            } while (p.takePunct(','));
            p.expectPunct(')');
            p.expectEnd();
            std::vector<std::string> names;
            for (const auto& c : s.columns) names.push_back(c.name);
            checkUniqueNames(names, "Field");
            checkUniqueNames(s.primaryKey, "Key field");
            for (const auto& k : s.primaryKey)
                if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return iequals(n, k); }))
                    throw EngineError("The primary key names " + k + ", which is not a field of the table", EngineError::NotFound);
            return s;
        }
        p.statement_ = "CREATE INDEX";
        s.kind = DdlStatement::CreateIndex;
        if (p.takeWord("UNIQUE")) s.index.unique = true;
        if (p.takeWord("DESC") || p.takeWord("DESCENDING")) s.index.descending = true;
        else if (!p.takeWord("ASC")) p.takeWord("ASCENDING");
        p.expectWord("INDEX");
        s.index.name = p.part();
        p.expectWord("ON");
        s.table = p.tableName();
        auto fields = p.nameList();
        p.expectEnd();
        checkUniqueNames(fields, "Index field");
        for (const auto& f : fields) s.index.fields += (s.index.fields.empty() ? "" : ";") + f;
        return s;
    }
    if (p.takeWord("ALTER")) {
        p.statement_ = "ALTER TABLE";
        p.expectWord("TABLE");
        s.kind = DdlStatement::AlterTable;
        s.table = p.tableName();
        bool add = true;
        bool first = true;
        do {
            if (p.takeWord("ADD")) add = true;
            else if (p.takeWord("DROP")) add = false;
            else if (first) p.fail("expected ADD or DROP");
            first = false;
            p.takeWord("COLUMN");
            DdlStatement::Change c;
            c.add = add;
            if (add) c.column = p.column();
            else c.column.name = p.part();
            s.changes.push_back(std::move(c));
        } while (p.takePunct(','));
        p.expectEnd();
        return s;
    }
    if (p.takeWord("DROP")) {
        if (p.takeWord("TABLE")) {
            p.statement_ = "DROP TABLE";
            s.kind = DdlStatement::DropTable;
            s.table = p.tableName();
            p.expectEnd();
            return s;
        }
        p.statement_ = "DROP INDEX";
        p.expectWord("INDEX");
        s.kind = DdlStatement::DropIndex;
        auto parts = p.dottedName();
        if (p.takeWord("ON")) {
            s.index.name = Parser::join(parts, parts.size());
            s.table = p.tableName();
        } else {
            // "orders.db"."ByName", orders.ByName, orders.db.ByName: the last part is the index
            if (parts.size() < 2) p.fail("expected table.index or index ON table");
            s.index.name = parts.back();
            s.table = Parser::join(parts, parts.size() - 1);
        }
        p.expectEnd();
        return s;
    }
    p.fail("not a table or index definition");
}

// ---------------------------------------------------------------- carrying out

namespace {

std::string findTable(const std::string& directory, const std::string& sqlName) {
    std::error_code ec;
    auto find = [&](const std::string& file) -> std::string {
        fs::path p = fs::path(file).is_absolute() ? fs::path(file) : fs::path(directory) / file;
        if (fs::is_regular_file(p, ec)) return p.string();
        fs::path dir = p.parent_path();
        const std::string want = p.filename().string();
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (iequals(e.path().filename().string(), want) && e.is_regular_file(ec)) return e.path().string();
        return {};
    };
    TableType t = tableTypeFromName(sqlName);
    if (t != TableType::Default) return find(sqlName);
    for (const char* ext : {".DB", ".DBF", ".TXT"})
        if (auto p = find(sqlName + ext); !p.empty()) return p;
    return {};
}

std::string existingTable(const std::string& directory, const std::string& sqlName) {
    std::string path = findTable(directory, sqlName);
    if (path.empty()) throw EngineError("Table does not exist: " + sqlName, EngineError::NotFound);
    return path;
}

std::unique_ptr<TableStore> openExclusive(const std::string& path) {
    OpenOptions o;
    o.exclusive = true;
    return openTableStore(path, TableType::Default, o);
}

int fieldNumber(const std::vector<FieldDef>& defs, const std::string& name) {
    for (size_t i = 0; i < defs.size(); ++i)
        if (iequals(defs[i].name, name)) return int(i);
    return -1;
}

std::string createTable(const DdlStatement& s, const std::string& directory) {
    TableType type = tableTypeFromName(s.table);
    std::string file = s.table;
    if (type == TableType::Default) {
        if (fs::path(s.table).has_extension())
            throw EngineError("Cannot create " + s.table + ": a table name ends in .db (Paradox), .dbf (dBase) or nothing",
                              EngineError::InvalidValue);
        const bool lower = std::any_of(file.begin(), file.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        file += lower ? ".db" : ".DB";
        type = TableType::Paradox;
    }
    if (type != TableType::Paradox && type != TableType::DBase)
        throw EngineError("Cannot create " + s.table + ": only Paradox (.db) and dBase (.dbf) tables can be created by SQL",
                          EngineError::NotSupported);
    std::vector<FieldDef> fields;
    for (const auto& c : s.columns) fields.push_back(fieldForSqlType(c.name, c.type, type));
    std::vector<IndexDef> indexes;
    if (!s.primaryKey.empty()) {
        if (type != TableType::Paradox)
            throw EngineError("Cannot create " + s.table + ": dBase tables have no primary key; create a unique index instead",
                              EngineError::NotSupported);
        IndexDef key;
        key.primary = true;
        for (const auto& k : s.primaryKey) key.fields += (key.fields.empty() ? "" : ";") + k;
        indexes.push_back(key);
    }
    fs::path path = fs::path(file).is_absolute() ? fs::path(file) : fs::path(directory) / file;
    if (!findTable(directory, path.string()).empty())
        throw EngineError("Table " + path.filename().string() + " already exists", EngineError::InvalidValue);
    createTableStore(path.string(), type, fields, indexes, CreateOptions{});
    return path.string();
}

std::string alterTable(const DdlStatement& s, const std::string& directory, const ProgressFn& progress) {
    const std::string path = existingTable(directory, s.table);
    auto store = openExclusive(path);
    const TableType type = store->type() == TableType::Paradox ? TableType::Paradox : TableType::DBase;
    if (store->type() != TableType::Paradox && store->type() != TableType::DBase && store->type() != TableType::FoxPro)
        throw EngineError("Cannot change the fields of " + s.table + ": only Paradox and dBase tables can be restructured",
                          EngineError::NotSupported);
    RestructureSpec wanted;
    wanted.fields = store->fields();
    for (size_t i = 0; i < wanted.fields.size(); ++i) wanted.source.push_back(int(i));
    for (const auto& c : s.changes) {
        const int at = fieldNumber(wanted.fields, c.column.name);
        if (c.add) {
            if (at >= 0) throw EngineError("Field " + c.column.name + " already exists in " + s.table, EngineError::InvalidValue);
            wanted.fields.push_back(fieldForSqlType(c.column.name, c.column.type, type));
            wanted.source.push_back(-1);
        } else {
            if (at < 0) throw EngineError(s.table + " has no field " + c.column.name, EngineError::NotFound);
            wanted.fields.erase(wanted.fields.begin() + at);
            wanted.source.erase(wanted.source.begin() + at);
        }
    }
    if (wanted.fields.empty()) throw EngineError("Cannot drop every field of " + s.table + ": a table needs at least one field",
                                               EngineError::InvalidValue);
    store->restructure(wanted, progress);
    return path;
}

std::string createIndex(const DdlStatement& s, const std::string& directory, const ProgressFn& progress) {
    const std::string path = existingTable(directory, s.table);
    auto store = openExclusive(path);
    size_t pos = 0;
    while (pos <= s.index.fields.size()) {
        size_t semi = std::min(s.index.fields.find(';', pos), s.index.fields.size());
        std::string f = s.index.fields.substr(pos, semi - pos);
        if (fieldNumber(store->fields(), f) < 0) throw EngineError(s.table + " has no field " + f, EngineError::NotFound);
        pos = semi + 1;
    }
    for (const auto& ix : store->indexes())
        if (iequals(ix.name, s.index.name))
            throw EngineError("Index " + s.index.name + " already exists on " + s.table, EngineError::InvalidValue);
    store->addIndex(s.index, progress);
    return path;
}

std::string dropIndex(const DdlStatement& s, const std::string& directory) {
    const std::string path = existingTable(directory, s.table);
    auto store = openExclusive(path);
    // Paradox calls its key PRIMARY here; the store knows it by the empty name.
    std::string name = s.index.name;
    if (store->type() == TableType::Paradox && iequals(name, "PRIMARY")) {
        auto all = store->indexes();
        if (std::none_of(all.begin(), all.end(), [](const IndexDef& d) { return iequals(d.name, "PRIMARY"); })) name.clear();
    }
    store->deleteIndex(name);
    return path;
}

} // namespace

std::string applyDefinition(const DdlStatement& s, const std::string& directory, const ProgressFn& progress) {
    switch (s.kind) {
    case DdlStatement::CreateTable: return createTable(s, directory);
    case DdlStatement::AlterTable: return alterTable(s, directory, progress);
    case DdlStatement::CreateIndex: return createIndex(s, directory, progress);
    case DdlStatement::DropIndex: return dropIndex(s, directory);
    case DdlStatement::DropTable: {
        const std::string path = existingTable(directory, s.table);
        deleteTableFiles(path, TableType::Default);
        return path;
    }
    }
    throw EngineError("Unknown definition");
}

} // namespace trv::sql
