#include "batchmove.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "dataset.h"
#include "error.h"
#include "session.h"
#include "sql/connection.h"
#include "sql/query.h"
#include "sql/server.h"
#include "sql/sqlvalue.h"
#include "table.h"

namespace fs = std::filesystem;

namespace trv {

namespace {

enum class Refusal { KeyViolation, Problem };

// Asked for each record the destination refused; false keeps the records
// written before it and ends the block there.
using RefusedFn = std::function<bool(size_t row, Refusal kind, const std::string& why)>;

// Where records go: a table file, a SQLite table, a server table.
class Sink {
public:
    virtual ~Sink() = default;
    virtual const std::vector<FieldDef>& fields() const = 0;
    // Writes the rows in order, each as its own unit for key violations and
    // problems; one block is one transaction where the destination has them.
    // Returns how many were written.
    virtual size_t write(const std::vector<std::vector<Value>>& rows, const RefusedFn& refused) = 0;
    // Values the destination takes without checking them itself must be
    // checked before they are written (SQLite keeps any length).
    virtual bool checksSizes() const { return true; }
    // Which fields the rows fill. SQL destinations leave the others out of
    // their inserts, so that a column's default (a sequence) applies.
    void setColumns(std::vector<bool> fed) { fed_ = std::move(fed); }
    // A table this sink made: keep it (replacing the table it stands in for)
    // or remove it. Neither throws once the sink is done with.
    virtual void keep() {}
    virtual void discard() noexcept {}

protected:
    bool fed(size_t field) const { return fed_.empty() || fed_[field]; }

private:
    std::vector<bool> fed_;
};

std::string upperAscii(std::string s) {
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
std::string lowerAscii(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

size_t utf8Length(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string utf8Prefix(const std::string& s, size_t chars) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == chars) return s.substr(0, i);
    }
    return s;
}

std::string quoteIdent(const std::string& s) {
    std::string r = "\"";
    for (char c : s) {
        if (c == '"') r += '"';
        r += c;
    }
    return r + '"';
}

// "name" or "schema.name" as a server lists it, quoted part by part.
std::string quoteQualified(const std::string& s) {
    auto dot = s.find('.');
    if (dot == std::string::npos) return quoteIdent(s);
    return quoteIdent(s.substr(0, dot)) + "." + quoteIdent(s.substr(dot + 1));
}

bool isDbfNumeric(const FieldDef& d) { return d.nativeType == 'N' || d.nativeType == 'F'; }

// ---------------------------------------------------------------- file tables

class FileSink final : public Sink {
public:
    // An existing table (append), or a new one made at `path` (copy). With
    // `replacing`, the new table is made in a directory of its own beside the
    // old one and moved into its place by keep().
    FileSink(const std::string& path, TableType type, const std::vector<FieldDef>* create, bool replacing)
        : path_(path), type_(type) {
        if (create) {
            made_ = true;
            if (replacing) {
                refuseIfInUse();  // fails before the work when the old table is in use
                staging_ = (fs::path(path).parent_path() / (".trv-copy-" + fs::path(path).filename().string())).string();
                std::error_code ec;
                fs::remove_all(staging_, ec);
                fs::create_directory(staging_);
                target_ = (fs::path(staging_) / fs::path(path).filename()).string();
            } else {
                target_ = path;
            }
            try {
                createTableStore(target_, type, *create, {}, CreateOptions{});
            } catch (...) {
                discard();
                throw;
            }
        } else {
            target_ = path;
        }
        store_ = openTableStore(target_, type, OpenOptions{made_, false});
    }
    ~FileSink() override { store_.reset(); }

    const std::vector<FieldDef>& fields() const override { return store_->fields(); }

    size_t write(const std::vector<std::vector<Value>>& rows, const RefusedFn& refused) override {
        // In runs: the store writes a run at once, up to a row it refuses.
        size_t n = 0;
        for (size_t i = 0; i < rows.size();) {
            size_t done = 0;
            try {
                store_->appendRecords(std::span(rows).subspan(i), done);
                return n + done;
            } catch (const EngineError& e) {
                n += done;
                i += done;
                if (e.code() != EngineError::KeyViolation && e.code() != EngineError::InvalidValue) throw;
                if (!refused(i, e.code() == EngineError::KeyViolation ? Refusal::KeyViolation : Refusal::Problem, e.what()))
                    break;
                ++i;
            }
        }
        return n;
    }

    void keep() override {
        if (staging_.empty()) return;
        store_.reset();
        std::error_code ec;
        // refused (Locked) while another handle has the old table open
        if (fs::exists(path_, ec)) deleteTableFiles(path_, type_);
        for (const auto& e : fs::directory_iterator(staging_))
            fs::rename(e.path(), fs::path(path_).parent_path() / e.path().filename());
        fs::remove_all(staging_, ec);
        staging_.clear();
    }

