// PostgreSQL through libpq. Every statement is sent asynchronously so that a
// long one can be stopped from the cancel-query callback (PQcancel). Query
// rows come from a server-side cursor in blocks; a table's rows come in
// blocks in primary-key order, each block found from the last key of the one
// before it (or by OFFSET for a jump), so a grid showing 50 rows of a million
// fetches a block or two.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "engine/error.h"
#include "rewrite.h"
#include "server.h"

namespace trv::sql {

namespace {

using Res = std::unique_ptr<PGresult, decltype(&PQclear)>;
using Params = std::vector<std::optional<std::string>>;

// Rows per cached table block. A record number splits into a block number and a position by
// dividing by this: record 600 is row 88 of block 2.
constexpr uint32_t Block = 256;

// Wraps a name in double quotes and doubles any embedded quote, so that a"b becomes "a""b" and is
// read as one identifier whatever its case or characters.
std::string quoteIdent(const std::string& s) {
    std::string r = "\"";
    for (char c : s) {
        if (c == '"') r += '"';
        r += c;
    }
    return r + '"';
}

// Quotes a value for a libpq keyword=value connection string: single quotes around it, with a
// backslash before each quote or backslash, so that spaces and = inside a password stay part of
// the value.
std::string quoteConnValue(const std::string& s) {
    std::string r = "'";
    for (char c : s) {
        if (c == '\'' || c == '\\') r += '\\';
        r += c;
    }
    return r + "'";
}

// Tries the keys in order and returns the first one that is present with a non-empty value;
// returns an empty string when none is, and callers treat that as not set.
std::string param(const DatabaseDesc& d, const std::vector<const char*>& keys) {
    for (const char* k : keys)
        if (auto it = d.params.find(k); it != d.params.end() && !it->second.empty()) return it->second;
    return {};
}

// The engine's field for a column of a PostgreSQL type (type oid and modifier).
FieldDef pgField(const std::string& name, Oid type, int mod) {
    // Type oids not listed here fall to the default branch and are read as 255-character text.
    // Every field is marked nullable; table columns set required separately from the catalog.
    FieldDef d;
    d.name = name;
    switch (type) {
    case 16: d.type = FieldType::Boolean; break;
    case 21: d.type = FieldType::SmallInt; break;
    case 23:
    case 26: d.type = FieldType::Integer; break;
    case 20:  // bigint: more digits than the engine's integer field
        d.type = FieldType::BCD;
        d.size = 19;
        break;
    case 700:
    case 701: d.type = FieldType::Float; break;
    case 790:
        d.type = FieldType::Currency;
        d.decimals = 2;
        break;
    case 1700:
        d.type = FieldType::BCD;
        // A typmod below 4 means no declared precision. Otherwise precision and scale are packed
        // into mod - 4, for example (10 << 16 | 2) + 4 = 655366 gives size 10 and decimals 2.
        if (mod >= 4) {
            d.size = ((mod - 4) >> 16) & 0xffff;
            d.decimals = (mod - 4) & 0xffff;
        } else {
            d.size = 32;
            d.decimals = 0;
        }
        break;
    case 18:
        d.type = FieldType::String;
        d.size = 1;
        break;
    case 19:
        d.type = FieldType::String;
        d.size = 63;
        break;
    case 1042:
    case 1043:
        d.type = FieldType::String;
        // The declared length is the typmod minus 4; with no declared length the typmod is below 4
        // and 255 is used.
        d.size = mod >= 4 ? mod - 4 : 255;
        break;
    case 2950:
        d.type = FieldType::String;
        d.size = 36;
        break;
    case 25:
    case 114:
    case 142:
    case 3802: d.type = FieldType::Memo; break;
    case 1082: d.type = FieldType::Date; break;
    case 1083:
    case 1266: d.type = FieldType::Time; break;
    case 1114:
    case 1184: d.type = FieldType::DateTime; break;
    case 17: d.type = FieldType::Blob; break;
    default:  // anything else reads as its text
        d.type = FieldType::String;
        d.size = 255;
        break;
    }
    d.nullable = true;
    return d;
}

// Values arrive in text format. Blob columns hold hex-escaped bytea that must be unescaped; every
// other type is parsed from its text against the field definition.
Value pgValue(const PGresult* r, int row, int col, const FieldDef& def) {
    if (PQgetisnull(r, row, col)) return Value::null();
    std::string s(PQgetvalue(r, row, col), size_t(PQgetlength(r, row, col)));
    if (def.type == FieldType::Blob) {
        size_t n = 0;
        unsigned char* b = PQunescapeBytea(reinterpret_cast<const unsigned char*>(s.c_str()), &n);
        // If the bytes cannot be unescaped, the raw text is returned rather than throwing, so one
        // bad value does not stop a whole row from reading.
        if (!b) return Value::text(s);
        Value v = Value::bytes(Bytes(b, b + n));
        PQfreemem(b);
        return v;
    }
    return valueFromText(s, def);
}

// The inverse of pgValue for parameters. Null becomes a SQL NULL parameter, booleans use the
// server's t/f spelling, and bytes become \x plus hex, which bytea accepts as input.
std::optional<std::string> pgText(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Null: return std::nullopt;
    case Value::Kind::Bool: return v.toBool() ? "t" : "f";
    case Value::Kind::Bytes: return "\\x" + hexBytes(v.asBytes());
    default: return v.toText();
    }
}

class PgTableStore;

// Owns the libpq connection that every cursor and table store of this database shares. All SQL
// goes through run or describe, which send asynchronously and then block in collect, so only one
// statement is ever in flight on the connection.
class PgConnection final : public ServerConnection, public std::enable_shared_from_this<PgConnection> {
public:
    explicit PgConnection(const DatabaseDesc& d) : ServerConnection(d) {
        // A CONNINFO parameter is used as the whole connection string. Otherwise one is built from
        // the first non-empty alias of each keyword, for example HOST=db and PORT=5433 give
        // host='db' port='5433'.
        std::string info = param(d, {"CONNINFO"});
        if (info.empty()) {
            const std::pair<const char*, std::vector<const char*>> keys[] = {
                {"host", {"HOST", "SERVER NAME", "SERVER"}}, {"port", {"PORT"}},
                {"dbname", {"DATABASE", "DBNAME", "DATABASE NAME"}}, {"user", {"USER", "USER NAME"}},
                {"password", {"PASSWORD"}}, {"sslmode", {"SSLMODE"}}};
            for (const auto& [key, names] : keys)
                if (auto v = param(d, names); !v.empty()) info += std::string(key) + "=" + quoteConnValue(v) + " ";
        }
        conn_ = PQconnectdb(info.c_str());
        // The failed PGconn must still be freed with PQfinish. conn_ is reset before throwing so
        // that the destructor, if it runs, does not free it a second time.
        if (PQstatus(conn_) != CONNECTION_OK) {
            std::string msg = PQerrorMessage(conn_);
            PQfinish(conn_);
            conn_ = nullptr;
            while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
            throw EngineError("Cannot connect to database " + d.name + ": " + msg, EngineError::NotFound);
        }
        // Set before the SET statements below so that all later text, including error messages, is
        // UTF-8.
        PQsetClientEncoding(conn_, "UTF8");
        // Notices ("table does not exist, skipping") are no errors; a library must not print them.
        PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
        // The forms the values are read in, whatever the server's defaults.
        run("SET DateStyle = ISO; SET IntervalStyle = iso_8601; SET bytea_output = hex; SET lc_monetary = 'C'", {}, true);
    }
    // Only finishes the connection if construction succeeded; after a failed connect conn_ is
    // null.
    ~PgConnection() override {
        if (conn_) PQfinish(conn_);
    }

