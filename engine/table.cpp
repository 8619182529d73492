#include "table.h"

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <stdexcept>

#include "codepage.h"
#include "error.h"
#include "keyexpr.h"
#include "session.h"

namespace fs = std::filesystem;

namespace trv {

namespace {

std::vector<std::string> splitNames(const std::string& s) {
    std::vector<std::string> r;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(';', start);
        if (end == std::string::npos) end = s.size();
        std::string part = s.substr(start, end - start);
        auto b = part.find_first_not_of(' ');
        auto e = part.find_last_not_of(' ');
        if (b != std::string::npos) r.push_back(part.substr(b, e - b + 1));
        start = end + 1;
    }
    return r;
}

int fieldNumber(const std::vector<FieldDef>& defs, const std::string& name) {
    for (size_t i = 0; i < defs.size(); ++i)
        if (iequals(defs[i].name, name)) return int(i);
    return -1;
}

constexpr uint32_t ScanChunk = 65536;

} // namespace

Table::Table(Session& session) : session_(&session) {}
Table::Table() : Table(Session::instance()) {}

Table::~Table() {
    if (master_) master_->removeListener(this);
    close();
}

std::string Table::filePath() const {
    if (table_.empty()) throw EngineError("No table name given");
    std::string path = session_->tablePath(database_, table_);
    if (fs::path(table_).has_extension()) return path;
    // A bare name: the table type says which file is meant, else the first that exists.
    std::error_code ec;
    switch (type_) {
    case TableType::DBase:
    case TableType::FoxPro: return session_->tablePath(database_, table_ + ".DBF");
    case TableType::Paradox: return session_->tablePath(database_, table_ + ".DB");
    case TableType::ASCII: return session_->tablePath(database_, table_ + ".TXT");
    default:
        for (const char* ext : {".DB", ".DBF", ".TXT"}) {
            std::string p = session_->tablePath(database_, table_ + ext);
            if (fs::exists(p, ec)) return p;
        }
        return session_->tablePath(database_, table_ + ".DB");
    }
}

std::unique_ptr<TableStore> Table::openStore(bool exclusive, bool readOnly) const {
    if (auto s = session_->openSqlTable(database_, table_)) return s;
    std::string path = filePath();
    std::error_code ec;
    if (!fs::exists(path, ec)) throw EngineError("Table does not exist: " + path, EngineError::NotFound);
    return openTableStore(path, type_, OpenOptions{exclusive, readOnly});
}

void Table::openSource() {
    store_ = openStore(exclusive_, readOnly_);
    fieldDefs_ = store_->fields();
    indexDefs_ = store_->indexes();
}

void Table::closeSource() {
    store_.reset();
    rows_.clear();
    keys_.clear();
    rows_.shrink_to_fit();
    keys_.shrink_to_fit();
}

std::vector<FieldDef> Table::sourceFields() { return store_->fields(); }

bool Table::canModify() const { return active() && store_ && !readOnly_ && !store_->readOnly(); }

std::vector<std::string> Table::warnings() const { return store_ ? store_->warnings() : std::vector<std::string>{}; }

void Table::updateDefs() {
    if (store_) {
        fieldDefs_ = store_->fields();
        indexDefs_ = store_->indexes();
        return;
    }
    auto s = openStore(false, true);
    fieldDefs_ = s->fields();
    indexDefs_ = s->indexes();
}

std::vector<std::string> Table::indexNames() {
    updateDefs();
    std::vector<std::string> r;
    for (const auto& d : indexDefs_) r.push_back(d.name);
    return r;
}

// ---------------------------------------------------------------- the view