    void discard() noexcept override {
        if (!made_) return;
        store_.reset();
        try {
            std::error_code ec;
            if (fs::exists(target_, ec)) deleteTableFiles(target_, type_);
            if (!staging_.empty()) fs::remove_all(staging_, ec);
        } catch (...) {
        }
    }

private:
    void refuseIfInUse() const {
        std::error_code ec;
        if (fs::exists(path_, ec)) openTableStore(path_, type_, OpenOptions{true, false});
    }

    std::string path_, target_, staging_;
    TableType type_;
    bool made_ = false;
    std::unique_ptr<TableStore> store_;
};

// ---------------------------------------------------------------- SQLite

class SqliteSink final : public Sink {
public:
    SqliteSink(std::shared_ptr<sql::SqlConnection> conn, const std::string& table, const std::vector<FieldDef>* create,
               bool replacing)
        : conn_(std::move(conn)), db_(conn_->handle()), name_(table) {
        if (create) {
            made_ = true;
            target_ = replacing ? "trv_copy_" + table : table;
            if (replacing) exec("DROP TABLE IF EXISTS " + quoteIdent(target_));
            std::string cols;
            for (const auto& d : *create)
                cols += (cols.empty() ? "" : ", ") + quoteIdent(d.name) + " " + sql::declaredType(d);
            exec("CREATE TABLE " + quoteIdent(target_) + " (" + cols + ")");
            fields_ = *create;
        } else {
            auto store = conn_->openTable(table);
            fields_ = store->fields();
            target_ = name_ = fs::path(store->path()).filename().string();  // the schema's spelling
        }
    }
    ~SqliteSink() override { sqlite3_finalize(insert_); }

    const std::vector<FieldDef>& fields() const override { return fields_; }
    bool checksSizes() const override { return false; }

    size_t write(const std::vector<std::vector<Value>>& rows, const RefusedFn& refused) override {
        if (rows.empty()) return 0;
        if (!insert_) prepare();
        exec("BEGIN");
        size_t n = 0;
        try {
            for (size_t i = 0; i < rows.size(); ++i) {
                sqlite3_reset(insert_);
                sqlite3_clear_bindings(insert_);
                for (size_t f = 0, k = 0; f < rows[i].size(); ++f)
                    if (fed(f)) sql::bindValue(insert_, int(++k), rows[i][f]);
                int rc = sqlite3_step(insert_);
                if (rc == SQLITE_DONE) {
                    ++n;
                    continue;
                }
                int ext = sqlite3_extended_errcode(db_);
                std::string msg = sqlite3_errmsg(db_);
                sqlite3_reset(insert_);
                if ((ext & 0xFF) != SQLITE_CONSTRAINT) throw EngineError(msg);
                bool key = ext == SQLITE_CONSTRAINT_PRIMARYKEY || ext == SQLITE_CONSTRAINT_UNIQUE;
                if (!refused(i, key ? Refusal::KeyViolation : Refusal::Problem, msg)) break;
            }
        } catch (...) {
            // What was written before stays, as it does in a table file.
            sqlite3_reset(insert_);
            exec("COMMIT");
            throw;
        }
        sqlite3_reset(insert_);
        exec("COMMIT");
        return n;
    }

    void keep() override {
        if (!made_ || target_ == name_) return;
        exec("BEGIN");
        try {
            exec("DROP TABLE IF EXISTS " + quoteIdent(name_));
            exec("ALTER TABLE " + quoteIdent(target_) + " RENAME TO " + quoteIdent(name_));
            exec("COMMIT");
        } catch (...) {
            exec("ROLLBACK");
            throw;
        }
        target_ = name_;
    }

    void discard() noexcept override {
        if (!made_) return;
        sqlite3_finalize(insert_);
        insert_ = nullptr;
        sqlite3_exec(db_, ("DROP TABLE IF EXISTS " + quoteIdent(target_)).c_str(), nullptr, nullptr, nullptr);
    }

private:
    void prepare() {
        std::string cols, marks;
        for (size_t f = 0; f < fields_.size(); ++f) {
            if (!fed(f)) continue;
            cols += (cols.empty() ? "" : ", ") + quoteIdent(fields_[f].name);
            marks += marks.empty() ? "?" : ", ?";
        }
        std::string sql = "INSERT INTO " + quoteIdent(target_) +
                          (cols.empty() ? " DEFAULT VALUES" : " (" + cols + ") VALUES (" + marks + ")");
        if (sqlite3_prepare_v2(db_, sql.c_str(), int(sql.size()), &insert_, nullptr) != SQLITE_OK)
            throw EngineError(sqlite3_errmsg(db_));
    }

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "SQLite error";
            sqlite3_free(err);
            throw EngineError(msg);
        }
    }

    std::shared_ptr<sql::SqlConnection> conn_;
    sqlite3* db_;
    std::string name_, target_;
    bool made_ = false;
    std::vector<FieldDef> fields_;
    sqlite3_stmt* insert_ = nullptr;
};