    // Tables not on the search path are listed as schema.name. PgTableStore's lookup accepts both
    // spellings, so each listed name can be opened again.
    std::vector<std::string> tableNames(bool systemTables) override {
        std::string sql =
            "SELECT CASE WHEN pg_table_is_visible(c.oid) THEN c.relname ELSE n.nspname || '.' || c.relname END "
            "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r','p','v','m','f')";
        if (!systemTables)
            sql += " AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg\\_toast%'";
        sql += " ORDER BY 1";
        Res r = run(sql, {});
        std::vector<std::string> names;
        for (int i = 0; i < PQntuples(r.get()); ++i) names.emplace_back(PQgetvalue(r.get(), i, 0));
        return names;
    }

    int64_t execute(const std::string& text) override {
        // Refuses input with no statement before anything is sent. The text is sent with multi
        // set, so it may hold several statements; the count comes from the last one's result.
        if (splitStatements(text).empty()) throw EngineError("No SQL statement to run");
        Res r = run(pgDefinitions(text), {}, true);
        const char* n = PQcmdTuples(r.get());
        // PQcmdTuples gives an empty string for commands that report no row count, and that is
        // returned as 0 rather than passed to stoll.
        return n && *n ? std::stoll(n) : 0;
    }

    // A statement returns rows when its prepared description has at least one column. If the
    // server cannot prepare it, the first word decides instead.
    bool returnsRows(const std::string& statement) override {
        try {
            return describe(statement).second > 0;
        } catch (const EngineError&) {
            auto w = leadingWords(statement, 1);
            return !w.empty() && (w[0] == "SELECT" || w[0] == "WITH" || w[0] == "VALUES" || w[0] == "TABLE");
        }
    }

