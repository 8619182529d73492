// Table files as SQLite virtual tables.
//
// - Row ids are record numbers + 1. Formats that renumber on delete (no soft
//   delete) get the ids of the statement's start mapped to the records' new
//   numbers, since SQLite deletes by the ids it collected while scanning.
// - Equality on a column uses a sorted key list of that column, built by one
//   pass over the file the first time a statement asks and kept while the file
//   is unchanged (size, modification time, record count); ranges use it once
//   it exists. Constraints are never "omitted": SQLite checks every row it gets,
//   so a key list only ever narrows what is read, and any doubt (a value of
//   another kind, a collation) falls back to reading every record.
// - Columns left alone by an UPDATE keep the stored value exactly (digits of
//   numbers, memo blocks), whatever SQLite passes back for them.
// - No transactions: each written record goes to the file at once, under the
//   store's own locks, as any other writer of the file does.
#include "filetable.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <sqlite3.h>

#include "engine/value.h"
#include "sqlvalue.h"

namespace fs = std::filesystem;

namespace trv::sql {

namespace {

enum class KeyKind { None, Number, Text };

KeyKind keyKind(FieldType t) {
    switch (t) {
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::Word:
    case FieldType::Float:
    case FieldType::Currency:
    case FieldType::BCD:
    case FieldType::AutoInc:
    case FieldType::Boolean:
        return KeyKind::Number;
    case FieldType::String:
    case FieldType::Date:
    case FieldType::Time:
    case FieldType::DateTime:
        return KeyKind::Text;
    default:
        return KeyKind::None;
    }
}

struct FileStamp {
    int64_t size = -1, mtimeNs = 0, ctimeNs = 0;
    uint32_t count = 0;
    bool operator==(const FileStamp&) const = default;
};

// Takes the file's size and its modification and change times in nanoseconds from POSIX `stat`,
// plus the record count passed in. When `stat` fails, size stays -1, so two failed stats with the
// same count compare equal.
FileStamp stampOf(const std::string& path, uint32_t count) {
    FileStamp s;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        s.size = st.st_size;
        s.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        s.ctimeNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    }
    s.count = count;
    return s;
}

// Keys of one column in order, each with its record number. Null values have
// no key: no comparison with a null is true.
struct ColumnIndex {
    // None marks a list that cannot answer: the column type has no key kind, or some stored value
    // came out as another kind. Only the vector that matches `kind` is ever filled.
    KeyKind kind = KeyKind::None;
    std::vector<std::pair<double, uint32_t>> numbers;
    std::vector<std::pair<std::string, uint32_t>> texts;
    FileStamp stamp;
};

// Compares only names (ignoring case) and types, in order, so a changed field size still counts as
// the same layout.
bool sameLayout(const std::vector<FieldDef>& a, const std::vector<FieldDef>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!iequals(a[i].name, b[i].name) || a[i].type != b[i].type) return false;
    return true;
}

// Doubles every embedded quote and wraps the name in quotes, e.g. a"b becomes "a""b".
std::string quoteName(const std::string& s) {
    std::string r = "\"";
    for (char c : s) {
        if (c == '"') r += '"';
        r += c;
    }
    return r + '"';
}

} // namespace

// One per table file, shared through `shared_ptr` by every virtual table that `attach` made for
// that file. `store` is closed between statements by `statementEnded` and reopened on demand by
// `open`.
struct FileSource {
    std::string path, name;
    std::vector<FieldDef> fields;  // as declared to SQLite
    std::unique_ptr<TableStore> store;
    // Open cursors on this source; `statementEnded` closes the store only when this is zero.
    int cursors = 0;
    uint32_t count = 0;
    // Key lists by column number. They are built lazily by `index`, dropped by any write through
    // `changed`, and dropped at scan start when the stamp no longer matches.
    std::map<int, std::shared_ptr<const ColumnIndex>> indexes;
    // Kept sorted by insertion at `upper_bound` in `xUpdate`. Only deletions for which
    // `deleteRecord` returned true are listed.
    std::vector<uint32_t> deletedNow;  // record numbers (as the statement began) deleted since

