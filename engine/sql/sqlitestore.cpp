// A table of a SQLite database as a TableStore, so that Table shows it like a
// table file: record i is the i-th row in row-id order, read in blocks.
// Read-only for now.
#include <sqlite3.h>

#include <algorithm>

#include "connection.h"
#include "engine/error.h"
#include "sqlvalue.h"

namespace trv::sql {

namespace {

std::string quoted(const std::string& s) {
    std::string r = "\"";
    for (char c : s) {
        if (c == '"') r += '"';
        r += c;
    }
    return r + '"';
}

constexpr uint32_t Block = 256;

class SqliteTableStore final : public TableStore {
public:
    SqliteTableStore(SqlConnection& conn, std::string table) : conn_(conn), table_(std::move(table)) {
        auto it = conn.desc().params.find("PATH");
        path_ = (it == conn.desc().params.end() ? std::string() : it->second) + "/" + table_;
        // The schema's spelling of the name, and proof that the table is there.
        auto names = conn_.tableNames(true);
        auto found = std::find_if(names.begin(), names.end(), [&](const std::string& n) { return iequals(n, table_); });
        if (found == names.end())
            throw EngineError("Table does not exist: " + table_ + " in " + conn.desc().name, EngineError::NotFound);
        table_ = *found;
        forEach("SELECT type, sql FROM sqlite_master WHERE name = " + quotedText(table_), [&](sqlite3_stmt* st) {
            auto type = sqlite3_column_text(st, 0);
            auto sql = sqlite3_column_text(st, 1);
            std::string ddl = sql ? reinterpret_cast<const char*>(sql) : "";
            for (char& c : ddl) c = char(std::toupper(static_cast<unsigned char>(c)));
            writable_ = type && std::string(reinterpret_cast<const char*>(type)) == "table" &&
                        ddl.find("WITHOUT ROWID") == std::string::npos;
        });
        if (sqlite3_db_readonly(conn_.handle(), "main") == 1) writable_ = false;
        forEach("PRAGMA table_info(" + quoted(table_) + ")", [&](sqlite3_stmt* st) {
            auto text = [&](int c) {
                auto p = sqlite3_column_text(st, c);
                return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
            };
            FieldDef d = fieldFromDeclared(text(1), text(2).c_str());
            if (d.type == FieldType::Unknown) {
                d.type = FieldType::String;
                d.size = 255;
            }
            d.required = sqlite3_column_int(st, 3) != 0;
            d.nullable = true;
            fields_.push_back(d);
        });
        std::vector<std::pair<std::string, std::pair<bool, bool>>> idx;
        forEach("PRAGMA index_list(" + quoted(table_) + ")", [&](sqlite3_stmt* st) {
            std::string origin = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
            idx.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                           {sqlite3_column_int(st, 2) != 0, origin == "pk"}});
        });
        for (const auto& [name, flags] : idx) {
            IndexDef d;
            d.name = name;
            d.unique = flags.first;
            d.primary = flags.second;
            forEach("PRAGMA index_info(" + quoted(name) + ")", [&](sqlite3_stmt* st) {
                auto p = sqlite3_column_text(st, 2);
                if (!p) {
                    d.usable = false;
                    d.unusableReason = "it indexes an expression";
                    return;
                }
                if (!d.fields.empty()) d.fields += ';';
                d.fields += reinterpret_cast<const char*>(p);
            });
            indexes_.push_back(d);
        }
        loadRowIds();
    }

    TableType type() const override { return TableType::Default; }
    const std::string& path() const override { return path_; }
    const std::vector<FieldDef>& fields() const override { return fields_; }
    std::vector<IndexDef> indexes() const override { return indexes_; }
    bool readOnly() const override { return !writable_; }

    uint32_t recordCount(bool refresh) override {
        if (refresh) loadRowIds();
        return uint32_t(rowIds_.size());
    }
    bool isDeleted(uint32_t) override { return false; }

    Value readValue(uint32_t recno, int field) override {
        if (field < 0 || size_t(field) >= fields_.size())
            throw EngineError(table_ + ": there is no field number " + std::to_string(field), EngineError::NotFound);
        return row(recno)[size_t(field)];
    }
    void readRecord(uint32_t recno, std::vector<Value>& out) override { out = row(recno); }

    // Null values are left out, so the column's default or the rowid's next
    // number applies.
    uint32_t appendRecord(const std::vector<Value>& values) override {
        checkWritable();
        std::string cols, marks;
        std::vector<Value> binds;
        for (size_t f = 0; f < fields_.size() && f < values.size(); ++f) {
            if (values[f].isNull()) continue;
            cols += (cols.empty() ? "" : ", ") + quoted(fields_[f].name);
            marks += marks.empty() ? "?" : ", ?";
            binds.push_back(values[f]);
        }
        run(cols.empty() ? "INSERT INTO " + quoted(table_) + " DEFAULT VALUES"
                         : "INSERT INTO " + quoted(table_) + " (" + cols + ") VALUES (" + marks + ")",
            binds);
        sqlite3_int64 id = sqlite3_last_insert_rowid(conn_.handle());
        cacheCount_ = 0;
        auto at = std::lower_bound(rowIds_.begin(), rowIds_.end(), id);
        at = rowIds_.insert(at, id);
        return uint32_t(at - rowIds_.begin());
    }