    std::unique_ptr<RowCursor> openCursor(const std::string& statement) override;
    std::unique_ptr<TableStore> openTable(const std::string& name) override;

    // Runs one statement with text parameters (several without parameters
    // when multi is set) and returns its (last) result; throws the server's
    // error. The cancel callback is asked while it waits.
    Res run(const std::string& sql, const Params& params, bool multi = false) {
        // Null optionals become null pointers, which libpq sends as SQL NULL. The vector must
        // outlive the send call, because libpq reads the parameter strings during it.
        std::vector<const char*> values;
        for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
        // Only the simple-query path accepts several statements in one string, so it is used only
        // when multi is set and there are no parameters; any statement with parameters goes
        // through PQsendQueryParams.
        int ok = multi && params.empty()
                     ? PQsendQuery(conn_, sql.c_str())
                     : PQsendQueryParams(conn_, sql.c_str(), int(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
        if (!ok) connectionFailed();
        return collect();
    }

    // The unnamed prepared statement's description: (result, column count).
    std::pair<Res, int> describe(const std::string& statement) {
        // The prepare result must be collected before the describe is sent, because libpq accepts
        // a new command only after all results of the previous one are read. A prepare error is
        // thrown from that first collect.
        if (!PQsendPrepare(conn_, "", statement.c_str(), 0, nullptr)) connectionFailed();
        collect();
        if (!PQsendDescribePrepared(conn_, "")) connectionFailed();
        Res r = collect();
        int n = PQnfields(r.get());
        return {std::move(r), n};
    }

    // Gives each cursor a distinct name on this connection, for example trv_cursor_1, then
    // trv_cursor_2, so cursors declared WITH HOLD do not collide.
    std::string nextCursorName() { return "trv_cursor_" + std::to_string(++cursors_); }

private:
    // Used when libpq itself fails (send, read, or no result) rather than the server reporting an
    // error. The trailing newline of libpq's message is trimmed before it goes into the exception.
    [[noreturn]] void connectionFailed() {
        std::string msg = PQerrorMessage(conn_);
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
        throw EngineError(desc_.name + ": " + msg);
    }

    // Drains every result of the current command before doing anything with them, because libpq
    // needs PQgetResult to return null before the next command can be sent. Only the first error
    // is kept for the exception; any others are freed as last is replaced.
    Res collect() {
        waitForResult();
        Res last(nullptr, PQclear), error(nullptr, PQclear);
        while (PGresult* r = PQgetResult(conn_)) {
            auto st = PQresultStatus(r);
            if ((st == PGRES_FATAL_ERROR || st == PGRES_NONFATAL_ERROR) && !error)
                error.reset(r);
            else
                last.reset(r);
        }
        // The error is thrown only after draining, so the connection stays usable for the next
        // statement even after a failure.
        if (error) fail(error.get());
        if (!last) connectionFailed();
        return last;
    }

    // Reads input until libpq is no longer busy, waking at least every 100 ms. While waiting, the
    // cancel callback is asked at most once per 100 ms, and a cancel request is sent to the server
    // only once per statement.
    void waitForResult() {
        using clock = std::chrono::steady_clock;
        auto asked = clock::now();
        bool cancelled = false;
        for (;;) {
            if (!PQconsumeInput(conn_)) connectionFailed();
            if (!PQisBusy(conn_)) return;
            pollfd p{PQsocket(conn_), POLLIN, 0};
            poll(&p, 1, 100);
            // Skips the check if a cancel was already sent, if there is no callback, or if less
            // than 100 ms have passed since the last check.
            if (cancelled || !cancel_ || clock::now() - asked < std::chrono::milliseconds(100)) continue;
            asked = clock::now();
            if (cancelRequested()) {
                cancelled = true;
                char err[256];
                // PQcancel opens a separate connection to the server. The statement then ends with
                // a cancellation error that fail reports as Aborted.
                if (PGcancel* c = PQgetCancel(conn_)) {
                    PQcancel(c, err, sizeof err);
                    PQfreeCancel(c);
                }
            }
        }
    }

    // Builds the message from the primary text plus any detail line and maps the SQLSTATE to an
    // engine error code. Codes are matched exactly or by their two-character class, for example
    // any code starting with 23 becomes KeyViolation; unmatched codes give General.
    [[noreturn]] void fail(const PGresult* r) {
        const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
        const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL);
        std::string msg = primary ? primary : PQresultErrorMessage(r);
        if (detail) msg += "\n" + std::string(detail);
        std::string code = state ? state : "";
        EngineError::Code c = EngineError::General;
        if (code == "57014") {
            c = EngineError::Aborted;
            msg = "The query was cancelled: " + msg;
        } else if (code.compare(0, 2, "23") == 0) {
            c = EngineError::KeyViolation;
        } else if (code == "42P01" || code == "3D000" || code == "42883") {
            c = EngineError::NotFound;
        } else if (code == "55P03" || code == "40P01" || code == "40001") {
            c = EngineError::Locked;
        } else if (code == "25006" || code == "42501") {
            c = EngineError::ReadOnly;
        } else if (code.compare(0, 2, "22") == 0) {
            c = EngineError::InvalidValue;
        }
        throw EngineError(msg, c);
    }

    PGconn* conn_ = nullptr;
    int cursors_ = 0;
};

// ---------------------------------------------------------------- query rows

class PgCursor final : public RowCursor {
public:
    // Describes the statement first, so the field list exists before any rows are read and
    // statements without columns are refused before they run.
    PgCursor(PgConnection& c, std::string statement) : c_(c), statement_(std::move(statement)) {
        auto [desc, n] = c_.describe(statement_);
        if (n == 0)
            throw EngineError("The statement returns no rows; run it as a statement without result",
                              EngineError::General);
        for (int i = 0; i < n; ++i)
            fields_.push_back(pgField(PQfname(desc.get(), i), PQftype(desc.get(), i), PQfmod(desc.get(), i)));
        auto w = leadingWords(statement_, 1);
        // Only these leading words are tried as a server-side cursor; anything else that returns
        // rows runs whole and is kept in memory.
        cursorFit_ = !w.empty() && (w[0] == "SELECT" || w[0] == "VALUES" || w[0] == "TABLE" || w[0] == "WITH");
        start();
    }
    ~PgCursor() override { closeCursor(); }