// ---------------------------------------------------------------- servers

std::string serverType(const FieldDef& d, bool pg) {
    auto sized = [&](const char* word) {
        return std::string(word) + (d.size > 0 ? "(" + std::to_string(d.size) + ")" : "");
    };
    switch (d.type) {
    case FieldType::String: return d.size > 0 ? sized("VARCHAR") : (pg ? "TEXT" : "VARCHAR(255)");
    case FieldType::SmallInt: return "SMALLINT";
    case FieldType::Integer:
    case FieldType::Word:
    case FieldType::AutoInc: return "INTEGER";
    case FieldType::Boolean: return pg ? "BOOLEAN" : "SMALLINT";
    case FieldType::Float: return pg ? "DOUBLE PRECISION" : "FLOAT";
    case FieldType::Currency:
    case FieldType::BCD:
        if (d.size > 0) return "NUMERIC(" + std::to_string(d.size) + "," + std::to_string(d.decimals) + ")";
        return "NUMERIC";
    case FieldType::Date: return "DATE";
    case FieldType::Time: return "TIME";
    case FieldType::DateTime: return "TIMESTAMP";
    case FieldType::Memo:
    case FieldType::FmtMemo: return pg ? "TEXT" : "LONGVARCHAR";
    default: return pg ? "BYTEA" : "LONGVARBINARY";
    }
}

class ServerSink final : public Sink {
public:
    ServerSink(std::shared_ptr<sql::ServerConnection> conn, const std::string& table, const std::vector<FieldDef>* create,
               bool replacing)
        : conn_(std::move(conn)), pg_(conn_->desc().driverType == "POSTGRESQL") {
        if (create) {
            made_ = true;
            name_ = table;
            target_ = replacing ? "trv_copy_" + table : table;
            if (replacing) run("DROP TABLE IF EXISTS " + quoteQualified(target_));
            std::string cols;
            for (const auto& d : *create) cols += (cols.empty() ? "" : ", ") + quoteIdent(d.name) + " " + serverType(d, pg_);
            run("CREATE TABLE " + quoteQualified(target_) + " (" + cols + ")");
            fields_ = *create;
        } else {
            auto store = sql::openServerTableStore(conn_, table);
            fields_ = store->fields();
            for (const auto& n : conn_->tableNames(false))
                if (iequals(n, table)) target_ = name_ = n;
            if (target_.empty()) target_ = name_ = table;
        }
    }

    const std::vector<FieldDef>& fields() const override { return fields_; }

    size_t write(const std::vector<std::vector<Value>>& rows, const RefusedFn& refused) override {
        if (rows.empty()) return 0;
        if (columns_.empty())
            for (size_t f = 0; f < fields_.size(); ++f)
                if (fed(f)) columns_ += (columns_.empty() ? "" : ", ") + quoteIdent(fields_[f].name);
        if (columns_.empty()) throw EngineError("No field of " + name_ + " is given a value", EngineError::InvalidValue);
        // One statement for the block: it goes in whole or not at all, and only
        // a block with a refused record is written again record by record.
        if (pg_) {
            std::string sql = insertHead();
            bool literalsOk = true;
            for (size_t i = 0; i < rows.size() && literalsOk; ++i) {
                if (i) sql += ", ";
                literalsOk = appendRow(sql, rows[i]);
            }
            if (literalsOk) {
                try {
                    conn_->execute(sql);
                    return rows.size();
                } catch (const EngineError& e) {
                    if (e.code() != EngineError::KeyViolation && e.code() != EngineError::InvalidValue) throw;
                }
            }
        }
        size_t n = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            std::string sql = insertHead();
            if (!appendRow(sql, rows[i])) {
                if (!refused(i, Refusal::Problem, "A value cannot be written to the server")) break;
                continue;
            }
            try {
                conn_->execute(sql);
                ++n;
            } catch (const EngineError& e) {
                if (e.code() != EngineError::KeyViolation && e.code() != EngineError::InvalidValue) throw;
                if (!refused(i, e.code() == EngineError::KeyViolation ? Refusal::KeyViolation : Refusal::Problem, e.what()))
                    break;
            }
        }
        return n;
    }

    void keep() override {
        if (!made_ || target_ == name_) return;
        // Both steps in one statement text: the server runs it as one transaction.
        run("DROP TABLE IF EXISTS " + quoteQualified(name_) + "; ALTER TABLE " + quoteQualified(target_) +
            " RENAME TO " + quoteIdent(name_.substr(name_.find('.') + 1)));
        target_ = name_;
    }

    void discard() noexcept override {
        if (!made_) return;
        try {
            run("DROP TABLE IF EXISTS " + quoteQualified(target_));
        } catch (...) {
        }
    }