    // Only changed columns are written; a changed INTEGER PRIMARY KEY moves the
    // row, so the row order is read again.
    void updateRecord(uint32_t recno, const std::vector<Value>& values) override {
        checkWritable();
        std::vector<Value> old = row(recno);
        std::string set;
        std::vector<Value> binds;
        for (size_t f = 0; f < fields_.size() && f < values.size(); ++f) {
            if (values[f] == old[f]) continue;
            set += (set.empty() ? "" : ", ") + quoted(fields_[f].name) + " = ?";
            binds.push_back(values[f]);
        }
        if (set.empty()) return;
        binds.push_back(Value::integer(rowIds_[recno]));
        run("UPDATE " + quoted(table_) + " SET " + set + " WHERE rowid = ?", binds);
        cacheCount_ = 0;
        if (sqlite3_changes(conn_.handle()) == 0 || movedRow(recno)) loadRowIds();
    }

    bool deleteRecord(uint32_t recno) override {
        checkWritable();
        row(recno);  // the record must exist
        run("DELETE FROM " + quoted(table_) + " WHERE rowid = ?", {Value::integer(rowIds_[recno])});
        rowIds_.erase(rowIds_.begin() + recno);
        cacheCount_ = 0;
        return true;
    }

    void zap(const ProgressFn&) override {
        checkWritable();
        run("DELETE FROM " + quoted(table_), {});
        loadRowIds();
    }
    void pack(const ProgressFn&) override {}  // rows are removed at once: nothing to pack

private:
    void checkWritable() const {
        if (!writable_)
            throw EngineError(table_ + " is read-only: a view, a table without rowid or a read-only database",
                              EngineError::ReadOnly);
    }

    static std::string quotedText(const std::string& s) {
        std::string r = "'";
        for (char c : s) {
            if (c == '\'') r += '\'';
            r += c;
        }
        return r + "'";
    }

    void run(const std::string& sql, const std::vector<Value>& binds) {
        size_t pos = 0;
        auto st = conn_.prepareNext(sql, pos);
        for (size_t i = 0; i < binds.size(); ++i)
            if (int rc = bindValue(st->get(), int(i + 1), binds[i]); rc != SQLITE_OK) conn_.fail(rc);
        while (st->step()) {
        }
    }

    // Whether the row left its rowid (a changed INTEGER PRIMARY KEY).
    bool movedRow(uint32_t recno) {
        size_t pos = 0;
        auto st = conn_.prepareNext("SELECT 1 FROM " + quoted(table_) + " WHERE rowid = ?", pos);
        sqlite3_bind_int64(st->get(), 1, rowIds_[recno]);
        bool there = st->step();
        while (there && st->step()) {
        }
        return !there;
    }

    template <class F> void forEach(const std::string& sql, F&& f) {
        size_t pos = 0;
        auto st = conn_.prepareNext(sql, pos);
        while (st && st->step()) f(st->get());
    }

    void loadRowIds() {
        rowIds_.clear();
        cacheCount_ = 0;
        forEach("SELECT rowid FROM " + quoted(table_) + " ORDER BY rowid",
                [&](sqlite3_stmt* st) { rowIds_.push_back(sqlite3_column_int64(st, 0)); });
    }

    const std::vector<Value>& row(uint32_t recno) {
        if (recno >= rowIds_.size())
            throw EngineError(table_ + ": there is no record " + std::to_string(uint64_t(recno) + 1), EngineError::NotFound);
        if (cacheCount_ && recno >= cacheFirst_ && recno - cacheFirst_ < cacheCount_) return cache_[recno - cacheFirst_];
        uint32_t first = recno, n = std::min<uint32_t>(Block, uint32_t(rowIds_.size()) - recno);
        cache_.assign(n, std::vector<Value>(fields_.size()));
        std::string sql = "SELECT rowid, * FROM " + quoted(table_) + " WHERE rowid BETWEEN ? AND ? ORDER BY rowid";
        size_t pos = 0;
        auto st = conn_.prepareNext(sql, pos);
        sqlite3_bind_int64(st->get(), 1, rowIds_[first]);
        sqlite3_bind_int64(st->get(), 2, rowIds_[first + n - 1]);
        uint32_t i = 0;
        // Rows deleted since the ids were read stay empty; rows added between are skipped.
        while (st->step()) {
            sqlite3_int64 id = sqlite3_column_int64(st->get(), 0);
            while (i < n && rowIds_[first + i] < id) ++i;
            if (i >= n) break;
            if (rowIds_[first + i] != id) continue;
            for (size_t f = 0; f < fields_.size(); ++f)
                cache_[i][f] = fieldValue(plainColumn(st->get(), int(f) + 1), fields_[f]);
            ++i;
        }
        cacheFirst_ = first;
        cacheCount_ = n;
        return cache_[0];
    }

    SqlConnection& conn_;
    std::string table_, path_;
    std::vector<FieldDef> fields_;
    std::vector<IndexDef> indexes_;
    std::vector<sqlite3_int64> rowIds_;
    bool writable_ = false;
    std::vector<std::vector<Value>> cache_;
    uint32_t cacheFirst_ = 0, cacheCount_ = 0;
};

} // namespace

std::unique_ptr<TableStore> SqlConnection::openTable(const std::string& name) {
    if (files_) throw EngineError("Table files are opened by path, not through SQL", EngineError::NotSupported);
    return std::make_unique<SqliteTableStore>(*this, name);
}

std::unique_ptr<TableStore> openSqlTableStore(std::shared_ptr<SqlConnection> conn, const std::string& name) {
    auto s = conn->openTable(name);
    return keepingAlive(std::move(conn), std::move(s));
}

} // namespace trv::sql