    const std::vector<FieldDef>& fields() const override { return fields_; }

    // With a cursor, rows are fetched n at a time, and a short block means the end. Without one,
    // the stored result is handed out in slices: with 10 rows, next_ at 8 and n of 5, rows 8 and 9
    // are added and end is 10.
    bool fetch(size_t n, std::vector<std::vector<Value>>& out) override {
        if (done_) return false;
        if (!name_.empty()) {
            Res r = c_.run("FETCH FORWARD " + std::to_string(n) + " FROM " + name_, {});
            append(r.get(), 0, out);
            if (size_t(PQntuples(r.get())) < n) done_ = true;
            return PQntuples(r.get()) > 0;
        }
        int total = all_ ? PQntuples(all_.get()) : 0;
        if (next_ >= total) {
            done_ = true;
            return false;
        }
        int end = int(std::min<size_t>(size_t(total), size_t(next_) + n));
        for (; next_ < end; ++next_) out.push_back(row(all_.get(), next_));
        return true;
    }

    // Starts again from the first row by closing any cursor and running the statement anew, so
    // rows changed since the last run can read differently.
    void rewind() override {
        closeCursor();
        start();
    }

private:
    // Resets the read position, then tries to declare a cursor. If declaring fails for any reason
    // other than a cancellation, the statement runs whole and its rows are kept in all_.
    void start() {
        done_ = false;
        next_ = 0;
        all_.reset();
        if (cursorFit_) {
            // WITH HOLD: the cursor outlives the statement's transaction, so
            // other statements may run on the connection while the grid reads.
            std::string name = c_.nextCursorName();
            try {
                c_.run("DECLARE " + name + " NO SCROLL CURSOR WITH HOLD FOR " + statement_, {});
                // name_ is set only after DECLARE succeeds, so closeCursor never sends CLOSE for a
                // cursor that does not exist.
                name_ = name;
                return;
            } catch (const EngineError& e) {
                // Some statements cannot be cursors (FOR UPDATE, data-changing WITH): those run whole below.
                if (e.code() == EngineError::Aborted) throw;
            }
        }
        all_ = c_.run(statement_, {});
    }

