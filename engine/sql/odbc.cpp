// ODBC data sources through unixODBC ("ODBC": a DSN or a connection string;
// "MSACCESS": an Access file through the mdbtools driver, which only reads).
// ODBC has no portable way to page, so a table's rows come from one forward
// cursor in key order, fetched as far as the grid has asked.
#include <sql.h>
#include <sqlext.h>

#include <algorithm>

#include "engine/error.h"
#include "server.h"

namespace trv::sql {

namespace {

std::string param(const DatabaseDesc& d, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        if (auto it = d.params.find(k); it != d.params.end() && !it->second.empty()) return it->second;
    return {};
}

// ODBC connection-string values with ;, { or } go in braces.
std::string connValue(const std::string& v) {
    if (v.find_first_of(";{}= ") == std::string::npos) return v;
    std::string r = "{";
    for (char c : v) {
        r += c;
        if (c == '}') r += '}';
    }
    return r + "}";
}

FieldDef odbcField(const std::string& name, SQLSMALLINT type, SQLULEN size, SQLSMALLINT decimals) {
    FieldDef d;
    d.name = name;
    d.nullable = true;
    switch (type) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
        d.type = FieldType::String;
        d.size = size > 0 && size < 65536 ? int(size) : 255;
        break;
    case SQL_LONGVARCHAR:
    case SQL_WLONGVARCHAR: d.type = FieldType::Memo; break;
    case SQL_BIT: d.type = FieldType::Boolean; break;
    case SQL_TINYINT:
    case SQL_SMALLINT: d.type = FieldType::SmallInt; break;
    case SQL_INTEGER: d.type = FieldType::Integer; break;
    case SQL_BIGINT:
        d.type = FieldType::BCD;
        d.size = 19;
        break;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: d.type = FieldType::Float; break;
    case SQL_DECIMAL:
    case SQL_NUMERIC:
        d.type = FieldType::BCD;
        d.size = int(size);
        d.decimals = decimals;
        break;
    case SQL_TYPE_DATE:
    case SQL_DATE: d.type = FieldType::Date; break;
    case SQL_TYPE_TIME:
    case SQL_TIME: d.type = FieldType::Time; break;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP: d.type = FieldType::DateTime; break;
    case SQL_BINARY:
        d.type = FieldType::Bytes;
        d.size = int(size);
        break;
    case SQL_VARBINARY:
        d.type = FieldType::VarBytes;
        d.size = int(size);
        break;
    case SQL_LONGVARBINARY: d.type = FieldType::Blob; break;
    default:
        d.type = FieldType::String;
        d.size = 255;
        break;
    }
    return d;
}

bool binary(FieldType t) { return t == FieldType::Bytes || t == FieldType::VarBytes || t == FieldType::Blob; }

[[noreturn]] void failOn(SQLSMALLINT handleType, SQLHANDLE h, const std::string& context) {
    SQLCHAR state[6] = {0}, text[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    std::string msg, code;
    for (SQLSMALLINT i = 1; SQLGetDiagRec(handleType, h, i, state, &native, text, sizeof text, &len) == SQL_SUCCESS; ++i) {
        if (i == 1) code = reinterpret_cast<char*>(state);
        if (!msg.empty()) msg += "\n";
        msg += reinterpret_cast<char*>(text);
    }
    if (msg.empty()) msg = context + " failed";
    EngineError::Code c = EngineError::General;
    if (code.compare(0, 2, "23") == 0) c = EngineError::KeyViolation;
    else if (code == "HY008") c = EngineError::Aborted;
    else if (code == "42S02") c = EngineError::NotFound;
    throw EngineError(msg, c);
}

class OdbcConnection;

// One statement handle.
class Stmt {
public:
    explicit Stmt(SQLHDBC dbc) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h_))) failOn(SQL_HANDLE_DBC, dbc, "SQLAllocHandle");
    }
    ~Stmt() { SQLFreeHandle(SQL_HANDLE_STMT, h_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    SQLHSTMT get() const { return h_; }
    void check(SQLRETURN rc, const char* what) const {
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) failOn(SQL_HANDLE_STMT, h_, what);
    }

    // Text parameters (null for a null value); bytes go as binary.
    void bind(const std::vector<Value>& values) {
        texts_.clear();
        texts_.reserve(values.size());
        lens_.assign(values.size(), 0);
        for (size_t i = 0; i < values.size(); ++i) {
            const Value& v = values[i];
            bool bytes = v.kind() == Value::Kind::Bytes;
            if (bytes)
                texts_.emplace_back(v.asBytes().begin(), v.asBytes().end());
            else
                texts_.push_back(v.isNull() ? std::string() : v.kind() == Value::Kind::Bool ? (v.toBool() ? "1" : "0") : v.toText());
            lens_[i] = v.isNull() ? SQL_NULL_DATA : SQLLEN(texts_[i].size());
            check(SQLBindParameter(h_, SQLUSMALLINT(i + 1), SQL_PARAM_INPUT, bytes ? SQL_C_BINARY : SQL_C_CHAR,
                                   bytes ? SQL_LONGVARBINARY : SQL_VARCHAR, std::max<SQLULEN>(1, texts_[i].size()), 0,
                                   texts_[i].data(), SQLLEN(texts_[i].size()), &lens_[i]),
                  "SQLBindParameter");
        }
    }

    std::vector<FieldDef> columns() {
        SQLSMALLINT n = 0;
        check(SQLNumResultCols(h_, &n), "SQLNumResultCols");
        std::vector<FieldDef> r;
        for (SQLSMALLINT c = 1; c <= n; ++c) {
            SQLCHAR name[256] = {0};
            SQLSMALLINT nameLen = 0, type = 0, dec = 0, nullable = 0;
            SQLULEN size = 0;
            check(SQLDescribeCol(h_, SQLUSMALLINT(c), name, sizeof name, &nameLen, &type, &size, &dec, &nullable),
                  "SQLDescribeCol");
            r.push_back(odbcField(reinterpret_cast<char*>(name), type, size, dec));
            r.back().required = nullable == SQL_NO_NULLS;
        }
        return r;
    }

    // The current row's value of column c (1-based), read whole however long.
    Value value(SQLUSMALLINT c, const FieldDef& def) {
        bool bin = binary(def.type);
        std::string data;
        char buf[4096];
        for (;;) {
            SQLLEN ind = 0;
            SQLRETURN rc = SQLGetData(h_, c, bin ? SQL_C_BINARY : SQL_C_CHAR, buf, sizeof buf, &ind);
            if (rc == SQL_NO_DATA) break;
            check(rc, "SQLGetData");
            if (ind == SQL_NULL_DATA) return Value::null();
            size_t got = ind == SQL_NO_TOTAL || ind >= SQLLEN(sizeof buf) ? sizeof buf - (bin ? 0 : 1) : size_t(ind);
            data.append(buf, got);
            if (rc == SQL_SUCCESS) break;
        }
        if (bin) return Value::bytes(Bytes(data.begin(), data.end()));
        return valueFromText(data, def);
    }

private:
    SQLHSTMT h_ = SQL_NULL_HSTMT;
    std::vector<std::string> texts_;
    std::vector<SQLLEN> lens_;
};