    // Reopens a store closed at the end of the last statement. If the file's fields no longer
    // match those declared to SQLite, it throws rather than reading columns by the wrong
    // positions.
    TableStore& open() {
        if (!store) {
            store = openTableStore(path, TableType::Default, OpenOptions{});
            if (!sameLayout(store->fields(), fields)) {
                store.reset();
                throw EngineError("The structure of " + name + " changed while it was in use; run the statement again",
                                  EngineError::General);
            }
            count = store->recordCount(false);
        }
        return *store;
    }

    // At the start of a scan: the record count now, and key lists dropped when
    // the file changed under them.
    TableStore& openForScan() {
        // A store opened just now already took its count in `open`. An open one recounts, since
        // another writer may have appended or removed records meanwhile.
        bool fresh = !store;
        TableStore& s = open();
        if (!fresh) count = s.recordCount(true);
        if (!indexes.empty()) {
            FileStamp now = stampOf(path, count);
            // A list is kept only while the file's size, times and record count equal those taken
            // when the list was built.
            std::erase_if(indexes, [&](const auto& kv) { return !(kv.second->stamp == now); });
        }
        return s;
    }

    // Called before every write: any insert, update or delete can move keys, so all lists of the
    // file go.
    void changed() { indexes.clear(); }

    // A record number the statement saw, as the record is numbered now.
    uint32_t current(uint32_t seen) const {
        auto below = std::lower_bound(deletedNow.begin(), deletedNow.end(), seen) - deletedNow.begin();
        return seen - uint32_t(below);
    }

    // Builds the list in one pass over the live records up to `count`. It stops at the first value
    // whose SQL kind differs from the column's key kind and empties the list. Sorting pairs by key
    // and then record number puts equal keys in record order, which `lookUp` relies on.
    std::shared_ptr<const ColumnIndex> index(int col) {
        auto it = indexes.find(col);
        if (it != indexes.end()) return it->second;
        auto ix = std::make_shared<ColumnIndex>();
        ix->kind = keyKind(fields[col].type);
        TableStore& s = open();
        for (uint32_t r = 0; r < count; ++r) {
            if (s.isDeleted(r)) continue;
            Value v = sqlEquivalent(s.readValue(r, col));
            switch (v.kind()) {
            case Value::Kind::Null: break;
            case Value::Kind::Int:
            case Value::Kind::Float:
                if (ix->kind != KeyKind::Number) ix->kind = KeyKind::None;
                else ix->numbers.emplace_back(v.toFloat(), r);
                break;
            case Value::Kind::String:
                if (ix->kind != KeyKind::Text) ix->kind = KeyKind::None;
                else ix->texts.emplace_back(v.asString(), r);
                break;
            default: ix->kind = KeyKind::None; break;
            }
            if (ix->kind == KeyKind::None) break;
        }
        if (ix->kind == KeyKind::None) {
            ix->numbers.clear();
            ix->texts.clear();
        }
        std::sort(ix->numbers.begin(), ix->numbers.end());
        std::sort(ix->texts.begin(), ix->texts.end());
        ix->stamp = stampOf(path, count);
        indexes[col] = ix;
        return ix;
    }
};

namespace {

struct FileVtab : sqlite3_vtab {
    FileTables* owner;
    std::shared_ptr<FileSource> src;
};

// `count` is the source's record count when the cursor opened. Records appended later in the same
// statement, such as by an INSERT that selects from the same table, are therefore never read by
// this cursor.
struct FileCursor : sqlite3_vtab_cursor {
    std::shared_ptr<FileSource> src;
    uint32_t count = 0;
    bool useList = false;
    std::vector<uint32_t> list;  // record numbers from a key list
    size_t pos = 0;
    uint32_t recno = 0;
    bool eof = true;
};

// Every entry point catches: no exception may cross SQLite's C frames.
template <class F> int guarded(FileVtab* vt, F&& f) {
    try {
        return f();
    } catch (const EngineError& e) {
        sqlite3_free(vt->zErrMsg);
        vt->zErrMsg = sqlite3_mprintf("%s", e.what());
        vt->owner->errorCode_ = e.code();
        return e.code() == EngineError::KeyViolation ? SQLITE_CONSTRAINT : SQLITE_ERROR;
    } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
    } catch (const std::exception& e) {
        sqlite3_free(vt->zErrMsg);
        vt->zErrMsg = sqlite3_mprintf("%s", e.what());
        return SQLITE_ERROR;
    }
}

