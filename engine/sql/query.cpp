#include "query.h"

#include <algorithm>
#include <cstring>

#include <sqlite3.h>

#include "connection.h"
#include "engine/error.h"
#include "engine/session.h"
#include "rewrite.h"
#include "server.h"
#include "sqlvalue.h"

namespace trv {

namespace {

constexpr size_t FirstChunk = 64, MaxChunk = 65536;

bool onlyBlanks(std::string_view text) {
    for (const auto& t : sql::tokenizeSql(text))
        if (t.kind != sql::SqlToken::Space && t.text != ";") return false;
    return true;
}

std::string quoteName(std::string_view name) {
    std::string q = "\"";
    for (char c : name) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + '"';
}

std::string upper(std::string_view w) {
    std::string u(w);
    for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// The SELECT with the table's rowid added as its last column, when the text is
// one SELECT over one table that each result row maps back to; empty otherwise.
// The rowid goes last so that ORDER BY by column number still means the same.
std::string withRowid(const std::string& text) {
    auto tokens = sql::tokenizeSql(text);
    size_t i = 0;
    while (i < tokens.size() && tokens[i].kind == sql::SqlToken::Space) ++i;
    if (i == tokens.size() || upper(tokens[i].text) != "SELECT") return {};
    int depth = 0;
    size_t fromAt = std::string::npos;
    bool inFrom = false;
    for (; i < tokens.size(); ++i) {
        const auto& t = tokens[i];
        if (t.kind == sql::SqlToken::Punct) {
            if (t.text == "(") ++depth;
            else if (t.text == ")") --depth;
            else if (depth == 0 && t.text == ",") {
                if (inFrom) return {};
            } else if (depth == 0 && t.text == ";") {
                if (!onlyBlanks(std::string_view(text).substr(size_t(t.text.data() - text.data())))) return {};
            }
            continue;
        }
        if (depth != 0 || t.kind != sql::SqlToken::Word) continue;
        std::string w = upper(t.text);
        if (w == "DISTINCT" || w == "GROUP" || w == "HAVING" || w == "UNION" || w == "INTERSECT" || w == "EXCEPT" ||
            w == "JOIN" || w == "WINDOW" || w == "VALUES")
            return {};
        if (w == "FROM" && fromAt == std::string::npos) {
            fromAt = size_t(t.text.data() - text.data());
            inFrom = true;
        } else if (w == "WHERE" || w == "ORDER" || w == "LIMIT") {
            inFrom = false;
        }
    }
    if (fromAt == std::string::npos) return {};
    return text.substr(0, fromAt) + ", _ROWID_ " + text.substr(fromAt);
}

} // namespace

Query::Query(Session& session) : session_(&session) {}
Query::Query() : Query(Session::instance()) {}

Query::~Query() { close(); }

void Query::setSqlText(const std::string& text) {
    sql_.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        sql_.push_back(std::move(line));
        start = end + 1;
    }
}

std::string Query::sqlText() const {
    std::string s;
    for (size_t i = 0; i < sql_.size(); ++i) {
        if (i) s += '\n';
        s += sql_[i];
    }
    return s;
}

int64_t Query::execSQL() {
    close();
    std::string text = sqlText();
    if (onlyBlanks(text)) throw EngineError("No SQL statement to run");
    if (auto server = session_->serverConnection(database_)) {
        rowsAffected_ = server->execute(text);
        return rowsAffected_;
    }
    auto conn = session_->sqlConnection(database_);
    rowsAffected_ = conn->execute(text);
    return rowsAffected_;
}

bool Query::returnsRows() {
    if (auto server = session_->serverConnection(database_)) {
        auto statements = sql::splitStatements(sqlText());
        return !statements.empty() && server->returnsRows(statements.back());
    }
    std::string text = sql::SqlConnection::dialect(sqlText());
    // The statements' starts: after each top-level ';' that is followed by more.
    std::vector<size_t> starts{0};
    for (const auto& t : sql::tokenizeSql(text))
        if (t.text == ";") starts.push_back(size_t(t.text.data() + 1 - text.data()));
    while (starts.size() > 1 && onlyBlanks(std::string_view(text).substr(starts.back()))) starts.pop_back();
    if (starts.size() == 1) {
        auto conn = session_->sqlConnection(database_);
        size_t pos = 0;
        auto st = conn->prepareNext(text, pos);
        return st && sqlite3_column_count(st->get()) > 0;
    }
    auto w = sql::leadingWords(std::string_view(text).substr(starts.back()), 1);
    return !w.empty() && (w[0] == "SELECT" || w[0] == "WITH" || w[0] == "VALUES" || w[0] == "PRAGMA");
}

void Query::openSource() {
    if ((server_ = session_->serverConnection(database_))) {
        rowsAffected_ = 0;
        try {
            auto statements = sql::splitStatements(sqlText());
            if (statements.empty()) throw EngineError("No SQL statement to run");
            for (size_t i = 0; i + 1 < statements.size(); ++i) server_->execute(statements[i]);
            cursor_ = server_->openCursor(statements.back());
            start();
        } catch (...) {
            closeSource();
            throw;
        }
        return;
    }
    std::string text = sql::SqlConnection::dialect(sqlText());
    if (onlyBlanks(text)) throw EngineError("No SQL statement to run");
    conn_ = session_->sqlConnection(database_);
    rowsAffected_ = 0;
    liveTable_.clear();
    liveColumns_.clear();
    try {
        if (requestLive_) stmt_ = prepareLive(text);
        size_t pos = 0;
        while (!stmt_) {
            auto st = conn_->prepareNext(text, pos);
            if (!st) throw EngineError("No SQL statement to run");
            if (!onlyBlanks(std::string_view(text).substr(pos))) {
                while (st->step()) {
                }
                continue;
            }
            // Refused before it runs: a statement opened for its rows must not
            // change data and then report failure.
            if (sqlite3_column_count(st->get()) == 0)
                throw EngineError("The statement returns no rows; run it as a statement without result",
                                  EngineError::General);
            stmt_ = std::move(st);
            break;
        }
        start();
    } catch (...) {
        closeSource();
        throw;
    }
}

// The live form of the statement, or null when the result could not be traced
// back to single rows of one table: every column must be a plain column of the
// table whose rowid was added.
std::unique_ptr<sql::SqlStatement> Query::prepareLive(const std::string& text) {
    std::string live = withRowid(text);
    if (live.empty()) return nullptr;
    std::unique_ptr<sql::SqlStatement> st;
    size_t pos = 0;
    try {
        st = conn_->prepareNext(live, pos);
    } catch (const EngineError&) {
        return nullptr;  // the plain form reports its own error, if any
    }
    if (!st || !onlyBlanks(std::string_view(live).substr(pos))) return nullptr;
    sqlite3_stmt* h = st->get();
    const int n = sqlite3_column_count(h);
    const char* table = sqlite3_column_table_name(h, n - 1);
    const char* schema = sqlite3_column_database_name(h, n - 1);
    if (n < 2 || !table || !schema) return nullptr;
    std::vector<std::string> columns;
    for (int c = 0; c + 1 < n; ++c) {
        const char* origin = sqlite3_column_origin_name(h, c);
        const char* t = sqlite3_column_table_name(h, c);
        const char* d = sqlite3_column_database_name(h, c);
        if (!origin || !t || !d || std::strcmp(t, table) != 0 || std::strcmp(d, schema) != 0) return nullptr;
        columns.emplace_back(origin);
    }
    liveTable_ = quoteName(schema) + "." + quoteName(table);
    liveColumns_ = std::move(columns);
    return st;
}

// Fields from the declared types of the columns, else from the first rows' values.
void Query::start() {
    rows_.clear();
    rowids_.clear();
    view_.clear();
    filtered_ = 0;
    if (cursor_) {
        defs_ = cursor_->fields();
        nameFields();
        cursor_->fetch(FirstChunk, rows_);
        return;
    }
    sqlite3_stmt* st = stmt_->get();
    const bool live = !liveTable_.empty();
    const int n = sqlite3_column_count(st) - (live ? 1 : 0);
    std::vector<std::vector<Value>> first;
    while (first.size() < FirstChunk && stmt_->step()) {
        first.emplace_back(size_t(n));
        for (int c = 0; c < n; ++c) first.back()[size_t(c)] = sql::plainColumn(st, c);
        if (live) rowids_.push_back(sqlite3_column_int64(st, n));
    }
    defs_.clear();
    for (int c = 0; c < n; ++c) {
        const char* name = sqlite3_column_name(st, c);
        FieldDef d = sql::fieldFromDeclared(name ? name : "", sqlite3_column_decltype(st, c));
        if (d.type == FieldType::Unknown) {
            d.type = FieldType::String;
            d.size = 1;
            bool typed = false;
            for (const auto& row : first) {
                const Value& v = row[size_t(c)];
                if (v.isNull()) continue;
                if (!typed) {
                    typed = true;
                    switch (v.kind()) {
                    case Value::Kind::Int: d.type = FieldType::Integer; break;
                    case Value::Kind::Float: d.type = FieldType::Float; break;
                    case Value::Kind::Bytes: d.type = FieldType::Blob; break;
                    default: break;
                    }
                }
                if (d.type == FieldType::Integer && v.kind() == Value::Kind::Float) d.type = FieldType::Float;
                if (d.type == FieldType::String && v.kind() == Value::Kind::String)
                    d.size = std::max<int>(d.size, int(v.asString().size()));
            }
            if (d.type == FieldType::String) d.size = std::max(d.size, 255);
        }
        defs_.push_back(d);
    }
    nameFields();
    for (auto& row : first) {
        for (size_t c = 0; c < row.size(); ++c) row[c] = sql::fieldValue(std::move(row[c]), defs_[c]);
        rows_.push_back(std::move(row));
    }
}

// Two columns of one name (a join's key fields) stay apart by number.
void Query::nameFields() {
    for (size_t c = 0; c < defs_.size(); ++c) {
        FieldDef& d = defs_[c];
        std::string base = d.name.empty() ? "COLUMN" + std::to_string(c + 1) : d.name;
        d.name = base;
        auto taken = [&] {
            for (size_t o = 0; o < c; ++o)
                if (iequals(defs_[o].name, d.name)) return true;
            return false;
        };
        for (int k = 1; taken(); ++k) d.name = base + "_" + std::to_string(k);
    }
}

bool Query::fetch(size_t count) {
    if (cursor_) return cursor_->fetch(count, rows_);
    if (!stmt_ || stmt_->done()) return false;
    sqlite3_stmt* st = stmt_->get();
    const size_t n = defs_.size();
    size_t got = 0;
    while (got < count && stmt_->step()) {
        std::vector<Value> row(n);
        for (size_t c = 0; c < n; ++c) row[c] = sql::fieldValue(sql::plainColumn(st, int(c)), defs_[c]);
        if (!liveTable_.empty()) rowids_.push_back(sqlite3_column_int64(st, int(n)));
        rows_.push_back(std::move(row));
        ++got;
    }
    return got > 0;
}

void Query::closeSource() {
    cursor_.reset();
    server_.reset();
    stmt_.reset();
    conn_.reset();
    rows_.clear();
    rows_.shrink_to_fit();
    rowids_.clear();
    rowids_.shrink_to_fit();
    view_.clear();
    filtered_ = 0;
    liveTable_.clear();
    liveColumns_.clear();
}

std::vector<FieldDef> Query::sourceFields() { return defs_; }

void Query::refresh() {
    if (!active()) return;
    checkBrowseMode();
    rerun_ = true;
    DataSet::refresh();
}

void Query::rebuildView() {
    if (rerun_) {
        rerun_ = false;
        if (cursor_)
            cursor_->rewind();
        else
            stmt_->reset();
        start();
    }
    view_.clear();
    filtered_ = 0;
    filterFetched();
}

void Query::filterFetched() {
    const FilterExpr* fx = activeFilter();
    if (!fx) return;
    for (; filtered_ < rows_.size(); ++filtered_) {
        const auto& row = rows_[filtered_];
        if (fx->matches([&](int f) { return row[size_t(f)]; })) view_.push_back(int64_t(filtered_));
    }
}

bool Query::viewHasRow(int64_t row) {
    if (row < 0) return false;
    for (;;) {
        size_t have = activeFilter() ? view_.size() : rows_.size();
        if (size_t(row) < have) return true;
        if (!fetch(std::clamp(rows_.size(), FirstChunk, MaxChunk))) return false;
        filterFetched();
    }
}

int64_t Query::viewRowCount() {
    while (fetch(MaxChunk)) filterFetched();
    return int64_t(activeFilter() ? view_.size() : rows_.size());
}

int64_t Query::viewRowId(int64_t row) { return activeFilter() ? view_.at(size_t(row)) : row; }

void Query::viewRead(int64_t row, std::vector<Value>& out) { out = rows_.at(size_t(viewRowId(row))); }

int64_t Query::viewFindId(int64_t id) {
    if (id < 0) return -1;
    if (!activeFilter()) return viewHasRow(id) ? id : -1;
    while (size_t(id) >= rows_.size() && fetch(MaxChunk)) filterFetched();
    auto it = std::lower_bound(view_.begin(), view_.end(), id);
    return it != view_.end() && *it == id ? it - view_.begin() : -1;
}

void Query::writeThrough(const std::string& statement, const std::vector<Value>& binds) {
    size_t pos = 0;
    auto st = conn_->prepareNext(statement, pos);
    for (size_t i = 0; i < binds.size(); ++i)
        if (int rc = sql::bindValue(st->get(), int(i + 1), binds[i]); rc != SQLITE_OK) conn_->fail(rc);
    while (st->step()) {
    }
}

// Only the changed columns are written, so an unchanged memo or a column the
// table computes is left alone. The row keeps its place in the result even when
// it no longer matches the statement, as the user expects of an edited row.
int64_t Query::viewUpdate(int64_t row, const std::vector<Value>& values) {
    const size_t id = size_t(viewRowId(row));
    std::vector<Value>& old = rows_.at(id);
    std::string set;
    std::vector<Value> binds;
    for (size_t c = 0; c < values.size() && c < liveColumns_.size(); ++c) {
        if (values[c] == old[c]) continue;
        bool again = false;
        for (size_t o = 0; o < c; ++o) again = again || (iequals(liveColumns_[o], liveColumns_[c]) && !(values[o] == old[o]));
        if (again) continue;  // one column shown twice: the first change wins
        set += (set.empty() ? "" : ", ") + quoteName(liveColumns_[c]) + " = ?";
        binds.push_back(values[c]);
    }
    if (set.empty()) return row;
    binds.push_back(Value::integer(rowids_.at(id)));
    writeThrough("UPDATE " + liveTable_ + " SET " + set + " WHERE _ROWID_ = ?", binds);
    old = values;
    readBack(id);
    return row;
}

// The row as the table stored it (widths, decimals, a counter), not as typed.
void Query::readBack(size_t id) {
    std::string cols;
    for (const auto& c : liveColumns_) cols += (cols.empty() ? "" : ", ") + quoteName(c);
    size_t pos = 0;
    auto st = conn_->prepareNext("SELECT " + cols + " FROM " + liveTable_ + " WHERE _ROWID_ = ?", pos);
    if (int rc = sql::bindValue(st->get(), 1, Value::integer(rowids_.at(id))); rc != SQLITE_OK) conn_->fail(rc);
    if (!st->step()) return;
    auto& row = rows_.at(id);
    for (size_t c = 0; c < liveColumns_.size() && c < row.size(); ++c)
        row[c] = sql::fieldValue(sql::plainColumn(st->get(), int(c)), defs_[c]);
    while (st->step()) {
    }
}

// The new row goes after every row of the result, so the rest is fetched first.
int64_t Query::viewAppend(const std::vector<Value>& values) {
    while (fetch(MaxChunk)) {
    }
    std::string cols, marks;
    std::vector<Value> binds;
    for (size_t c = 0; c < values.size() && c < liveColumns_.size(); ++c) {
        if (values[c].isNull()) continue;  // the table's default, or its counter
        bool again = false;
        for (size_t o = 0; o < c; ++o) again = again || iequals(liveColumns_[o], liveColumns_[c]);
        if (again) continue;
        cols += (cols.empty() ? "" : ", ") + quoteName(liveColumns_[c]);
        marks += marks.empty() ? "?" : ", ?";
        binds.push_back(values[c]);
    }
    writeThrough(cols.empty() ? "INSERT INTO " + liveTable_ + " DEFAULT VALUES"
                              : "INSERT INTO " + liveTable_ + " (" + cols + ") VALUES (" + marks + ")",
                 binds);
    rows_.push_back(values);
    rowids_.push_back(sqlite3_last_insert_rowid(conn_->handle()));
    readBack(rows_.size() - 1);
    filterFetched();
    if (!activeFilter()) return int64_t(rows_.size()) - 1;
    return !view_.empty() && size_t(view_.back()) == rows_.size() - 1 ? int64_t(view_.size()) - 1 : -1;
}

void Query::viewDelete(int64_t row) {
    const size_t id = size_t(viewRowId(row));
    writeThrough("DELETE FROM " + liveTable_ + " WHERE _ROWID_ = ?", {Value::integer(rowids_.at(id))});
    rows_.erase(rows_.begin() + ptrdiff_t(id));
    rowids_.erase(rowids_.begin() + ptrdiff_t(id));
    if (activeFilter()) {
        view_.erase(view_.begin() + row);
        for (size_t k = size_t(row); k < view_.size(); ++k) --view_[k];
        --filtered_;
    }
}

} // namespace trv