class OdbcConnection final : public ServerConnection {
public:
    explicit OdbcConnection(const DatabaseDesc& d) : ServerConnection(d) {
        std::string str = param(d, {"CONNSTR", "CONNECTION STRING", "ODBC CONNECT STRING"});
        if (str.empty()) {
            std::string dsn = param(d, {"DSN", "ODBC DSN"});
            std::string file = param(d, {"PATH", "DATABASE", "DATABASE NAME", "DBQ"});
            if (!dsn.empty())
                str = "DSN=" + connValue(dsn) + ";";
            else if (d.driverType == "MSACCESS" && !file.empty())
                str = "DRIVER={MDBTools};DBQ=" + connValue(file) + ";";
            else
                throw EngineError("Database " + d.name + " names no ODBC data source (DSN)", EngineError::NotFound);
            if (!dsn.empty() && !file.empty()) str += "DATABASE=" + connValue(file) + ";";
            if (auto u = param(d, {"USER", "USER NAME", "UID"}); !u.empty()) str += "UID=" + connValue(u) + ";";
            if (auto p = param(d, {"PASSWORD", "PWD"}); !p.empty()) str += "PWD=" + connValue(p) + ";";
        }
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
        SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
        SQLCHAR out[1024];
        SQLSMALLINT outLen = 0;
        SQLRETURN rc = SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(str.data()), SQLSMALLINT(str.size()),
                                        out, sizeof out, &outLen, SQL_DRIVER_NOPROMPT);
        if (!SQL_SUCCEEDED(rc)) {
            try {
                failOn(SQL_HANDLE_DBC, dbc_, "SQLDriverConnect");
            } catch (const EngineError& e) {
                release();
                throw EngineError("Cannot connect to database " + d.name + ": " + e.what(), EngineError::NotFound);
            }
        }
        connected_ = true;
        char ro[8] = {0}, quote[8] = {0};
        SQLSMALLINT len = 0;
        SQLGetInfo(dbc_, SQL_DATA_SOURCE_READ_ONLY, ro, sizeof ro, &len);
        // The mdbtools driver reads Access files; it cannot change them.
        readOnly_ = d.driverType == "MSACCESS" || ro[0] == 'Y';
        if (SQL_SUCCEEDED(SQLGetInfo(dbc_, SQL_IDENTIFIER_QUOTE_CHAR, quote, sizeof quote, &len)) && quote[0] != ' ')
            quote_ = quote;
    }
    ~OdbcConnection() override { release(); }

    bool readOnly() const { return readOnly_; }
    SQLHDBC dbc() const { return dbc_; }
    std::string quote(const std::string& name) const {
        if (quote_.empty()) return name;
        std::string r = quote_;
        for (char c : name) {
            if (std::string(1, c) == quote_) r += c;
            r += c;
        }
        return r + quote_;
    }

    std::vector<std::string> tableNames(bool systemTables) override {
        Stmt st(dbc_);
        std::string types = systemTables ? "TABLE,VIEW,SYSTEM TABLE" : "TABLE,VIEW";
        st.check(SQLTables(st.get(), nullptr, 0, nullptr, 0, nullptr, 0, reinterpret_cast<SQLCHAR*>(types.data()),
                           SQLSMALLINT(types.size())),
                 "SQLTables");
        std::vector<std::string> r;
        FieldDef text;
        text.type = FieldType::String;
        while (SQL_SUCCEEDED(SQLFetch(st.get()))) {
            Value v = st.value(3, text);
            if (!v.isNull()) r.push_back(v.toText());
        }
        std::sort(r.begin(), r.end());
        return r;
    }

    int64_t execute(const std::string& text) override {
        auto statements = splitStatements(text);
        if (statements.empty()) throw EngineError("No SQL statement to run");
        SQLLEN changed = 0;
        for (auto& s : statements) {
            Stmt st(dbc_);
            checkCancel();
            st.check(SQLExecDirect(st.get(), reinterpret_cast<SQLCHAR*>(s.data()), SQLINTEGER(s.size())), "SQLExecDirect");
            changed = 0;
            SQLRowCount(st.get(), &changed);
        }
        return changed < 0 ? 0 : changed;
    }

    bool returnsRows(const std::string& statement) override {
        Stmt st(dbc_);
        std::string s = statement;
        if (!SQL_SUCCEEDED(SQLPrepare(st.get(), reinterpret_cast<SQLCHAR*>(s.data()), SQLINTEGER(s.size())))) return false;
        SQLSMALLINT n = 0;
        return SQL_SUCCEEDED(SQLNumResultCols(st.get(), &n)) && n > 0;
    }

    std::unique_ptr<RowCursor> openCursor(const std::string& statement) override;
    std::unique_ptr<TableStore> openTable(const std::string& name) override;

    void checkCancel() {
        if (cancelRequested()) throw EngineError("The query was cancelled", EngineError::Aborted);
    }