// Serves both CREATE and connect, and works only inside `attach`, which sets `pending_`. The
// declared columns are the file's fields in order with `declaredType` types; the name x in the
// declaration is not used by SQLite.
int xConnect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char** err) {
    auto* owner = static_cast<FileTables*>(aux);
    if (!owner->pending_) {
        *err = sqlite3_mprintf("table files are attached by name only");
        return SQLITE_ERROR;
    }
    std::string ddl = "CREATE TABLE x(";
    const auto& fields = owner->pending_->fields;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) ddl += ", ";
        ddl += quoteName(fields[i].name) + " " + declaredType(fields[i]);
    }
    ddl += ")";
    int rc = sqlite3_declare_vtab(db, ddl.c_str());
    if (rc != SQLITE_OK) return rc;
    auto* vt = new FileVtab();
    vt->owner = owner;
    vt->src = owner->pending_;
    *out = vt;
    return SQLITE_OK;
}

// Deletes only the vtab; the file source lives on while `sources_` entries are locked by others or
// cursors still hold it.
int xDisconnect(sqlite3_vtab* p) {
    delete static_cast<FileVtab*>(p);
    return SQLITE_OK;
}

// idxNum: 0 = read every record; else (column + 1) << 8 | what the arguments are.
// Column 0 is the rowid (record number + 1): an edit of a live query's row
// finds its record directly.
constexpr int OpEq = 1, OpLower = 2, OpUpper = 4;
constexpr int RowidEq = OpEq;