private:
    void run(const std::string& sql) { conn_->execute(sql); }
    std::string insertHead() const { return "INSERT INTO " + quoteQualified(target_) + " (" + columns_ + ") VALUES "; }

    // One row as literals; false when a value has no literal form (NUL in text,
    // a float that is not finite).
    bool appendRow(std::string& sql, const std::vector<Value>& row) const {
        sql += '(';
        bool first = true;
        for (size_t f = 0; f < row.size(); ++f) {
            if (!fed(f)) continue;
            if (!first) sql += ", ";
            first = false;
            const Value& v = row[f];
            switch (v.kind()) {
            case Value::Kind::Null: sql += "NULL"; break;
            case Value::Kind::Bool:
                sql += pg_ ? (v.toBool() ? "TRUE" : "FALSE") : (v.toBool() ? "1" : "0");
                break;
            case Value::Kind::Int: sql += v.toText(); break;
            case Value::Kind::Float:
                if (!std::isfinite(v.toFloat())) return false;
                sql += v.toText();
                break;
            case Value::Kind::Decimal: {
                const std::string t = v.toText();
                if (t.empty() || t.find_first_not_of("0123456789.-+eE") != std::string::npos) return false;
                sql += t;
                break;
            }
            case Value::Kind::Bytes: {
                static const char* hex = "0123456789abcdef";
                sql += pg_ ? "'\\x" : "X'";
                for (uint8_t b : v.asBytes()) {
                    sql += hex[b >> 4];
                    sql += hex[b & 15];
                }
                sql += '\'';
                break;
            }
            default: {
                const std::string t = v.toText();
                if (t.find('\0') != std::string::npos) return false;
                sql += '\'';
                for (char c : t) {
                    if (c == '\'') sql += '\'';
                    sql += c;
                }
                sql += '\'';
            }
            }
        }
        sql += ')';
        return true;
    }

    std::shared_ptr<sql::ServerConnection> conn_;
    bool pg_;
    std::string name_, target_, columns_;
    bool made_ = false;
    std::vector<FieldDef> fields_;
};

// ---------------------------------------------------------------- where a table lives

struct Place {
    std::string database, table;
    std::string driver;  // STANDARD, SQLITE, POSTGRESQL, ...
    std::string path;    // table file (STANDARD)
    TableType type = TableType::Default;
};

bool placeExists(Session& s, const Place& p) {
    if (p.driver == "STANDARD") {
        std::error_code ec;
        return fs::exists(p.path, ec);
    }
    for (const auto& n : s.tableNames(p.database, "*", true, true))
        if (iequals(n, p.table)) return true;
    return false;
}

std::unique_ptr<Sink> openSink(Session& s, const Place& p, const std::vector<FieldDef>* create, bool replacing) {
    if (p.driver == "STANDARD") return std::make_unique<FileSink>(p.path, p.type, create, replacing);
    if (p.driver == "SQLITE") return std::make_unique<SqliteSink>(s.sqlConnection(p.database), p.table, create, replacing);
    if (auto server = s.serverConnection(p.database)) return std::make_unique<ServerSink>(server, p.table, create, replacing);
    throw EngineError("Driver not available: " + p.driver, EngineError::NotSupported);
}

// A table of the database of `near`, named `name`: a file of the same type
// in the same directory, or a table of the same SQL database.
Place placeBeside(Session& s, const Place& near, const std::string& name) {
    Place p = near;
    p.table = name;
    if (p.driver == "STANDARD") {
        std::string file = name;
        if (!fs::path(name).has_extension()) {
            std::string ext = fs::path(near.path).extension().string();
            file += ext.empty() ? ".DB" : ext;
        }
        p.path = s.tablePath(near.database, file);
        p.type = tableTypeFromName(p.path);
    } else if (p.driver == "POSTGRESQL") {
        p.table = lowerAscii(name);
    }
    return p;
}

// Values shaped to fit fields as far as they can, for the side tables: what
// cannot be converted is left empty, text is cut to the field's size.
std::vector<Value> fitLoosely(DataSet& ds, const std::vector<Value>& row, const std::vector<FieldDef>& defs) {
    std::vector<Value> out(defs.size());
    for (size_t i = 0; i < defs.size() && i < row.size(); ++i) {
        try {
            Value v = Field(ds, int(i), defs[i]).coerce(row[i]);
            if (v.kind() == Value::Kind::String && defs[i].type == FieldType::String && defs[i].size > 0 &&
                utf8Length(v.asString()) > size_t(defs[i].size))
                v = Value::text(utf8Prefix(v.asString(), size_t(defs[i].size)));
            out[i] = std::move(v);
        } catch (const EngineError&) {
        }
    }
    return out;
}

// A side table, made when its first record comes.
class SideTable {
public:
    SideTable(Session& s, DataSet& source, const std::vector<FieldDef>& sourceDefs, Place place)
        : s_(s), source_(source), sourceDefs_(sourceDefs), place_(std::move(place)) {}