void Table::rebuildView() {
    count_ = store_->recordCount(true);
    rows_.clear();
    keys_.clear();
    keysReady_ = true;
    keyParts_.clear();
    keyExpr_.reset();
    forExpr_.reset();
    uniqueKeys_ = false;
    range_.clear();
    rangeByKey_ = false;
    lo_ = hi_ = 0;
    scanned_ = 0;
    const auto& defs = store_->fields();
    std::string orderName;

    if (!index_.empty()) {
        auto idx = store_->indexes();
        auto it = std::find_if(idx.begin(), idx.end(), [&](const IndexDef& d) { return iequals(d.name, index_); });
        if (it == idx.end()) throw EngineError("Index does not exist: " + index_, EngineError::NotFound);
        if (!it->usable)
            throw EngineError("Index " + it->name + " cannot be used: " + it->unusableReason, EngineError::NotSupported);
        auto compile = [&](const std::string& text) {
            try {
                return std::make_shared<const KeyExpr>(KeyExpr::compile(text, defs, CodePage::get(store_->codePage())));
            } catch (const EngineError& e) {
                throw EngineError("Index " + it->name + " cannot be used: " + e.what(), EngineError::NotSupported);
            }
        };
        if (it->isExpression || it->fields.empty()) {
            keyExpr_ = compile(it->expression);
            keyParts_.push_back(KeyPart{-1, false, it->descending});
        }
        for (const auto& name : keyExpr_ ? std::vector<std::string>{} : splitNames(it->fields)) {
            int f = fieldNumber(defs, name);
            if (f < 0) throw EngineError("Index " + it->name + " names an unknown field: " + name, EngineError::NotFound);
            keyParts_.push_back(KeyPart{f, it->caseInsensitive, it->descending});
        }
        if (!it->forExpression.empty()) forExpr_ = compile(it->forExpression);
        uniqueKeys_ = it->unique;
        rangeCaseInsensitive_ = it->caseInsensitive;
        orderName = it->name;
    }

    readMasterRange();
    // A range on the order's leading fields is a run of the order.
    rangeByKey_ = !range_.empty() && range_.size() <= keyParts_.size() &&
                  std::all_of(keyParts_.begin(), keyParts_.begin() + long(range_.size()),
                              [](const KeyPart& p) { return p.field >= 0; });

    bool hideDeleted = store_->hasSoftDelete() && !showDeleted_;
    if (keyParts_.empty() && range_.empty() && !activeFilter() && !forExpr_) {
        mode_ = hideDeleted ? Mode::SkipDeleted : Mode::Identity;
        return;
    }
    mode_ = Mode::Mapped;
    std::vector<uint8_t> flags;

    // An index file known to match the data gives the order without a key
    // evaluated; the keys follow when an edit or a master range needs them.
    std::vector<uint32_t> order;
    if (!keyParts_.empty() && !uniqueKeys_ && store_->indexOrder(orderName, order)) {
        // which records may show, found in record order (the file's FOR
        // condition holds for every record it lists)
        const bool check = activeFilter() || (!range_.empty() && !rangeByKey_);
        std::vector<uint8_t> shown;
        if (hideDeleted || check) {
            shown.assign(count_, 1);
            for (uint32_t first = 0; first < count_; first += ScanChunk) {
                uint32_t n = std::min(ScanChunk, count_ - first);
                if (hideDeleted) store_->readDeletedFlags(first, n, flags);
                for (uint32_t i = 0; i < n; ++i)
                    shown[first + i] = (!hideDeleted || !flags[i]) && (!check || inView(first + i, nullptr, !rangeByKey_, false));
            }
        }
        rows_.reserve(order.size());
        for (uint32_t r : order)
            if (r < count_ && (shown.empty() || shown[r])) rows_.push_back(r);
        keysReady_ = false;
        findRangeWindow();
        return;
    }

    for (uint32_t first = 0; first < count_; first += ScanChunk) {
        uint32_t n = std::min(ScanChunk, count_ - first);
        if (hideDeleted) store_->readDeletedFlags(first, n, flags);
        for (uint32_t i = 0; i < n; ++i)
            if ((!hideDeleted || !flags[i]) && inView(first + i, nullptr, !rangeByKey_)) rows_.push_back(first + i);
    }
    if (keyParts_.empty()) {
        hi_ = rows_.size();
        return;
    }
    std::vector<std::vector<Value>> keys;
    keys.reserve(rows_.size());
    for (uint32_t r : rows_) keys.push_back(keyOf(r, nullptr));
    std::vector<uint32_t> perm(rows_.size());
    std::iota(perm.begin(), perm.end(), 0u);
    std::sort(perm.begin(), perm.end(), [&](uint32_t a, uint32_t b) {
        return compareKeys(keys[a], rows_[a], keys[b], rows_[b]) < 0;
    });
    std::vector<uint32_t> sortedRows;
    sortedRows.reserve(rows_.size());
    keys_.clear();
    keys_.reserve(rows_.size());
    for (size_t i = 0; i < perm.size(); ++i) {
        // equal keys sit together, the lowest record first: that one stands for the key
        if (uniqueKeys_ && !keys_.empty() && sameKey(keys_.back(), keys[perm[i]])) continue;
        sortedRows.push_back(rows_[perm[i]]);
        keys_.push_back(std::move(keys[perm[i]]));
    }
    rows_ = std::move(sortedRows);
    findRangeWindow();
}