// An equality on the rowid wins outright. It is answered exactly in `xFilter`, which accepts only
// a whole row id inside the record count. Otherwise the first usable equality on a keyable column
// is chosen even without a list yet, since `xFilter` will build one. Ranges are used only on a
// column that already has a list, taking the first lower and first upper bound on that one column.
int xBestIndex(sqlite3_vtab* p, sqlite3_index_info* info) {
    auto* vt = static_cast<FileVtab*>(p);
    const auto& src = *vt->src;
    const double n = std::max<double>(src.count, 1);
    int bestCol = -1, bestOps = 0, eqAt = -1, loAt = -1, hiAt = -1;
    for (int i = 0; i < info->nConstraint; ++i) {
        const auto& c = info->aConstraint[i];
        if (c.usable && c.iColumn < 0 && c.op == SQLITE_INDEX_CONSTRAINT_EQ) {
            info->aConstraintUsage[i].argvIndex = 1;
            info->aConstraintUsage[i].omit = 1;
            info->idxNum = RowidEq;
            info->idxFlags = SQLITE_INDEX_SCAN_UNIQUE;
            info->estimatedCost = 1;
            info->estimatedRows = 1;
            return SQLITE_OK;
        }
    }
    for (int i = 0; i < info->nConstraint; ++i) {
        const auto& c = info->aConstraint[i];
        if (!c.usable || c.iColumn < 0 || c.iColumn >= int(src.fields.size())) continue;
        KeyKind k = keyKind(src.fields[c.iColumn].type);
        if (k == KeyKind::None) continue;
        if (k == KeyKind::Text) {
            // Lists are sorted by bytes, so a text constraint under NOCASE or any non-BINARY
            // collation reads every record instead.
            const char* coll = sqlite3_vtab_collation(info, i);
            if (coll && sqlite3_stricmp(coll, "BINARY") != 0) continue;
        }
        if (c.op == SQLITE_INDEX_CONSTRAINT_EQ) {
            if (bestOps != OpEq) bestCol = c.iColumn, bestOps = OpEq, eqAt = i;
        } else if (bestOps != OpEq && src.indexes.count(c.iColumn) &&
                   (bestCol < 0 || bestCol == c.iColumn)) {
            bool lower = c.op == SQLITE_INDEX_CONSTRAINT_GT || c.op == SQLITE_INDEX_CONSTRAINT_GE;
            bool upper = c.op == SQLITE_INDEX_CONSTRAINT_LT || c.op == SQLITE_INDEX_CONSTRAINT_LE;
            if (lower && loAt < 0) loAt = i, bestCol = c.iColumn, bestOps |= OpLower;
            if (upper && hiAt < 0) hiAt = i, bestCol = c.iColumn, bestOps |= OpUpper;
        }
    }
    if (bestCol < 0) {
        info->idxNum = 0;
        info->estimatedCost = n;
        info->estimatedRows = sqlite3_int64(n);
        return SQLITE_OK;
    }
    int arg = 1;
    if (bestOps == OpEq) {
        info->aConstraintUsage[eqAt].argvIndex = arg++;
        // Example with 1024 records: equality costs 20; a range with both bounds costs 10 + 128 =
        // 138, with one bound about 351; a full read costs 1024. `n` is at least 1, so log2 never
        // sees 0.
        info->estimatedCost = std::log2(n) + 10;
        info->estimatedRows = 10;
    } else {
        // Argument order is equality, then lower, then upper; `lookUp` takes them from argv in
        // that same order.
        if (loAt >= 0) info->aConstraintUsage[loAt].argvIndex = arg++;
        if (hiAt >= 0) info->aConstraintUsage[hiAt].argvIndex = arg++;
        info->estimatedCost = std::log2(n) + n / (loAt >= 0 && hiAt >= 0 ? 8 : 3);
        info->estimatedRows = sqlite3_int64(n / 4) + 1;
    }
    // Example: column 2 with both bounds gives (3 << 8) | 6 = 774. Column 0 with equality gives
    // 257, distinct from RowidEq.
    info->idxNum = (bestCol + 1) << 8 | bestOps;
    return SQLITE_OK;
}

// Refreshes the count and drops stale lists before the cursor copies the count, so the scan bound
// and the key lists agree.
int xOpen(sqlite3_vtab* p, sqlite3_vtab_cursor** out) {
    auto* vt = static_cast<FileVtab*>(p);
    return guarded(vt, [&] {
        vt->src->openForScan();
        auto* c = new FileCursor();
        c->src = vt->src;
        c->count = vt->src->count;
        ++vt->src->cursors;
        *out = c;
        return SQLITE_OK;
    });
}

int xClose(sqlite3_vtab_cursor* p) {
    auto* c = static_cast<FileCursor*>(p);
    --c->src->cursors;
    delete c;
    return SQLITE_OK;
}

// Moves to the next record to return, if any. From a list it skips numbers at or beyond the
// cursor's count and deleted records. In a full read it skips deleted records up to the count.
void settle(FileCursor* c) {
    TableStore& s = *c->src->store;
    if (c->useList) {
        while (c->pos < c->list.size() && (c->list[c->pos] >= c->count || s.isDeleted(c->list[c->pos]))) ++c->pos;
        c->eof = c->pos >= c->list.size();
        if (!c->eof) c->recno = c->list[c->pos];
    } else {
        while (c->recno < c->count && s.isDeleted(c->recno)) ++c->recno;
        c->eof = c->recno >= c->count;
    }
}

