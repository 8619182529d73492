#include "connection.h"

#include <filesystem>

#include <sqlite3.h>

#include "ddl.h"
#include "engine/error.h"
#include "filetable.h"
#include "rewrite.h"

namespace fs = std::filesystem;

namespace trv::sql {

// ---------------------------------------------------------------- statements

SqlStatement::SqlStatement(SqlConnection& connection, sqlite3_stmt* stmt) : conn_(connection), stmt_(stmt) {}

SqlStatement::SqlStatement(SqlConnection& connection, std::function<void()> action)
    : conn_(connection), stmt_(nullptr), action_(std::move(action)) {}

SqlStatement::~SqlStatement() {
    sqlite3_finalize(stmt_);
    finished();
}

void SqlStatement::finished() {
    if (!running_) return;
    running_ = false;
    conn_.ended();
}

bool SqlStatement::step() {
    if (done_) return false;
    if (!running_) {
        running_ = true;
        conn_.started();
    }
    conn_.stepping();
    if (action_) {
        done_ = true;
        try {
            action_();
        } catch (...) {
            finished();
            throw;
        }
        finished();
        return false;
    }
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    done_ = true;
    // Reset at once: it closes the statement's table cursors, so its files are let go.
    int rc2 = sqlite3_reset(stmt_);
    if (rc == SQLITE_DONE) {
        finished();
        return false;
    }
    try {
        conn_.fail(rc2 != SQLITE_OK ? rc2 : rc);
    } catch (...) {
        finished();
        throw;
    }
}

void SqlStatement::reset() {
    sqlite3_reset(stmt_);
    done_ = false;
    finished();
}

// ---------------------------------------------------------------- connection

SqlConnection::SqlConnection(const DatabaseDesc& desc) : desc_(desc) {
    int rc;
    if (desc.driverType == "STANDARD") {
        std::error_code ec;
        if (!fs::is_directory(desc.directory, ec))
            throw EngineError("Directory does not exist: " + desc.directory, EngineError::NotFound);
        rc = sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    } else if (desc.driverType == "SQLITE") {
        auto it = desc.params.find("PATH");
        std::string path = it == desc.params.end() ? std::string() : it->second;
        std::error_code ec;
        // A misspelt PATH must not quietly make a new empty database.
        if (path.empty() || !fs::is_regular_file(path, ec))
            throw EngineError("SQLite database " + desc.name + ": file does not exist: " + path, EngineError::NotFound);
        rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    } else {
        throw EngineError("Driver not available: " + desc.driverType, EngineError::NotSupported);
    }
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw EngineError("Cannot open database " + desc.name + ": " + msg);
    }
    sqlite3_extended_result_codes(db_, 0);
    // "CA" where no column is called CA is the string 'CA', as users of the
    // older engines expect.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 1, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_progress_handler(db_, 4000, &SqlConnection::onProgress, this);
    try {
        if (desc.driverType == "STANDARD") files_ = std::make_unique<FileTables>(db_, desc.directory);
    } catch (...) {
        sqlite3_close(db_);
        throw;
    }
}

SqlConnection::~SqlConnection() {
    files_.reset();
    // Virtual tables refer to files_ until the close; close first, then drop it.
    sqlite3_close_v2(db_);
}

// A step that has run for a tenth of a second asks the cancel callback, and
// again every tenth after that, so a short statement never calls it.
int SqlConnection::onProgress(void* self) {
    auto* c = static_cast<SqlConnection*>(self);
    if (!c->cancel_) return 0;
    auto now = std::chrono::steady_clock::now();
    if (now - c->asked_ < std::chrono::milliseconds(100)) return 0;
    c->asked_ = now;
    return c->cancel_() ? 1 : 0;
}

void SqlConnection::started() {
    if (statements_++ == 0 && files_) {
        files_->takeErrorCode();
        files_->statementStarting();
    }
}

void SqlConnection::ended() {
    if (--statements_ == 0 && files_) files_->statementEnded();
}

void SqlConnection::fail(int rc) {
    if (rc == SQLITE_INTERRUPT) throw EngineError("The query was cancelled", EngineError::Aborted);
    std::string msg = sqlite3_errmsg(db_);
    if (msg.empty() || msg == "not an error") msg = sqlite3_errstr(rc);
    EngineError::Code code = files_ ? files_->takeErrorCode() : EngineError::General;
    if (code == EngineError::General) {
        switch (rc) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: code = EngineError::Locked; break;
        case SQLITE_CONSTRAINT: code = EngineError::KeyViolation; break;
        case SQLITE_READONLY: code = EngineError::ReadOnly; break;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: code = EngineError::Damaged; break;
        default: break;
        }
    }
    throw EngineError(msg, code);
}

std::string SqlConnection::dialect(const std::string& text) { return rewriteSql(text); }