void Table::readMasterRange() {
    range_.clear();
    if (!master_ || !master_->active() || masterFields_.empty()) return;
    const auto& defs = store_->fields();
    auto names = splitNames(masterFields_);
    for (size_t i = 0; i < names.size(); ++i) {
        Value v = master_->fieldByName(names[i]).value();
        int f = i < keyParts_.size() && keyParts_[i].field >= 0 ? keyParts_[i].field : fieldNumber(defs, names[i]);
        if (f < 0) throw EngineError("Detail table has no field " + names[i], EngineError::NotFound);
        range_.emplace_back(f, std::move(v));
    }
}

// The rows on show: the whole order, or the run of it whose leading key
// fields equal the master's values.
void Table::findRangeWindow() {
    lo_ = 0;
    hi_ = rows_.size();
    if (!rangeByKey_ || range_.empty()) return;
    ensureKeys();
    auto against = [&](const std::vector<Value>& key) {
        for (size_t i = 0; i < range_.size(); ++i) {
            int c = Value::compare(key[i], range_[i].second, keyParts_[i].caseInsensitive);
            if (keyParts_[i].descending) c = -c;
            if (c) return c;
        }
        return 0;
    };
    lo_ = size_t(std::partition_point(keys_.begin(), keys_.end(), [&](const auto& k) { return against(k) < 0; }) -
                 keys_.begin());
    hi_ = size_t(std::partition_point(keys_.begin() + long(lo_), keys_.end(), [&](const auto& k) { return against(k) <= 0; }) -
                 keys_.begin());
}

// Keys of an order taken from an index file, evaluated in record order (one
// pass through the file) and placed by row.
void Table::ensureKeys() {
    if (keysReady_) return;
    std::vector<uint32_t> byRecord(rows_.size());
    std::iota(byRecord.begin(), byRecord.end(), 0u);
    std::sort(byRecord.begin(), byRecord.end(), [&](uint32_t a, uint32_t b) { return rows_[a] < rows_[b]; });
    keys_.assign(rows_.size(), {});
    for (uint32_t i : byRecord) keys_[i] = keyOf(rows_[i], nullptr);
    keysReady_ = true;
    // The file orders text by its code page's bytes; where our comparison of
    // the values differs (a few CP1252 punctuation marks), ours decides, so
    // that binary searches over the keys hold.
    bool sorted = true;
    for (size_t i = 1; sorted && i < rows_.size(); ++i) sorted = compareKeys(keys_[i - 1], rows_[i - 1], keys_[i], rows_[i]) < 0;
    if (sorted) return;
    std::vector<uint32_t> perm(rows_.size());
    std::iota(perm.begin(), perm.end(), 0u);
    std::sort(perm.begin(), perm.end(), [&](uint32_t a, uint32_t b) {
        return compareKeys(keys_[a], rows_[a], keys_[b], rows_[b]) < 0;
    });
    std::vector<uint32_t> rows(rows_.size());
    std::vector<std::vector<Value>> keys(rows_.size());
    for (size_t i = 0; i < perm.size(); ++i) {
        rows[i] = rows_[perm[i]];
        keys[i] = std::move(keys_[perm[i]]);
    }
    rows_ = std::move(rows);
    keys_ = std::move(keys);
}