// The key list's entries between the bounds; false when a bound is of a kind
// the list cannot answer for (the caller then reads every record).
bool lookUp(const ColumnIndex& ix, int ops, int argc, sqlite3_value** argv, std::vector<uint32_t>& out) {
    if (ix.kind == KeyKind::None) return false;
    sqlite3_value* lo = nullptr;
    sqlite3_value* hi = nullptr;
    int a = 0;
    // A null bound means no row can match, so it returns true with an empty list rather than
    // falling back to a full read.
    if (ops & OpEq) lo = hi = argv[a++];
    if (ops & OpLower) lo = argc > a ? argv[a++] : nullptr;
    if (ops & OpUpper) hi = argc > a ? argv[a++] : nullptr;
    for (sqlite3_value* v : {lo, hi})
        if (v && sqlite3_value_type(v) == SQLITE_NULL) return true;  // nothing compares true with null
    auto collect = [&](auto& entries, auto key) {
        using Entry = typename std::decay_t<decltype(entries)>::value_type;
        auto first = entries.begin(), last = entries.end();
        // Bounds are inclusive even for < and >: SQLite applies the exact test.
        if (lo) first = std::lower_bound(entries.begin(), entries.end(), Entry{key(lo), 0});
        if (hi) last = std::upper_bound(first, entries.end(), Entry{key(hi), UINT32_MAX});
        for (auto it = first; it < last; ++it) out.push_back(it->second);
        // Equal keys are already in record order; a range is put back into it.
        if (!(ops & OpEq)) std::sort(out.begin(), out.end());
    };
    if (ix.kind == KeyKind::Number) {
        for (sqlite3_value* v : {lo, hi}) {
            if (!v) continue;
            int t = sqlite3_value_numeric_type(v);
            // `sqlite3_value_numeric_type` may convert numeric-looking text to a number first.
            // Keys compare as doubles, so 5 and 5.0 find the same entries.
            if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) return false;
        }
        collect(ix.numbers, [](sqlite3_value* v) { return sqlite3_value_double(v); });
        return true;
    }
    for (sqlite3_value* v : {lo, hi})
        if (v && sqlite3_value_type(v) != SQLITE_TEXT) return false;
    collect(ix.texts, [](sqlite3_value* v) {
        return std::string(reinterpret_cast<const char*>(sqlite3_value_text(v)), size_t(sqlite3_value_bytes(v)));
    });
    return true;
}

// Resets the cursor completely, since SQLite may filter the same cursor again, for example as the
// inner loop of a join.
int xFilter(sqlite3_vtab_cursor* p, int idxNum, const char*, int argc, sqlite3_value** argv) {
    auto* c = static_cast<FileCursor*>(p);
    auto* vt = static_cast<FileVtab*>(p->pVtab);
    return guarded(vt, [&] {
        c->useList = false;
        c->list.clear();
        c->pos = 0;
        c->recno = 0;
        if (idxNum == RowidEq) {
            c->useList = true;
            int t = sqlite3_value_numeric_type(argv[0]);
            double d = sqlite3_value_double(argv[0]);
            // A row id that is not a whole number from 1 to the count leaves the list empty, so
            // the scan ends at once.
            if ((t == SQLITE_INTEGER || t == SQLITE_FLOAT) && d >= 1 && d <= double(c->count) && d == std::floor(d))
                c->list.push_back(uint32_t(d - 1));
        } else if (idxNum != 0) {
            // The first equality on a column builds its list here.
            auto ix = c->src->index((idxNum >> 8) - 1);
            c->useList = lookUp(*ix, idxNum & 0xff, argc, argv, c->list);
            if (!c->useList) c->list.clear();
        }
        settle(c);
        return SQLITE_OK;
    });
}

int xNext(sqlite3_vtab_cursor* p) {
    auto* c = static_cast<FileCursor*>(p);
    return guarded(static_cast<FileVtab*>(p->pVtab), [&] {
        if (c->useList) ++c->pos;
        else ++c->recno;
        settle(c);
        return SQLITE_OK;
    });
}

int xEof(sqlite3_vtab_cursor* p) { return static_cast<FileCursor*>(p)->eof ? 1 : 0; }