private:
    void release() {
        if (connected_) SQLDisconnect(dbc_);
        connected_ = false;
        if (dbc_) SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        if (env_) SQLFreeHandle(SQL_HANDLE_ENV, env_);
        dbc_ = nullptr;
        env_ = nullptr;
    }

    SQLHENV env_ = nullptr;
    SQLHDBC dbc_ = nullptr;
    bool connected_ = false, readOnly_ = false;
    std::string quote_;
};

class OdbcCursor final : public RowCursor {
public:
    OdbcCursor(OdbcConnection& c, std::string statement, std::vector<Value> params = {})
        : c_(c), statement_(std::move(statement)), params_(std::move(params)), st_(c.dbc()) {
        st_.check(SQLPrepare(st_.get(), reinterpret_cast<SQLCHAR*>(statement_.data()), SQLINTEGER(statement_.size())),
                  "SQLPrepare");
        SQLSMALLINT n = 0;
        st_.check(SQLNumResultCols(st_.get(), &n), "SQLNumResultCols");
        if (n == 0)
            throw EngineError("The statement returns no rows; run it as a statement without result", EngineError::General);
        st_.bind(params_);
        c_.checkCancel();
        st_.check(SQLExecute(st_.get()), "SQLExecute");
        fields_ = st_.columns();
    }
    const std::vector<FieldDef>& fields() const override { return fields_; }