bool Table::inView(uint32_t recno, const std::vector<Value>* values, bool checkRange, bool checkFor) {
    auto get = [&](int f) { return values ? (*values)[f] : store_->readValue(recno, f); };
    if (checkRange)
        for (const auto& [f, v] : range_)
            if (Value::compare(get(f), v, rangeCaseInsensitive_) != 0) return false;
    if (forExpr_ && checkFor) {
        KeyRecord rec{get, recno, [&] { return store_->hasSoftDelete() && store_->isDeleted(recno); }};
        if (!forExpr_->test(rec)) return false;
    }
    if (const FilterExpr* fx = activeFilter()) return fx->matches(get);
    return true;
}

bool Table::sameKey(const std::vector<Value>& a, const std::vector<Value>& b) const {
    for (size_t i = 0; i < keyParts_.size(); ++i)
        if (Value::compare(a[i], b[i], keyParts_[i].caseInsensitive) != 0) return false;
    return true;
}

std::vector<Value> Table::keyOf(uint32_t recno, const std::vector<Value>* values) {
    std::vector<Value> k;
    k.reserve(keyParts_.size());
    for (const auto& p : keyParts_) {
        if (p.field >= 0) {
            k.push_back(values ? (*values)[p.field] : store_->readValue(recno, p.field));
            continue;
        }
        KeyRecord rec{[&](int f) { return values ? (*values)[f] : store_->readValue(recno, f); }, recno,
                      [&] { return store_->hasSoftDelete() && store_->isDeleted(recno); }};
        std::string sk = keyExpr_->sortKey(rec);
        k.push_back(Value::bytes(Bytes(sk.begin(), sk.end())));
    }
    return k;
}

int Table::compareKeys(const std::vector<Value>& a, uint32_t ra, const std::vector<Value>& b, uint32_t rb) const {
    for (size_t i = 0; i < keyParts_.size(); ++i) {
        int c = Value::compare(a[i], b[i], keyParts_[i].caseInsensitive);
        if (keyParts_[i].descending) c = -c;
        if (c) return c;
    }
    return ra < rb ? -1 : (ra > rb ? 1 : 0);
}

void Table::extend(int64_t row) {
    std::vector<uint8_t> flags;
    while (int64_t(rows_.size()) <= row && scanned_ < count_) {
        // Small steps first, so the first screen of a huge table costs what a
        // small table costs; then doubling up to the full chunk.
        uint32_t n = std::min({ScanChunk, std::max<uint32_t>(1024, scanned_), count_ - scanned_});
        store_->readDeletedFlags(scanned_, n, flags);
        for (uint32_t i = 0; i < n; ++i)
            if (!flags[i]) rows_.push_back(scanned_ + i);
        scanned_ += n;
    }
}

bool Table::viewHasRow(int64_t row) {
    if (row < 0) return false;
    switch (mode_) {
    case Mode::Identity: return row < int64_t(count_);
    case Mode::SkipDeleted: extend(row); return row < int64_t(rows_.size());
    case Mode::Mapped: return row < mappedCount();
    }
    return false;
}

int64_t Table::viewRowCount() {
    switch (mode_) {
    case Mode::Identity: return count_;
    case Mode::SkipDeleted: extend(INT64_MAX); return int64_t(rows_.size());
    case Mode::Mapped: return mappedCount();
    }
    return 0;
}

int64_t Table::viewRowId(int64_t row) {
    switch (mode_) {
    case Mode::Identity: return row;
    case Mode::SkipDeleted: return int64_t(rows_.at(size_t(row)));
    case Mode::Mapped:
        if (row < 0 || row >= mappedCount()) throw std::out_of_range("row outside the view");
        return int64_t(rows_[lo_ + size_t(row)]);
    }
    return -1;
}

void Table::viewRead(int64_t row, std::vector<Value>& out) { store_->readRecord(uint32_t(viewRowId(row)), out); }

int64_t Table::viewFindId(int64_t id) {
    if (id < 0) return -1;
    switch (mode_) {
    case Mode::Identity: return id < int64_t(count_) ? id : -1;
    case Mode::SkipDeleted: {
        while (scanned_ <= id && scanned_ < count_) extend(int64_t(rows_.size()));
        auto it = std::lower_bound(rows_.begin(), rows_.end(), uint32_t(id));
        return it != rows_.end() && *it == id ? it - rows_.begin() : -1;
    }
    case Mode::Mapped: {
        auto b = rows_.begin() + long(lo_), e = rows_.begin() + long(hi_);
        auto it = std::find(b, e, uint32_t(id));
        return it == e ? -1 : it - b;
    }
    }
    return -1;
}