int xColumn(sqlite3_vtab_cursor* p, sqlite3_context* ctx, int col) {
    auto* c = static_cast<FileCursor*>(p);
    // During an UPDATE, SQLite asks for columns it leaves unchanged with this flag set. Giving no
    // result keeps them marked as unchanged in `xUpdate`, which then reuses the stored value.
    if (sqlite3_vtab_nochange(ctx)) return SQLITE_OK;  // xUpdate keeps the stored value
    return guarded(static_cast<FileVtab*>(p->pVtab), [&] {
        resultValue(ctx, c->src->store->readValue(c->recno, col));
        return SQLITE_OK;
    });
}

// Record 0 is row id 1, so 0 is never a valid row id.
int xRowid(sqlite3_vtab_cursor* p, sqlite3_int64* rowid) {
    *rowid = sqlite3_int64(static_cast<FileCursor*>(p)->recno) + 1;
    return SQLITE_OK;
}

// Accepts row ids 1 to UINT32_MAX and maps them to record numbers 0 and up; anything else throws
// NotFound.
uint32_t recnoOf(sqlite3_value* v) {
    sqlite3_int64 id = sqlite3_value_int64(v);
    if (id < 1 || id > sqlite3_int64(UINT32_MAX)) throw EngineError("No record has the row id " + std::to_string(id),
                                                                    EngineError::NotFound);
    return uint32_t(id - 1);
}

int xUpdate(sqlite3_vtab* p, int argc, sqlite3_value** argv, sqlite3_int64* rowid) {
    auto* vt = static_cast<FileVtab*>(p);
    return guarded(vt, [&] {
        FileSource& src = *vt->src;
        TableStore& s = src.open();
        // Lists are dropped before writing, so a write that throws partway still leaves no stale
        // list behind.
        src.changed();
        // One argument is a delete by row id. The row id is the number seen at statement start,
        // mapped to the current number before deleting, and the starting number is what goes into
        // `deletedNow`.
        if (argc == 1) {
            uint32_t seen = recnoOf(argv[0]);
            if (s.deleteRecord(src.current(seen)))
                src.deletedNow.insert(std::upper_bound(src.deletedNow.begin(), src.deletedNow.end(), seen), seen);
            return SQLITE_OK;
        }
        const auto& defs = src.fields;
        if (argc - 2 != int(defs.size())) throw EngineError("Wrong number of values for " + src.name);
        std::vector<Value> values(defs.size());
        // A null old row id is an insert. Any row id SQLite proposes in argv[1] is ignored, and
        // the record number the store chose is reported back.
        if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
            for (size_t i = 0; i < defs.size(); ++i) values[i] = fieldValue(plainValue(argv[2 + i]), defs[i]);
            uint32_t recno = s.appendRecord(values);
            src.count = std::max(src.count, recno + 1);
            *rowid = sqlite3_int64(recno) + 1;
            return SQLITE_OK;
        }
        // An update may not change the row id, since it is the record's position in the file.
        if (sqlite3_value_int64(argv[0]) != sqlite3_value_int64(argv[1]))
            throw EngineError("The row id of a record in " + src.name + " cannot be changed", EngineError::NotSupported);
        uint32_t recno = src.current(recnoOf(argv[0]));
        std::vector<Value> stored;
        s.readRecord(recno, stored);
        for (size_t i = 0; i < defs.size(); ++i) {
            sqlite3_value* v = argv[2 + i];
            if (sqlite3_value_nochange(v)) {
                values[i] = stored[i];
                continue;
            }
            Value plain = plainValue(v);
            // A value that SQLite passes back equal to the stored value's SQL form keeps the
            // stored value itself, so digits of numbers and memo blocks are not rewritten.
            values[i] = plain == sqlEquivalent(stored[i]) ? stored[i] : fieldValue(std::move(plain), defs[i]);
        }
        s.updateRecord(recno, values);
        return SQLITE_OK;
    });
}