    bool fetch(size_t n, std::vector<std::vector<Value>>& out) override {
        size_t got = 0;
        while (!done_ && got < n) {
            SQLRETURN rc = SQLFetch(st_.get());
            if (rc == SQL_NO_DATA) {
                done_ = true;
                break;
            }
            st_.check(rc, "SQLFetch");
            std::vector<Value> row(fields_.size());
            for (size_t c = 0; c < fields_.size(); ++c) row[c] = st_.value(SQLUSMALLINT(c + 1), fields_[c]);
            out.push_back(std::move(row));
            ++got;
        }
        return got > 0;
    }

    void rewind() override {
        SQLFreeStmt(st_.get(), SQL_CLOSE);
        done_ = false;
        c_.checkCancel();
        st_.check(SQLExecute(st_.get()), "SQLExecute");
    }

private:
    OdbcConnection& c_;
    std::string statement_;
    std::vector<Value> params_;
    Stmt st_;
    std::vector<FieldDef> fields_;
    bool done_ = false;
};

std::unique_ptr<RowCursor> OdbcConnection::openCursor(const std::string& statement) {
    return std::make_unique<OdbcCursor>(*this, statement);
}

class OdbcTableStore final : public TableStore {
public:
    OdbcTableStore(OdbcConnection& c, const std::string& name) : c_(c) {
        auto names = c.tableNames(true);
        auto found = std::find_if(names.begin(), names.end(), [&](const std::string& n) { return iequals(n, name); });
        if (found == names.end())
            throw EngineError("Table does not exist: " + name + " in " + c.desc().name, EngineError::NotFound);
        name_ = *found;
        path_ = c.desc().name + ":" + name_;
        readIndexes();
        open();
        fields_ = cursor_->fields();
        for (const auto& k : keyNames_)
            for (size_t f = 0; f < fields_.size(); ++f)
                if (iequals(fields_[f].name, k)) key_.push_back(int(f));
        if (key_.size() != keyNames_.size()) key_.clear();
    }

    TableType type() const override { return TableType::Default; }
    const std::string& path() const override { return path_; }
    const std::vector<FieldDef>& fields() const override { return fields_; }
    std::vector<IndexDef> indexes() const override { return indexes_; }
    bool readOnly() const override { return c_.readOnly() || key_.empty(); }