void Table::removeBase(size_t at) {
    rows_.erase(rows_.begin() + long(at));
    if (!keys_.empty()) keys_.erase(keys_.begin() + long(at));
    if (mode_ != Mode::Mapped) return;
    if (at < lo_) --lo_;
    if (at < hi_) --hi_;
}

void Table::removeRow(int64_t row) { removeBase(mode_ == Mode::Mapped ? lo_ + size_t(row) : size_t(row)); }

int64_t Table::placeInView(uint32_t recno, const std::vector<Value>& values) {
    if (!inView(recno, &values, !rangeByKey_)) return -1;
    if (keyParts_.empty()) {
        auto it = std::lower_bound(rows_.begin(), rows_.end(), recno);
        int64_t at = rows_.insert(it, recno) - rows_.begin();
        hi_ = rows_.size();
        return at;
    }
    ensureKeys();
    auto key = keyOf(recno, &values);
    size_t lo = 0, hi = rows_.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (compareKeys(keys_[mid], rows_[mid], key, recno) < 0) lo = mid + 1;
        else hi = mid;
    }
    if (uniqueKeys_) {
        if (lo > 0 && sameKey(keys_[lo - 1], key)) return -1;  // an earlier record holds the key
        if (lo < rows_.size() && sameKey(keys_[lo], key)) removeBase(lo);
    }
    rows_.insert(rows_.begin() + long(lo), recno);
    keys_.insert(keys_.begin() + long(lo), std::move(key));
    if (rangeByKey_) {
        findRangeWindow();
    } else {
        hi_ = rows_.size();
    }
    return lo >= lo_ && lo < hi_ ? int64_t(lo - lo_) : -1;
}

int64_t Table::viewUpdate(int64_t row, const std::vector<Value>& values) {
    uint32_t recno = uint32_t(viewRowId(row));
    store_->updateRecord(recno, values);
    if (mode_ != Mode::Mapped) return row;
    ensureKeys();  // may settle the order, so the row is found again
    auto b = rows_.begin() + long(lo_), e = rows_.begin() + long(hi_);
    auto it = std::find(b, e, recno);
    if (it != e) removeBase(size_t(it - rows_.begin()));
    return placeInView(recno, values);
}

int64_t Table::viewAppend(const std::vector<Value>& values) {
    uint32_t recno = store_->appendRecord(values);
    count_ = std::max(count_, recno + 1);
    switch (mode_) {
    case Mode::Identity: return recno;
    case Mode::SkipDeleted: return viewFindId(recno);
    case Mode::Mapped: return placeInView(recno, values);
    }
    return -1;
}

void Table::viewDelete(int64_t row) {
    uint32_t recno = uint32_t(viewRowId(row));
    if (store_->deleteRecord(recno)) {
        rebuildView();
        return;
    }
    if (mode_ == Mode::Identity) return;  // deleted records are on show
    if (store_->hasSoftDelete() && showDeleted_) return;
    removeRow(row);
}

// ---------------------------------------------------------------- order, range, deleted

void Table::setIndexName(const std::string& name) {
    if (iequals(name, index_) && name.size() == index_.size()) return;
    if (!active()) {
        index_ = name;
        return;
    }
    checkBrowseMode();
    std::string old = index_;
    Bookmark b = bookmark();
    index_ = name;
    try {
        rebuildView();
    } catch (...) {
        index_ = old;
        rebuildView();
        throw;
    }
    int64_t r = b.valid() ? viewFindId(b.id) : -1;
    reposition(r >= 0 ? r : 0);
    notify(DataEvent::DataChanged);
}

void Table::setMasterSource(DataSet* master) {
    if (master == this) throw EngineError("A table cannot be its own master");
    if (master_) master_->removeListener(this);
    master_ = master;
    if (master_) master_->addListener(this);
    if (active()) refresh();
}