    // The name is moved out before CLOSE is sent, so a failed close is not retried. Errors are
    // swallowed because this also runs from the destructor, where an exception must not escape.
    void closeCursor() {
        if (name_.empty()) return;
        std::string name = std::move(name_);
        name_.clear();
        try {
            c_.run("CLOSE " + name, {});
        } catch (const EngineError&) {
        }
    }

    std::vector<Value> row(const PGresult* r, int i) const {
        std::vector<Value> v(fields_.size());
        for (size_t c = 0; c < fields_.size(); ++c) v[c] = pgValue(r, i, int(c), fields_[c]);
        return v;
    }
    void append(const PGresult* r, int from, std::vector<std::vector<Value>>& out) const {
        for (int i = from; i < PQntuples(r); ++i) out.push_back(row(r, i));
    }

    PgConnection& c_;
    std::string statement_, name_;
    std::vector<FieldDef> fields_;
    bool cursorFit_ = false, done_ = false;
    Res all_{nullptr, PQclear};
    int next_ = 0;
};

std::unique_ptr<RowCursor> PgConnection::openCursor(const std::string& statement) {
    return std::make_unique<PgCursor>(*this, statement);
}

// ---------------------------------------------------------------- tables

class PgTableStore final : public TableStore {
public:
    // Finds the table, then reads its columns and indexes, and builds the SQL fragments that all
    // later reads and writes reuse: the quoted table name, the key column list, the typed key
    // parameters, and the SELECT list.
    PgTableStore(PgConnection& c, const std::string& name) : c_(c) {
        // The table as listed (visible name or schema.name), the exact
        // spelling first, then without regard to case.
        Res t = c_.run(
            "SELECT c.oid, n.nspname, c.relname, c.relkind FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE c.relkind IN ('r','p','v','m','f') AND ((pg_table_is_visible(c.oid) AND lower(c.relname) = lower($1)) "
            "OR lower(n.nspname || '.' || c.relname) = lower($1)) "
            "ORDER BY (c.relname = $1 OR n.nspname || '.' || c.relname = $1) DESC, pg_table_is_visible(c.oid) DESC LIMIT 1",
            {name});
        // No match among tables, views, materialized views or foreign tables; the lookup ignores
        // case, and exact spellings and visible tables sort first.
        if (PQntuples(t.get()) == 0)
            throw EngineError("Table does not exist: " + name + " in " + c.desc().name, EngineError::NotFound);
        // The oid is kept as text and passed back as the $1 parameter of the column and index
        // queries.
        oid_ = PQgetvalue(t.get(), 0, 0);
        table_ = quoteIdent(PQgetvalue(t.get(), 0, 1)) + "." + quoteIdent(PQgetvalue(t.get(), 0, 2));
        path_ = c.desc().name + ":" + PQgetvalue(t.get(), 0, 1) + "." + PQgetvalue(t.get(), 0, 2);
        bool plainTable = std::string(PQgetvalue(t.get(), 0, 3)) == "r" || std::string(PQgetvalue(t.get(), 0, 3)) == "p";

        Res f = c_.run("SELECT a.attname, a.atttypid, a.atttypmod, a.attnotnull, format_type(a.atttypid, a.atttypmod), "
                       "a.attidentity <> '' OR coalesce(pg_get_expr(d.adbin, d.adrelid) LIKE 'nextval(%', false) "
                       "FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
                       "WHERE a.attrelid = $1 AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
                       {oid_});
        for (int i = 0; i < PQntuples(f.get()); ++i) {
            // The catalog returns numbers as text, so they are parsed here. The last column is
            // true when the column is an identity column or its default calls nextval.
            FieldDef d = pgField(PQgetvalue(f.get(), i, 0), Oid(std::stoul(PQgetvalue(f.get(), i, 1))),
                                 std::stoi(PQgetvalue(f.get(), i, 2)));
            d.required = PQgetvalue(f.get(), i, 3)[0] == 't';
            bool serial = PQgetvalue(f.get(), i, 5)[0] == 't';
            // Only integer and numeric-mapped columns become AutoInc; a serial default on any
            // other type keeps its own type.
            if (serial && (d.type == FieldType::Integer || d.type == FieldType::BCD)) {
                d.type = FieldType::AutoInc;
                d.size = 0;
                d.decimals = 0;
            }
            fields_.push_back(d);
            types_.push_back(PQgetvalue(f.get(), i, 4));
        }

        // Only key columns (up to indnkeyatts) are named, joined with ';'. The primary key sorts
        // first, then indexes by name.
        Res x = c_.run(
            "SELECT ic.relname, x.indisprimary, x.indisunique, x.indexprs IS NOT NULL, x.indpred IS NOT NULL, "
            "(SELECT string_agg(a.attname, ';' ORDER BY k.ord) FROM unnest(x.indkey) WITH ORDINALITY k(attnum, ord) "
            " JOIN pg_attribute a ON a.attrelid = x.indrelid AND a.attnum = k.attnum WHERE k.ord <= x.indnkeyatts) "
            "FROM pg_index x JOIN pg_class ic ON ic.oid = x.indexrelid WHERE x.indrelid = $1 "
            "ORDER BY x.indisprimary DESC, ic.relname",
            {oid_});
        for (int i = 0; i < PQntuples(x.get()); ++i) {
            IndexDef d;
            d.name = PQgetvalue(x.get(), i, 0);
            d.primary = PQgetvalue(x.get(), i, 1)[0] == 't';
            d.unique = PQgetvalue(x.get(), i, 2)[0] == 't';
            d.fields = PQgetvalue(x.get(), i, 5);
            if (PQgetvalue(x.get(), i, 3)[0] == 't') {
                d.usable = false;
                d.unusableReason = "it indexes an expression";
            } else if (PQgetvalue(x.get(), i, 4)[0] == 't') {
                d.usable = false;
                d.unusableReason = "it is a partial index";
            }
            if (d.primary) {
                // Maps each primary-key column name to its field position, in key order. For a key
                // on (b, a) over fields a, b, key_ becomes {1, 0}.
                for (const auto& n : splitFields(d.fields))
                    for (size_t k = 0; k < fields_.size(); ++k)
                        if (fields_[k].name == n) key_.push_back(int(k));
            }
            indexes_.push_back(d);
        }
        // Only plain and partitioned tables with a primary key can be written; views, other
        // relations and keyless tables are read-only.
        readOnly_ = !plainTable || key_.empty();
        std::string cols;
        for (size_t k = 0; k < fields_.size(); ++k) cols += (k ? ", " : "") + quoteIdent(fields_[k].name);
        // Without a primary key, rows are identified and ordered by ctid, which select_ then reads
        // as an extra first column.
        if (key_.empty()) {
            keyList_ = "ctid";
            keyParams_ = "$1::tid";
        } else {
            // For a key on integer a and text b this gives keyList_ "a", "b" and keyParams_
            // $1::integer, $2::text. The casts let key text sent as parameters compare with the
            // typed columns.
            for (size_t k = 0; k < key_.size(); ++k) {
                keyList_ += (k ? ", " : "") + quoteIdent(fields_[size_t(key_[k])].name);
                keyParams_ += (k ? ", $" : "$") + std::to_string(k + 1) + "::" + types_[size_t(key_[k])];
            }
        }
        select_ = "SELECT " + (key_.empty() ? std::string("ctid, ") : std::string()) + cols + " FROM " + table_;
    }