    bool named() const { return !place_.table.empty(); }
    void add(const std::vector<Value>& row) {
        if (named()) pending_.push_back(row);
    }
    // Writes what was added since the last flush. An existing table of the
    // name is replaced (by the new one, once it is complete).
    void flush() {
        if (pending_.empty()) return;
        if (!sink_) {
            auto defs = BatchMove::fieldsFor(sourceDefs_, place_.type, place_.driver);
            sink_ = openSink(s_, place_, &defs, placeExists(s_, place_));
            defs_ = sink_->fields();
        }
        std::vector<std::vector<Value>> rows;
        rows.reserve(pending_.size());
        for (const auto& r : pending_) rows.push_back(fitLoosely(source_, r, defs_));
        pending_.clear();
        // A record its own side table refuses is still counted; it is not lost
        // from the source.
        sink_->write(rows, [](size_t, Refusal, const std::string&) { return true; });
    }
    void close() {
        if (sink_) sink_->keep();
        sink_.reset();
    }
    // What was found before a failure is kept all the same.
    ~SideTable() {
        try {
            close();
        } catch (...) {
        }
    }

private:
    Session& s_;
    DataSet& source_;
    const std::vector<FieldDef>& sourceDefs_;
    Place place_;
    std::unique_ptr<Sink> sink_;
    std::vector<FieldDef> defs_;
    std::vector<std::vector<Value>> pending_;
};

// A name as a format allows it: characters, length, and not taken already.
std::string fitName(const std::string& name, TableType type, const std::string& driver, std::set<std::string>& taken) {
    std::string n = name.empty() ? "FIELD" : name;
    size_t max = 63;
    if (driver == "STANDARD" && (type == TableType::DBase || type == TableType::FoxPro)) {
        for (auto& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
        n = upperAscii(n);
        if (!std::isalpha(static_cast<unsigned char>(n[0]))) n = "F" + n;
        max = 10;
    } else if (driver == "STANDARD") {
        max = 25;
        if (type == TableType::ASCII) std::replace(n.begin(), n.end(), ',', '_');
    } else if (driver == "POSTGRESQL") {
        n = lowerAscii(n);
    }
    if (n.size() > max) n = utf8Prefix(n, max).substr(0, max);
    for (int k = 2; taken.count(foldCase(n)); ++k) {
        std::string tail = "_" + std::to_string(k);
        std::string base = name.size() + tail.size() > max ? n.substr(0, max - tail.size()) : n;
        base = base.substr(0, std::min(base.size(), max - tail.size()));
        n = base + tail;
        if (n.size() > max) n = n.substr(0, max);
    }
    taken.insert(foldCase(n));
    return n;
}

// A mapping entry: "D" or "D=S", blanks around the names ignored.
std::pair<std::string, std::string> splitMapping(const std::string& entry) {
    auto trim = [](const std::string& t) {
        auto b = t.find_first_not_of(" \t"), e = t.find_last_not_of(" \t");
        return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
    };
    auto eq = entry.find('=');
    std::string d = trim(entry.substr(0, eq)), s = eq == std::string::npos ? d : trim(entry.substr(eq + 1));
    if (d.empty() || s.empty()) throw EngineError("Not a field mapping: '" + entry + "'", EngineError::InvalidValue);
    return {d, s};
}

} // namespace

// ---------------------------------------------------------------- BatchMove

BatchMove::BatchMove(Session& session) : session_(&session) {}
BatchMove::BatchMove() : BatchMove(Session::instance()) {}