    uint32_t recordCount(bool refresh) override {
        if (refresh || !counted_) {
            if (refresh) forget();
            OdbcCursor n(c_, "SELECT COUNT(*) FROM " + c_.quote(name_));
            std::vector<std::vector<Value>> rows;
            n.fetch(1, rows);
            count_ = rows.empty() || rows[0][0].isNull() ? 0 : uint32_t(rows[0][0].toInt());
            counted_ = true;
        }
        return count_;
    }
    bool isDeleted(uint32_t) override { return false; }
    Value readValue(uint32_t recno, int field) override { return row(recno).at(size_t(field)); }
    void readRecord(uint32_t recno, std::vector<Value>& out) override { out = row(recno); }

    uint32_t appendRecord(const std::vector<Value>& values) override {
        refuseIfReadOnly();
        std::string cols, marks;
        std::vector<Value> params;
        for (size_t f = 0; f < fields_.size() && f < values.size(); ++f) {
            if (values[f].isNull()) continue;
            cols += (cols.empty() ? "" : ", ") + c_.quote(fields_[f].name);
            marks += marks.empty() ? "?" : ", ?";
            params.push_back(values[f]);
        }
        run("INSERT INTO " + c_.quote(name_) + " (" + cols + ") VALUES (" + marks + ")", params);
        recordCount(true);
        // Where the new record sits in key order.
        std::vector<Value> key;
        for (int k : key_) key.push_back(values[size_t(k)]);
        for (uint32_t r = 0; r < count_; ++r)
            if (keyOf(row(r)) == key) return r;
        return count_ - 1;
    }

    void updateRecord(uint32_t recno, const std::vector<Value>& values) override {
        refuseIfReadOnly();
        std::vector<Value> old = row(recno);
        std::string set;
        std::vector<Value> params;
        for (size_t f = 0; f < fields_.size() && f < values.size(); ++f) {
            if (values[f] == old[f]) continue;
            set += (set.empty() ? "" : ", ") + c_.quote(fields_[f].name) + " = ?";
            params.push_back(values[f]);
        }
        if (set.empty()) return;
        if (run("UPDATE " + c_.quote(name_) + " SET " + set + whereKey(old, params), params) == 0)
            throw EngineError(path_ + ": the record was deleted by another user", EngineError::NotFound);
        forget();
    }

    bool deleteRecord(uint32_t recno) override {
        refuseIfReadOnly();
        std::vector<Value> old = row(recno), params;
        run("DELETE FROM " + c_.quote(name_) + whereKey(old, params), params);
        recordCount(true);
        return true;
    }
    void zap(const ProgressFn&) override {
        refuseIfReadOnly();
        run("DELETE FROM " + c_.quote(name_), {});
        recordCount(true);
    }
    void pack(const ProgressFn&) override {}

private:
    void refuseIfReadOnly() const {
        if (readOnly())
            throw EngineError(path_ + " is read-only here: " +
                                  (c_.readOnly() ? "the data source cannot be changed through its driver"
                                                 : "it has no primary key to find its records by"),
                              EngineError::ReadOnly);
    }

    std::vector<Value> keyOf(const std::vector<Value>& r) const {
        std::vector<Value> k;
        for (int f : key_) k.push_back(r[size_t(f)]);
        return k;
    }

    std::string whereKey(const std::vector<Value>& old, std::vector<Value>& params) const {
        std::string w;
        for (int k : key_) {
            w += (w.empty() ? " WHERE " : " AND ") + c_.quote(fields_[size_t(k)].name) + " = ?";
            params.push_back(old[size_t(k)]);
        }
        return w;
    }

    SQLLEN run(const std::string& sql, const std::vector<Value>& params) {
        // Our own cursor is closed first: not every driver runs two statements at once.
        cursor_.reset();
        Stmt st(c_.dbc());
        std::string s = sql;
        st.check(SQLPrepare(st.get(), reinterpret_cast<SQLCHAR*>(s.data()), SQLINTEGER(s.size())), "SQLPrepare");
        st.bind(params);
        st.check(SQLExecute(st.get()), "SQLExecute");
        SQLLEN n = 0;
        SQLRowCount(st.get(), &n);
        return n;
    }