    TableType type() const override { return TableType::Default; }
    const std::string& path() const override { return path_; }
    const std::vector<FieldDef>& fields() const override { return fields_; }
    std::vector<IndexDef> indexes() const override { return indexes_; }
    bool readOnly() const override { return readOnly_; }

    // The count is cached until a refresh is asked for. Any recount drops the cached blocks, since
    // rows may have moved, and counts above the 32-bit range are clamped to UINT32_MAX.
    uint32_t recordCount(bool refresh) override {
        if (refresh || !counted_) {
            Res r = c_.run("SELECT count(*) FROM " + table_, {});
            count_ = uint32_t(std::min<long long>(std::stoll(PQgetvalue(r.get(), 0, 0)), UINT32_MAX));
            counted_ = true;
            forget();
        }
        return count_;
    }
    bool isDeleted(uint32_t) override { return false; }

    // Checks the field number here; row() checks the record number and throws NotFound for either.
    Value readValue(uint32_t recno, int field) override {
        if (field < 0 || size_t(field) >= fields_.size())
            throw EngineError(path_ + ": there is no field number " + std::to_string(field), EngineError::NotFound);
        return row(recno).values[size_t(field)];
    }
    void readRecord(uint32_t recno, std::vector<Value>& out) override { out = row(recno).values; }