std::vector<FieldDef> BatchMove::fieldsFor(const std::vector<FieldDef>& fields, TableType type, const std::string& driver) {
    const bool files = driver == "STANDARD" || driver.empty();
    const bool dbf = files && (type == TableType::DBase || type == TableType::FoxPro);
    const bool txt = files && type == TableType::ASCII;
    const bool px = files && !dbf && !txt;
    std::set<std::string> taken;
    std::vector<FieldDef> out;
    for (const auto& src : fields) {
        FieldDef d;
        d.name = fitName(src.name, type, files ? "STANDARD" : driver, taken);
        d.type = src.type;
        d.size = src.size;
        d.decimals = src.decimals;
        d.required = false;
        // Counters start afresh in a new table; the values copied are kept.
        if (d.type == FieldType::AutoInc) d.type = FieldType::Integer;
        if (d.type == FieldType::Unknown) d.type = FieldType::String;
        if (dbf) {
            switch (d.type) {
            case FieldType::String:
                if (d.size < 1 || d.size > 254) d = FieldDef{d.name, FieldType::Memo};
                else d.nativeType = 'C';
                break;
            case FieldType::SmallInt:
            case FieldType::Integer:
            case FieldType::Word:
                if (!isDbfNumeric(src)) d.size = d.type == FieldType::SmallInt ? 6 : d.type == FieldType::Word ? 5 : 11;
                d.decimals = 0;
                d.nativeType = 'N';
                break;
            case FieldType::Float:
            case FieldType::Currency:
            case FieldType::BCD:
                if (!isDbfNumeric(src)) {
                    // an exact number keeps its scale; floating point gets four places
                    const bool exact = d.type == FieldType::BCD && d.size > 0;
                    int dec = std::clamp(exact || d.decimals > 0 ? d.decimals : 4, 0, 15);
                    // precision digits, a point and a sign, as far as dBase goes
                    int width = exact ? d.size + (dec > 0) + 1 : 20;
                    d.size = std::clamp(width, dec + 2, 20);
                    d.decimals = dec;
                    d.type = d.type == FieldType::BCD ? FieldType::BCD : FieldType::Float;
                }
                d.nativeType = 'N';
                break;
            case FieldType::Time: d = FieldDef{d.name, FieldType::String, 12}; d.nativeType = 'C'; break;
            case FieldType::Bytes:
            case FieldType::VarBytes:
            case FieldType::TypedBinary:
            case FieldType::ParadoxOle:
            case FieldType::DBaseOle: d = FieldDef{d.name, FieldType::Blob}; break;
            case FieldType::Memo:
            case FieldType::FmtMemo: d = FieldDef{d.name, FieldType::Memo}; break;
            case FieldType::Blob:
            case FieldType::Graphic: d = FieldDef{d.name, d.type}; break;
            default: break;
            }
        } else if (txt) {
            // Text columns: memos and binary values (as hex) in wide text fields.
            if (d.type == FieldType::String && (d.size < 1 || d.size > 255)) d.size = 255;
            if (isBlobType(d.type) || d.type == FieldType::Bytes || d.type == FieldType::VarBytes)
                d = FieldDef{d.name, FieldType::String, 255};
            if (d.type != FieldType::String && !isDbfNumeric(src)) d.size = d.decimals = 0;
        } else if (px) {
            switch (d.type) {
            case FieldType::String:
                if (d.size < 1 || d.size > 255) d = FieldDef{d.name, FieldType::Memo};
                break;
            case FieldType::Bytes:
            case FieldType::VarBytes:
                if (d.size < 1 || d.size > 255) d = FieldDef{d.name, FieldType::Blob};
                break;
            case FieldType::BCD: d.decimals = std::clamp(d.decimals, 0, 32); break;
            case FieldType::Currency:
                if (src.nativeType == '$') d.nativeType = '$';
                break;
            case FieldType::Memo:
            case FieldType::FmtMemo:
            case FieldType::Blob:
            case FieldType::Graphic:
            case FieldType::TypedBinary:
            case FieldType::ParadoxOle:
            case FieldType::DBaseOle:
                d.size = 0;
                break;
            default: break;
            }
            if (d.type != FieldType::String && d.type != FieldType::Bytes && d.type != FieldType::VarBytes && !isBlobType(d.type))
                d.size = 0;
        } else {
            // SQL: the declared types carry sizes where they mean characters or digits.
            if (d.type != FieldType::String && d.type != FieldType::BCD && d.type != FieldType::Currency &&
                d.type != FieldType::Float && d.type != FieldType::Bytes && d.type != FieldType::VarBytes)
                d.size = 0;
            if ((d.type == FieldType::Float || d.type == FieldType::Currency) && isDbfNumeric(src)) {
                d.type = FieldType::BCD;  // a dBase number keeps its digits
            } else if (d.type == FieldType::Float) {
                d.size = 0;
                d.decimals = 0;
            }
            // a dBase width counts the point among the digits
            if (d.type == FieldType::BCD && d.size > 0 && isDbfNumeric(src) && d.decimals > 0) d.size = std::max(1, d.size - 1);
        }
        out.push_back(d);
    }
    return out;
}