// xCreate and xDestroy reuse connect and disconnect, so CREATE VIRTUAL TABLE and DROP TABLE on a
// virtual table never create or remove a file. No transaction methods are set.
sqlite3_module fileModule() {
    sqlite3_module m{};
    m.iVersion = 1;
    m.xCreate = xConnect;
    m.xConnect = xConnect;
    m.xBestIndex = xBestIndex;
    m.xDisconnect = xDisconnect;
    m.xDestroy = xDisconnect;
    m.xOpen = xOpen;
    m.xClose = xClose;
    m.xFilter = xFilter;
    m.xNext = xNext;
    m.xEof = xEof;
    m.xColumn = xColumn;
    m.xRowid = xRowid;
    m.xUpdate = xUpdate;
    return m;
}

// Built once; SQLite keeps the module pointer for as long as the connection lives.
const sqlite3_module FileModule = fileModule();

} // namespace

// Registers the module as trvfile with this object as its aux pointer, which `xConnect` reads, and
// with no destructor callback.
FileTables::FileTables(sqlite3* db, std::string directory) : db_(db), directory_(std::move(directory)) {
    int rc = sqlite3_create_module_v2(db_, "trvfile", &FileModule, this, nullptr);
    if (rc != SQLITE_OK) throw EngineError(std::string("Cannot set up local SQL: ") + sqlite3_errmsg(db_));
}

FileTables::~FileTables() = default;

// A name starting with '/' is checked as given. Other names are tried in the directory first
// exactly, then by a scan ignoring case. A name without a recognized extension tries .DB, .DBF and
// .TXT in that order. Returns an empty string when nothing is found.
std::string FileTables::resolve(const std::string& sqlName) const {
    std::error_code ec;
    auto find = [&](const std::string& file) -> std::string {
        if (!file.empty() && file.front() == '/') return fs::is_regular_file(file, ec) ? file : std::string();
        fs::path p = fs::path(directory_) / file;
        if (fs::is_regular_file(p, ec)) return p.string();
        // Table files keep whatever case their creator gave them.
        for (const auto& e : fs::directory_iterator(directory_, ec))
            if (iequals(e.path().filename().string(), file) && e.is_regular_file(ec)) return e.path().string();
        return {};
    };
    if (tableTypeFromName(sqlName) != TableType::Default) return find(sqlName);
    for (const char* ext : {".DB", ".DBF", ".TXT"})
        if (auto p = find(sqlName + ext); !p.empty()) return p;
    return {};
}

// Sources are keyed by canonical path, so two SQL names for one file share one source, with one
// set of key lists and one deletion map. Returns false when no file is found. `pending_` is set
// only around the CREATE VIRTUAL TABLE and reset whether or not it succeeds.
bool FileTables::attach(const std::string& sqlName) {
    std::string path = resolve(sqlName);
    if (path.empty()) return false;
    std::error_code ec;
    std::string key = fs::weakly_canonical(path, ec).string();
    if (ec) key = path;
    std::shared_ptr<FileSource> src = sources_[key].lock();
    if (!src) {
        src = std::make_shared<FileSource>();
        src->path = path;
        src->name = fs::path(path).filename().string();
        src->store = openTableStore(path, TableType::Default, OpenOptions{});
        src->fields = src->store->fields();
        src->count = src->store->recordCount(false);
        sources_[key] = src;
    }
    pending_ = src;
    std::string sql = "CREATE VIRTUAL TABLE main." + quoteName(sqlName) + " USING trvfile";
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    pending_.reset();
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw EngineError("Cannot attach " + src->name + ": " + msg);
    }
    return true;
}

// Clears each live source's deletion list so that row ids seen by the new statement are the
// records' current numbers.
void FileTables::statementStarting() {
    for (auto& [key, weak] : sources_)
        if (auto s = weak.lock()) s->deletedNow.clear();
}

// Forgets sources no table holds any more. It closes the store of each source without open
// cursors, so the next statement reopens the file, recounts it and checks its layout again.
void FileTables::statementEnded() {
    for (auto it = sources_.begin(); it != sources_.end();) {
        auto s = it->second.lock();
        if (!s) {
            it = sources_.erase(it);
            continue;
        }
        if (s->cursors == 0) {
            s->store.reset();
            s->deletedNow.clear();
        }
        ++it;
    }
}

} // namespace trv::sql