    // Null values are left out of the insert, so column defaults apply; if every value is null,
    // DEFAULT VALUES is used. The new row's key comes back through RETURNING.
    uint32_t appendRecord(const std::vector<Value>& values) override {
        refuseIfReadOnly();
        std::string cols, marks;
        Params params;
        for (size_t f = 0; f < fields_.size() && f < values.size(); ++f) {
            // A null lets the column's default (a sequence, a constant) apply.
            if (values[f].isNull()) continue;
            params.push_back(pgText(values[f]));
            cols += (cols.empty() ? "" : ", ") + quoteIdent(fields_[f].name);
            marks += (marks.empty() ? "$" : ", $") + std::to_string(params.size()) + "::" + types_[f];
        }
        std::string sql = "INSERT INTO " + table_ +
                          (cols.empty() ? " DEFAULT VALUES" : " (" + cols + ") VALUES (" + marks + ")") +
                          " RETURNING " + keyList_;
        Res r = c_.run(sql, params);
        Params key;
        for (int k = 0; k < PQnfields(r.get()); ++k) key.push_back(std::string(PQgetvalue(r.get(), 0, k)));
        forget();
        ++count_;
        // The new record's number is how many rows have a smaller key. With keys 1, 2 and 5
        // present, inserting 3 gives 2, its zero-based place in key order.
        Res pos = c_.run("SELECT count(*) FROM " + table_ + " WHERE (" + keyList_ + ") < (" + keyParams_ + ")", key);
        return uint32_t(std::stoll(PQgetvalue(pos.get(), 0, 0)));
    }

    // Only values that differ from the cached row go into SET. The row is found by its old key
    // text, so a changed key column still matches; parameter numbers continue after the SET
    // values.
    void updateRecord(uint32_t recno, const std::vector<Value>& values) override {
        refuseIfReadOnly();
        Row old = row(recno);
        std::string set;
        Params params;
        for (size_t f = 0; f < fields_.size() && f < values.size(); ++f) {
            if (values[f] == old.values[f]) continue;
            params.push_back(pgText(values[f]));
            set += (set.empty() ? "" : ", ") + quoteIdent(fields_[f].name) + " = $" + std::to_string(params.size()) +
                   "::" + types_[f];
        }
        // Nothing changed, so no statement is sent and the cache stays as it is.
        if (set.empty()) return;
        std::string where;
        for (size_t k = 0; k < key_.size(); ++k) {
            params.push_back(old.key[k]);
            where += (k ? " AND " : "") + quoteIdent(fields_[size_t(key_[k])].name) + " = $" +
                     std::to_string(params.size()) + "::" + types_[size_t(key_[k])];
        }
        Res r = c_.run("UPDATE " + table_ + " SET " + set + " WHERE " + where, params);
        forget();
        // Zero rows updated means no row with the old key remains, which is reported as a deletion
        // by another user.
        if (std::string(PQcmdTuples(r.get())) == "0")
            throw EngineError(path_ + ": the record was deleted by another user", EngineError::NotFound);
    }

    // Deletes by the cached key. The count is lowered only if a row was actually removed, and
    // never below 0; true is returned either way.
    bool deleteRecord(uint32_t recno) override {
        refuseIfReadOnly();
        Row old = row(recno);
        Params params(old.key.begin(), old.key.end());
        Res r = c_.run("DELETE FROM " + table_ + " WHERE (" + keyList_ + ") = (" + keyParams_ + ")", params);
        forget();
        if (std::string(PQcmdTuples(r.get())) != "0" && count_ > 0) --count_;
        return true;
    }

    // Deletes every row in one statement; progress is not reported.
    void zap(const ProgressFn&) override {
        refuseIfReadOnly();
        c_.run("DELETE FROM " + table_, {});
        forget();
        count_ = 0;
    }
    // The server reclaims space itself; records have no deleted state to pack away.
    void pack(const ProgressFn&) override {}

private:
    struct Row {
        std::vector<Value> values;
        std::vector<std::string> key;  // the key columns' text (or the ctid)
    };

    // Splits on ';'. An empty string gives no names, "a;b" gives a and b, and a trailing ';' adds
    // an empty last name.
    static std::vector<std::string> splitFields(const std::string& s) {
        std::vector<std::string> r;
        size_t start = 0;
        while (start <= s.size() && !s.empty()) {
            size_t end = s.find(';', start);
            if (end == std::string::npos) end = s.size();
            r.push_back(s.substr(start, end - start));
            start = end + 1;
        }
        return r;
    }