void Table::setMasterFields(const std::string& fields) {
    masterFields_ = fields;
    if (active()) refresh();
}

void Table::dataSetEvent(DataSet& ds, DataEvent e) {
    if (&ds != master_) return;
    if (e == DataEvent::Destroyed) {
        master_ = nullptr;
        return;
    }
    if (!active() || masterFields_.empty()) return;
    if (e != DataEvent::Scrolled && e != DataEvent::DataChanged && e != DataEvent::Opened && e != DataEvent::Closed)
        return;
    // Unchanged master key values (a scroll that did not move) leave the detail alone.
    if (master_->active() && !range_.empty()) {
        auto names = splitNames(masterFields_);
        bool same = names.size() == range_.size();
        for (size_t i = 0; same && i < names.size(); ++i) {
            Field* f = master_->findField(names[i]);
            same = f && f->value() == range_[i].second;
        }
        if (same) return;
    }
    checkBrowseMode();
    // A range on the order's keys moves over the order already built, while
    // no other process has added records.
    if (mode_ == Mode::Mapped && rangeByKey_ && master_->active() && store_->recordCount(true) == count_) {
        readMasterRange();
        findRangeWindow();
    } else {
        rebuildView();
    }
    reposition(0);
    notify(DataEvent::DataChanged);
}

int Table::setShowDeleted(bool show) {
    lastError_.clear();
    if (store_ && !store_->hasSoftDelete()) {
        lastError_ = "This table type keeps no deleted records";
        return int(EngineError::NotSupported);
    }
    if (show == showDeleted_) return 0;
    showDeleted_ = show;
    if (active()) {
        try {
            refresh();
        } catch (const EngineError& e) {
            lastError_ = e.what();
            return int(e.code());
        }
    }
    return 0;
}

bool Table::currentDeleted() {
    Bookmark b = bookmark();
    return b.valid() && store_->hasSoftDelete() && store_->isDeleted(uint32_t(b.id));
}

void Table::undeleteCurrent() {
    Bookmark b = bookmark();
    if (!b.valid()) return;
    if (!canModify()) throw EngineError("Cannot modify a read-only dataset", EngineError::ReadOnly);
    store_->undeleteRecord(uint32_t(b.id));
    notify(DataEvent::DataChanged);
}

// ---------------------------------------------------------------- table operations

template <class F> void Table::withStoreClosed(F&& f, bool needExclusive) {
    if (active()) {
        if (needExclusive && !exclusive_)
            throw EngineError("Table " + table_ + " must be opened exclusively for this operation", EngineError::Locked);
        checkBrowseMode();
        f(*store_);
        rebuildView();
        reposition(0);
        notify(DataEvent::DataChanged);
        return;
    }
    auto s = openStore(needExclusive, false);
    f(*s);
}

void Table::createTable() {
    if (active()) throw EngineError("Cannot create a table while it is open");
    std::string path = filePath();
    std::error_code ec;
    if (fs::exists(path, ec)) throw EngineError("Table already exists: " + path, EngineError::General);
    createTableStore(path, type_, fieldDefs_, indexDefs_, createOptions_);
}

void Table::emptyTable() {
    withStoreClosed([&](TableStore& s) { s.zap(session_->progress()); }, true);
}

void Table::pack() {
    withStoreClosed([&](TableStore& s) { s.pack(session_->progress()); }, true);
}

void Table::regenerateIndexes() {
    withStoreClosed([&](TableStore& s) { s.regenerateIndexes(session_->progress()); }, true);
}

void Table::addIndex(const IndexDef& def) {
    withStoreClosed([&](TableStore& s) { s.addIndex(def, session_->progress()); }, false);
    updateDefs();
}

void Table::deleteIndex(const std::string& name) {
    withStoreClosed([&](TableStore& s) { s.deleteIndex(name); }, false);
    updateDefs();
}

void Table::deleteTable() {
    if (active()) throw EngineError("Cannot delete table " + table_ + " while it is open");
    std::string path = filePath();
    {
        // Fails while anyone else has it open.
        auto s = openStore(true, false);
    }
    deleteTableFiles(path, type_);
}

} // namespace trv