int64_t BatchMove::execute() {
    moved_ = keyViols_ = problems_ = 0;
    if (!source_) throw EngineError("The batch move has no source");
    if (!destination_) throw EngineError("The batch move has no destination");
    Session& s = *session_;
    DataSet& src = *source_;
    Table& dst = *destination_;
    if (dst.tableName().empty()) throw EngineError("The destination has no table name");

    const bool openedSource = !src.active();
    if (openedSource) src.open();
    struct CloseAfter {
        DataSet& ds;
        bool on;
        ~CloseAfter() {
            if (on) ds.close();
        }
    } closeAfter{src, openedSource};

    // The source's fields in record order, as readRow gives them.
    std::vector<FieldDef> srcDefs(size_t(src.fieldCount()));
    for (Field* f : src.fields()) srcDefs[size_t(f->fieldNo())] = f->def();
    auto srcField = [&](const std::string& name) {
        for (size_t i = 0; i < srcDefs.size(); ++i)
            if (iequals(srcDefs[i].name, name)) return int(i);
        throw EngineError("Field " + name + " is not a field of the source", EngineError::NotFound);
    };

    Place dest;
    dest.database = dst.databaseName();
    dest.table = dst.tableName();
    dest.driver = s.describeDatabase(dest.database).driverType;
    if (dest.driver == "STANDARD") {
        dest.path = dst.filePath();
        dest.type = dst.tableType() == TableType::Default ? tableTypeFromName(dest.path) : dst.tableType();
    } else if (dest.driver == "POSTGRESQL" && mode_ == BatchMode::Copy) {
        dest.table = lowerAscii(dest.table);
    }

    if (auto* t = dynamic_cast<Table*>(source_)) {
        bool same = iequals(t->databaseName(), dest.database) && iequals(t->tableName(), dest.table);
        if (!same && dest.driver == "STANDARD" && t->store()) {
            std::error_code ec;
            same = fs::equivalent(t->store()->path(), dest.path, ec);
        }
        if (same) throw EngineError("A table cannot be moved onto itself: " + dest.table, EngineError::InvalidValue);
    }
    for (const auto* side : {&keyViolTable_, &problemTable_}) {
        if (side->empty()) continue;
        Place p = placeBeside(s, dest, *side);
        if (iequals(p.table, dest.table) || (!p.path.empty() && p.path == dest.path))
            throw EngineError("The side table " + *side + " cannot be the destination itself", EngineError::InvalidValue);
        // it is replaced when written: never by the records it holds
        if (auto* t = dynamic_cast<Table*>(source_)) {
            std::error_code ec;
            bool same = iequals(t->databaseName(), dest.database) && iequals(t->tableName(), p.table);
            if (!same && !p.path.empty() && t->store()) same = fs::equivalent(t->store()->path(), p.path, ec);
            if (same) throw EngineError("The side table " + *side + " cannot be the source itself", EngineError::InvalidValue);
        }
    }

    // Which source field feeds each destination field (-1: none).
    std::vector<int> from;
    std::unique_ptr<Sink> sink;
    const bool exists = placeExists(s, dest);
    if (mode_ == BatchMode::Copy) {
        if (exists && !replace_)
            throw EngineError("Table " + dest.table + " already exists in " + dest.database +
                                  "; a copy makes a new table",
                              EngineError::InvalidValue);
        std::vector<FieldDef> chosen;
        std::set<std::string> names;
        if (mappings_.empty()) {
            chosen = srcDefs;
            for (size_t i = 0; i < srcDefs.size(); ++i) from.push_back(int(i));
        }
        for (const auto& m : mappings_) {
            auto [d, sname] = splitMapping(m);
            int si = srcField(sname);
            if (!names.insert(foldCase(d)).second) throw EngineError("Field " + d + " is mapped twice", EngineError::InvalidValue);
            FieldDef def = srcDefs[size_t(si)];
            def.name = d;
            chosen.push_back(def);
            from.push_back(si);
        }
        if (chosen.empty()) throw EngineError("The source has no fields", EngineError::InvalidValue);
        auto defs = fieldsFor(chosen, dest.type, dest.driver);
        sink = openSink(s, dest, &defs, exists);
    } else {
        if (!exists) throw EngineError("Table does not exist: " + dest.table + " in " + dest.database, EngineError::NotFound);
        sink = openSink(s, dest, nullptr, false);
        const auto& defs = sink->fields();
        from.assign(defs.size(), -1);
        auto destField = [&](const std::string& name) {
            for (size_t i = 0; i < defs.size(); ++i)
                if (iequals(defs[i].name, name)) return i;
            throw EngineError("Field " + name + " is not a field of " + dest.table, EngineError::NotFound);
        };
        if (mappings_.empty()) {
            bool any = false;
            for (size_t i = 0; i < defs.size(); ++i)
                for (size_t j = 0; j < srcDefs.size(); ++j)
                    if (iequals(defs[i].name, srcDefs[j].name)) {
                        from[i] = int(j);
                        any = true;
                        break;
                    }
            if (!any)
                throw EngineError("No field of " + dest.table + " has the name of a field of the source; map the fields",
                                  EngineError::InvalidValue);
        }
        for (const auto& m : mappings_) {
            auto [d, sname] = splitMapping(m);
            size_t di = destField(d);
            if (from[di] >= 0) throw EngineError("Field " + d + " is mapped twice", EngineError::InvalidValue);
            from[di] = srcField(sname);
        }
    }

    const std::vector<FieldDef> destDefs = sink->fields();
    std::vector<bool> fed(destDefs.size());
    for (size_t i = 0; i < fed.size(); ++i) fed[i] = from[i] >= 0;
    sink->setColumns(fed);
    std::vector<Field> converters;
    converters.reserve(destDefs.size());
    for (size_t i = 0; i < destDefs.size(); ++i) converters.emplace_back(src, int(i), destDefs[i]);
    const bool checkSizes = !sink->checksSizes();

    SideTable keyViolSide(s, src, srcDefs, keyViolTable_.empty() ? Place{} : placeBeside(s, dest, keyViolTable_));
    SideTable problemSide(s, src, srcDefs, problemTable_.empty() ? Place{} : placeBeside(s, dest, problemTable_));

    // A rough total for the percentage: a table's record count (deleted and
    // filtered records included); a query's rows are not counted beforehand,
    // unless it reads the database written to: then every row is fetched
    // first, so that it never meets the rows this move adds.
    int64_t total = 0;
    if (auto* t = dynamic_cast<Table*>(source_); t && t->store()) total = t->store()->recordCount();
    if (auto* q = dynamic_cast<Query*>(source_); q && iequals(q->databaseName(), dest.database)) total = q->recordCount();
    if (recordCount_ > 0) total = total ? std::min(total, recordCount_) : recordCount_;
    const int64_t limit = structureOnly_ && mode_ == BatchMode::Copy ? 0 : recordCount_ > 0 ? recordCount_ : INT64_MAX;

    const size_t block = dest.driver == "STANDARD" ? 4096 : dest.driver == "SQLITE" ? 8192 : 1000;
    std::vector<std::vector<Value>> outRows;
    std::vector<int64_t> srcRows;  // the source row of each row written; read again if refused
    std::vector<Value> row;
    int lastPercent = -1;
    auto report = [&](int64_t done) {
        if (total > 0) {
            int pct = int(std::min<int64_t>(100, done * 100 / total));
            if (pct != lastPercent) {
                lastPercent = pct;
                if (!s.notify(CallbackKind::GenProgress, pct, "")) return false;
            }
        }
        return s.notify(CallbackKind::GenProgress, -1, "Records moved: " + std::to_string(moved_));
    };

    try {
        if (!report(0)) throw EngineError("The batch move was aborted", EngineError::Aborted);
        int64_t read = 0;
        bool more = true;
        while (more) {
            srcRows.clear();
            outRows.clear();
            // Conversion problems are known before anything is written.
            std::string stop;
            EngineError::Code stopCode = EngineError::General;
            while (outRows.size() < block && read < limit && src.hasRow(read)) {
                src.readRow(read++, row);
                std::vector<Value> out(destDefs.size());
                std::string why;
                for (size_t i = 0; i < destDefs.size() && why.empty(); ++i) {
                    if (from[i] < 0) continue;
                    try {
                        out[i] = converters[i].coerce(row[size_t(from[i])]);
                    } catch (const EngineError& e) {
                        why = e.what();
                        break;
                    }
                    if (checkSizes && destDefs[i].type == FieldType::String && destDefs[i].size > 0 &&
                        out[i].kind() == Value::Kind::String && utf8Length(out[i].asString()) > size_t(destDefs[i].size))
                        why = "Field " + destDefs[i].name + ": the value is longer than " +
                              std::to_string(destDefs[i].size) + " characters";
                }
                if (!why.empty()) {
                    ++problems_;
                    if (abortOnProblem_) {
                        stop = why;
                        stopCode = EngineError::InvalidValue;
                        break;
                    }
                    problemSide.add(row);
                    continue;
                }
                srcRows.push_back(read - 1);
                outRows.push_back(std::move(out));
            }
            more = stop.empty() && read < limit && src.hasRow(read);

            moved_ += int64_t(sink->write(outRows, [&](size_t i, Refusal kind, const std::string& why) {
                if (kind == Refusal::KeyViolation) {
                    ++keyViols_;
                    if (abortOnKeyViol_) {
                        stop = why;
                        stopCode = EngineError::KeyViolation;
                        return false;
                    }
                    src.readRow(srcRows[i], row);
                    keyViolSide.add(row);
                } else {
                    ++problems_;
                    if (abortOnProblem_) {
                        stop = why;
                        stopCode = EngineError::InvalidValue;
                        return false;
                    }
                    src.readRow(srcRows[i], row);
                    problemSide.add(row);
                }
                return true;
            }));
            keyViolSide.flush();
            problemSide.flush();
            if (!stop.empty()) throw EngineError(stop, stopCode);
            if (!report(read)) throw EngineError("The batch move was aborted", EngineError::Aborted);
        }
        // The total counted filtered-out and deleted records too; the end is the end.
        if (total > 0 && lastPercent != 100) s.notify(CallbackKind::GenProgress, 100, "");
        keyViolSide.close();
        problemSide.close();
        sink->keep();
    } catch (...) {
        if (mode_ == BatchMode::Copy) {
            sink->discard();
            moved_ = 0;
        } else if (dst.active()) {
            try {
                dst.refresh();  // what was appended before the failure is there
            } catch (...) {
            }
        }
        throw;
    }
    // An open destination shows the records it was given.
    if (dst.active()) dst.refresh();
    return moved_;
}

} // namespace trv