    // Uses key_ to tell the two reasons apart; any other read-only relation that has a key gets
    // the view message.
    void refuseIfReadOnly() const {
        if (readOnly_)
            throw EngineError(path_ + " is read-only here: " +
                                  (key_.empty() ? "it has no primary key to find its records by"
                                                : "it is a view, not a table"),
                              EngineError::ReadOnly);
    }

    // Called after every write, because an insert or delete shifts the rows in every later block
    // and makes the stored last keys stale.
    void forget() {
        blocks_.clear();
        lastKeys_.clear();
    }

    // Record 600 is row 88 of block 2. A block shorter than expected yields an empty row; that
    // reference is only valid until the next call that reads a row.
    const Row& row(uint32_t recno) {
        if (recno >= recordCount(false))
            throw EngineError(path_ + ": there is no record " + std::to_string(uint64_t(recno) + 1), EngineError::NotFound);
        uint32_t b = recno / Block;
        auto it = blocks_.find(b);
        if (it == blocks_.end()) it = load(b);
        size_t i = recno % Block;
        if (i >= it->second.size()) {
            // Rows deleted by someone else since the count: the record reads empty.
            empty_ = Row{std::vector<Value>(fields_.size()), {}};
            return empty_;
        }
        return it->second[i];
    }

    // When 16 blocks are cached, all are dropped before loading, but lastKeys_ is kept so later
    // blocks can still be found by key. A block whose previous block's last key is known starts
    // after that key; otherwise OFFSET skips to it, for example block 3 skips 768 rows.
    std::map<uint32_t, std::vector<Row>>::iterator load(uint32_t b) {
        if (blocks_.size() >= 16) blocks_.clear();
        std::string sql = select_;
        Params params;
        auto prev = b > 0 ? lastKeys_.find(b - 1) : lastKeys_.end();
        if (prev != lastKeys_.end()) {
            sql += " WHERE (" + keyList_ + ") > (" + keyParams_ + ")";
            params.assign(prev->second.begin(), prev->second.end());
        }
        sql += " ORDER BY " + keyList_ + " LIMIT " + std::to_string(Block);
        if (prev == lastKeys_.end() && b > 0) sql += " OFFSET " + std::to_string(uint64_t(b) * Block);
        Res r = c_.run(sql, params);
        // With ctid as the key, column 0 of the result is the ctid, so field f is read from column
        // f + 1.
        const int skip = key_.empty() ? 1 : 0;
        std::vector<Row> rows(size_t(PQntuples(r.get())));
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            Row& row = rows[size_t(i)];
            row.values.resize(fields_.size());
            for (size_t f = 0; f < fields_.size(); ++f) row.values[f] = pgValue(r.get(), i, int(f) + skip, fields_[f]);
            if (key_.empty())
                row.key.emplace_back(PQgetvalue(r.get(), i, 0));
            else
                for (int k : key_) row.key.emplace_back(PQgetvalue(r.get(), i, k));
        }
        // Records this block's last key so that the following block can be loaded with a key
        // comparison instead of an OFFSET.
        if (!rows.empty()) lastKeys_[b] = rows.back().key;
        return blocks_.emplace(b, std::move(rows)).first;
    }

    PgConnection& c_;
    // table_ is the quoted schema.name used in SQL; path_ is the unquoted form used in messages.
    std::string oid_, table_, path_, select_, keyList_, keyParams_;
    std::vector<FieldDef> fields_;
    std::vector<std::string> types_;  // format_type of each column, for casting parameters
    std::vector<IndexDef> indexes_;
    std::vector<int> key_;  // primary-key fields; empty: ordered by ctid, read-only
    // Starts read-only and uncounted; the constructor sets readOnly_, and the first recordCount
    // sets the count.
    bool readOnly_ = true, counted_ = false;
    uint32_t count_ = 0;
    // Cached rows by block number, holding at most 16 blocks.
    std::map<uint32_t, std::vector<Row>> blocks_;
    std::map<uint32_t, std::vector<std::string>> lastKeys_;  // block -> key of its last row
    // The row that row() returns for records missing from a short block; it has one null value per
    // field and no key.
    Row empty_;
};

std::unique_ptr<TableStore> PgConnection::openTable(const std::string& name) {
    return std::make_unique<PgTableStore>(*this, name);
}

} // namespace

// The only way in from outside this file. The connection is held by a shared_ptr because
// PgConnection derives from enable_shared_from_this.
std::shared_ptr<ServerConnection> openPostgres(const DatabaseDesc& desc) { return std::make_shared<PgConnection>(desc); }

} // namespace trv::sql