    void readIndexes() {
        // Not every driver answers these; a table without them is read in natural order, read-only.
        try {
            Stmt st(c_.dbc());
            std::string n = name_;
            if (SQL_SUCCEEDED(SQLPrimaryKeys(st.get(), nullptr, 0, nullptr, 0, reinterpret_cast<SQLCHAR*>(n.data()),
                                             SQLSMALLINT(n.size())))) {
                FieldDef text;
                text.type = FieldType::String;
                std::vector<std::pair<int64_t, std::string>> cols;
                while (SQL_SUCCEEDED(SQLFetch(st.get())))
                    cols.emplace_back(st.value(5, FieldDef{"", FieldType::Integer}).toInt(), st.value(4, text).toText());
                std::sort(cols.begin(), cols.end());
                for (auto& c : cols) keyNames_.push_back(c.second);
            }
        } catch (const EngineError&) {
            keyNames_.clear();
        }
        try {
            Stmt st(c_.dbc());
            std::string n = name_;
            if (!SQL_SUCCEEDED(SQLStatistics(st.get(), nullptr, 0, nullptr, 0, reinterpret_cast<SQLCHAR*>(n.data()),
                                             SQLSMALLINT(n.size()), SQL_INDEX_ALL, SQL_QUICK)))
                return;
            FieldDef text;
            text.type = FieldType::String;
            while (SQL_SUCCEEDED(SQLFetch(st.get()))) {
                Value idx = st.value(6, text), nonUnique = st.value(4, FieldDef{"", FieldType::Integer}),
                      col = st.value(9, text);
                if (idx.isNull() || col.isNull()) continue;
                auto it = std::find_if(indexes_.begin(), indexes_.end(),
                                       [&](const IndexDef& d) { return d.name == idx.toText(); });
                if (it == indexes_.end()) {
                    IndexDef d;
                    d.name = idx.toText();
                    d.unique = !nonUnique.isNull() && nonUnique.toInt() == 0;
                    indexes_.push_back(d);
                    it = indexes_.end() - 1;
                }
                it->fields += (it->fields.empty() ? "" : ";") + col.toText();
            }
        } catch (const EngineError&) {
        }
        std::string keyFields;
        for (const auto& k : keyNames_) keyFields += (keyFields.empty() ? "" : ";") + k;
        for (auto& d : indexes_)
            if (!keyFields.empty() && iequals(d.fields, keyFields) && d.unique) d.primary = true;
    }

    void open() {
        std::string order;
        for (const auto& k : keyNames_) order += (order.empty() ? " ORDER BY " : ", ") + c_.quote(k);
        cursor_ = std::make_unique<OdbcCursor>(c_, "SELECT * FROM " + c_.quote(name_) + order);
        rows_.clear();
    }

    void forget() {
        cursor_.reset();
        rows_.clear();
    }

    const std::vector<Value>& row(uint32_t recno) {
        if (!cursor_ && rows_.empty()) open();
        while (recno >= rows_.size() && cursor_ && cursor_->fetch(std::max<size_t>(256, rows_.size()), rows_)) {
        }
        if (recno >= rows_.size())
            throw EngineError(path_ + ": there is no record " + std::to_string(uint64_t(recno) + 1), EngineError::NotFound);
        return rows_[recno];
    }

    OdbcConnection& c_;
    std::string name_, path_;
    std::vector<FieldDef> fields_;
    std::vector<IndexDef> indexes_;
    std::vector<std::string> keyNames_;
    std::vector<int> key_;
    std::unique_ptr<OdbcCursor> cursor_;
    std::vector<std::vector<Value>> rows_;
    uint32_t count_ = 0;
    bool counted_ = false;
};

std::unique_ptr<TableStore> OdbcConnection::openTable(const std::string& name) {
    return std::make_unique<OdbcTableStore>(*this, name);
}

} // namespace

std::shared_ptr<ServerConnection> openOdbc(const DatabaseDesc& desc) { return std::make_shared<OdbcConnection>(desc); }

} // namespace trv::sql