std::unique_ptr<SqlStatement> SqlConnection::prepareNext(const std::string& text, size_t& pos) {
    if (files_) {
        auto w = leadingWords(std::string_view(text).substr(pos), 3);
        if (isDefinition(std::string_view(text).substr(pos))) return prepareDefinition(text, pos);
        bool definition = !w.empty() && (w[0] == "ALTER" || ((w[0] == "CREATE" || w[0] == "DROP") && w.size() > 1 &&
                                                             (w[1] == "TABLE" || w[1] == "INDEX" || w[1] == "UNIQUE" ||
                                                              w[1] == "VIRTUAL" || w[1] == "VIEW" || w[1] == "TRIGGER")));
        if (definition)
            throw EngineError("This definition is not supported on table files: " + w[0] + " " +
                                  (w.size() > 1 ? w[1] : std::string()),
                              EngineError::NotSupported);
    }
    // Each table file a statement names is attached when SQLite first misses
    // it; the limit only guards against a name that attaches but stays unknown.
    for (int attempt = 0; attempt < 256; ++attempt) {
        sqlite3_stmt* st = nullptr;
        const char* tail = nullptr;
        const char* start = text.c_str() + pos;
        int rc = sqlite3_prepare_v2(db_, start, int(text.size() - pos), &st, &tail);
        if (rc == SQLITE_OK) {
            pos += size_t(tail - start);
            if (!st) return nullptr;
            return std::make_unique<SqlStatement>(*this, st);
        }
        std::string msg = sqlite3_errmsg(db_);
        const std::string missing = "no such table: ";
        if (files_ && msg.compare(0, missing.size(), missing) == 0) {
            std::string name = msg.substr(missing.size());
            bool attached = false;
            try {
                attached = files_->attach(name) || (name.compare(0, 5, "main.") == 0 && files_->attach(name.substr(5)));
            } catch (...) {
                if (statements_ == 0) files_->statementEnded();
                throw;
            }
            if (attached) continue;
        }
        if (files_ && statements_ == 0) files_->statementEnded();
        fail(rc);
    }
    throw EngineError("Too many tables in one statement");
}

// Definitions change the files, never SQLite: it would only change its own
// view of them. Parsed now, so that a bad one fails before anything runs;
// carried out when the statement is stepped.
std::unique_ptr<SqlStatement> SqlConnection::prepareDefinition(const std::string& text, size_t& pos) {
    size_t end = text.size();
    for (const auto& t : tokenizeSql(std::string_view(text).substr(pos)))
        if (t.kind == SqlToken::Punct && t.text == ";") {
            end = size_t(t.text.data() + 1 - text.data());
            break;
        }
    DdlStatement ddl = parseDefinition(std::string_view(text).substr(pos, end - pos));
    pos = end;
    return std::make_unique<SqlStatement>(*this, [this, ddl = std::move(ddl)] {
        ProgressFn progress = [this](int, const std::string&) { return onProgress(this) == 0; };
        // A query still open on other tables keeps every file SQLite has
        // touched since; those no cursor reads are let go, so that this one
        // can be had exclusively.
        files_->statementEnded();
        forgetTable(applyDefinition(ddl, desc_.directory, progress));
    });
}

// Drops SQLite's tables over a file whose fields or existence changed; the
// next statement naming it attaches it afresh. Names that may stand for the
// file: with or without extension, any case, or a path.
void SqlConnection::forgetTable(const std::string& path) {
    const std::string stem = fs::path(path).stem().string();
    std::vector<std::string> names;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT name FROM sqlite_schema WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL%'", -1,
                           &st, nullptr) != SQLITE_OK)
        return;
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        if (iequals(fs::path(name).stem().string(), stem) || iequals(name, stem)) names.push_back(name);
    }
    sqlite3_finalize(st);
    for (const auto& n : names) {
        std::string q = "\"";
        for (char c : n) q += c == '"' ? std::string("\"\"") : std::string(1, c);
        sqlite3_exec(db_, ("DROP TABLE main." + q + "\"").c_str(), nullptr, nullptr, nullptr);
    }
}

int64_t SqlConnection::execute(const std::string& text) {
    std::string sql = dialect(text);
    size_t pos = 0;
    int64_t changed = 0;
    while (auto st = prepareNext(sql, pos)) {
        sqlite3_int64 before = sqlite3_total_changes64(db_);
        while (st->step()) {
        }
        changed = sqlite3_total_changes64(db_) - before;
    }
    return changed;
}

std::vector<std::string> SqlConnection::tableNames(bool systemTables) {
    std::vector<std::string> r;
    if (files_) return r;
    std::string sql = "SELECT name FROM sqlite_schema WHERE type = 'table'";
    if (!systemTables) sql += " AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'";
    size_t pos = 0;
    auto st = prepareNext(sql, pos);
    while (st->step()) r.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st->get(), 0)));
    return r;
}

} // namespace trv::sql
