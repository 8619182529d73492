// The dBase/FoxPro TableStore: an open .DBF with its memo file.
//
// Safety rules this file keeps:
// - An append writes memo blocks first, then the record and the end marker,
//   and the header record count last. A process killed at any moment leaves
//   a table whose header count covers only complete records; bytes beyond it
//   are ignored and overwritten by the next append.
// - Writers hold an exclusive lock on the data lock byte and re-read the
//   header under it, so appends from other processes are never overwritten;
//   readers share that lock while they read a block.
// - Pack writes a complete new file set beside the old one and renames it
//   into place; an abort leaves the original untouched.
// - The production index follows a record after it is written: its keys are
//   changed in the file's pages while the file's stamp says it matched the
//   data before the write, else the file is rewritten whole, from the data,
//   into a new file renamed over the old one (production.h). Unique keys are
//   checked before anything is written.
// - A damaged table is never written to.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "dbf.h"
#include "engine/codepage.h"
#include "engine/error.h"
#include "engine/filelock.h"
#include "fileio.h"
#include "header.h"
#include "index_file.h"
#include "memo.h"
#include "production.h"
#include "record.h"
#include "restructure.h"

namespace trv::dbf {

namespace {

// Size of the record cache window: with 500-byte records it holds 131 records, and a record longer
// than 64 KiB still gets a window of one.
constexpr size_t kReadAheadBytes = 64 * 1024;
// Size of one batch when many records are scanned, as reading deleted flags and packing do.
constexpr size_t kBlockReadBytes = 1024 * 1024;
// Once this many distinct warnings are held, any further ones are dropped.
constexpr size_t kMaxWarnings = 200;


// Folds only A to Z. Used for extensions and for the duplicate-name check in create.
std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return s;
}

void today(int& y, int& m, int& d) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    y = tm.tm_year + 1900;
    m = tm.tm_mon + 1;
    d = tm.tm_mday;
}

void todayBytes(uint8_t* p) {
    int y, m, d;
    today(y, m, d);
    p[0] = uint8_t(std::clamp(y - 1900, 0, 255));
    p[1] = uint8_t(m);
    p[2] = uint8_t(d);
}

// Memo extension for a table file: .DBT/.FPT, and the FoxPro system tables'
// own pairs (.DBC/.DCT, .SCX/.SCT, ...).
std::string memoExtension(const std::string& tablePath, MemoFormat format) {
    // A .dbc table pairs with .dct. Any other three-letter extension except dbf that ends in x has
    // that x swapped for t, so .scx gives .sct. Every other extension goes by the memo format.
    std::string ext = lowerAscii(extensionOf(tablePath));
    if (ext == "dbc") return "dct";
    if (ext.size() == 3 && ext != "dbf" && ext[2] == 'x') return ext.substr(0, 2) + "t";
    return format == MemoFormat::Fpt ? "fpt" : "dbt";
}

// Types whose values live in a memo file. If any field has one of these, choosePlan picks the
// with-memo version byte.
bool isMemoType(FieldType t) {
    switch (t) {
    case FieldType::Memo: case FieldType::FmtMemo: case FieldType::Blob: case FieldType::Graphic:
    case FieldType::ParadoxOle: case FieldType::DBaseOle: case FieldType::TypedBinary:
        return true;
    default:
        return false;
    }
}

// A TableStore over one .DBF file and its memo file. Reads go through a window of cached raw
// records under a shared lock on the data lock byte. Writes take that byte exclusively, re-read
// the record count from the file and keep the production index in step. exclusive_ comes from the
// open options: such a handle holds the open lock exclusively, so no other opener can hold it, and
// it skips the data lock.
class DbfStore final : public TableStore {
public:
    DbfStore(const std::string& path, const OpenOptions& options);

    TableType type() const override { return header_.foxPro ? TableType::FoxPro : TableType::DBase; }
    const std::string& path() const override { return path_; }
    const std::vector<FieldDef>& fields() const override { return defs_; }
    // Any recorded reason to refuse writes makes the store read-only, whether it came from the
    // open options, file permissions, damage or the field types.
    bool readOnly() const override { return !writeBlock_.empty(); }
    std::string codePage() const override { return cp_ ? cp_->name() : std::string(); }
    // The index notes are gathered afresh on each call, as indexes() does, and added after the
    // store's own warnings.
    std::vector<std::string> warnings() const override {
        std::vector<std::string> w = warnings_, notes;
        tableIndexes(path_, header_.foxPro, defs_, cp_, notes);
        w.insert(w.end(), notes.begin(), notes.end());
        return w;
    }
    // Read afresh each time, so tags another program adds are seen.
    std::vector<IndexDef> indexes() const override {
        std::vector<std::string> notes;
        return tableIndexes(path_, header_.foxPro, defs_, cp_, notes);
    }

    uint32_t recordCount(bool refresh) override;
    bool hasSoftDelete() const override { return true; }
    // Reads through the cache, so a flag written by another process shows only after the window is
    // refilled.
    bool isDeleted(uint32_t recno) override { return recordPtr(recno)[0] == '*'; }
    void readDeletedFlags(uint32_t first, uint32_t n, std::vector<uint8_t>& out) override;
    Value readValue(uint32_t recno, int field) override;
    void readRecord(uint32_t recno, std::vector<Value>& out) override;

    uint32_t appendRecord(const std::vector<Value>& values) override;
    void appendRecords(std::span<const std::vector<Value>> rows, size_t& appended) override;
    void updateRecord(uint32_t recno, const std::vector<Value>& values) override;
    bool deleteRecord(uint32_t recno) override;
    void undeleteRecord(uint32_t recno) override;
    void zap(const ProgressFn& progress) override;
    void pack(const ProgressFn& progress) override;
    void regenerateIndexes(const ProgressFn& progress) override;
    void addIndex(const IndexDef& def, const ProgressFn& progress) override;
    void deleteIndex(const std::string& name) override;
    bool indexOrder(const std::string& name, std::vector<uint32_t>& recnos) override;
    void restructure(const RestructureSpec& wanted, const ProgressFn& progress) override;

    uint32_t rawRecordSize() const override { return header_.recordLength; }
    void readRawRecords(uint32_t first, uint32_t n, std::vector<uint8_t>& out) override;
    Value valueFromRaw(const uint8_t* record, int field) override;
    bool rawDeleted(const uint8_t* record) const override { return record[0] == '*'; }
    int numberFromRaw(const uint8_t* record, int field, double& out) override;

private:
    // Shared data lock for the length of a read, unless this handle already
    // writes (a nested read must not downgrade the writer's lock).
    class ReadGuard {
    public:
        // Skipped when the table is open exclusively, since no other process can then write. Also
        // skipped inside a WriteGuard, whose exclusive lock already keeps other writers out.
        explicit ReadGuard(DbfStore& s) : s_(s) {
            if (!s_.exclusive_ && s_.writeDepth_ == 0) {
                lockRange(s_.file_.fd(), kDataLockOffset, 1, LockMode::Shared);
                locked_ = true;
            }
        }
        ~ReadGuard() {
            if (locked_) unlockRange(s_.file_.fd(), kDataLockOffset, 1);
        }

    private:
        DbfStore& s_;
        bool locked_ = false;
    };
    // Nests: only the outermost guard takes and releases the exclusive data lock, and writeDepth_
    // counts the depth. appendRecords holds one guard while it calls appendRecord, which takes a
    // second; the lock is released when the depth returns to 0.
    class WriteGuard {
    public:
        explicit WriteGuard(DbfStore& s) : s_(s) {
            if (!s_.exclusive_ && s_.writeDepth_ == 0)
                lockRange(s_.file_.fd(), kDataLockOffset, 1, LockMode::Exclusive);
            ++s_.writeDepth_;
        }
        ~WriteGuard() {
            if (--s_.writeDepth_ == 0 && !s_.exclusive_) unlockRange(s_.file_.fd(), kDataLockOffset, 1);
        }

    private:
        DbfStore& s_;
    };

    void readHeader();
    void loadFields();
    void chooseCodePage();
    void openMemo();
    uint32_t wholeRecords(uint64_t fileSize) const;
    uint32_t readCountFromFile();
    const uint8_t* recordPtr(uint32_t recno);
    void checkRecno(uint32_t recno, uint32_t count) const;
    void invalidateCache() { cacheCount_ = 0; }
    void warn(const std::string& what);
    DecodeContext decodeContext(int64_t recno);
    void requireWritable(const char* action) const;
    void requireExclusive(const char* action) const;
    void checkValueCount(const std::vector<Value>& values) const;
    void writeMemos(std::vector<PendingMemo>& memos, uint8_t* record);
    void stampDate();
    void setDeletedFlag(uint32_t recno, char flag);
    // The production index when the header says the table has one and it
    // has tags, its tags read; null otherwise. Call under the write lock.
    std::unique_ptr<ProductionIndex> maintainedIndex();
    std::unique_ptr<ProductionIndex> productionIndex();
    void replaceIndex(const ProductionIndex& index, bool sync, uint32_t count);
    // Brings the index up to date after record `recno` was written: in place
    // when a plan was made, else (or when that fails) rebuilt from the data.
    void finishIndex(ProductionIndex& index, bool inPlace, const std::vector<KeyChange>& plan, uint32_t count);
    void setProductionFlag(bool on);

    std::string path_;
    std::string name_;  // file name for messages
    File file_;
    std::unique_ptr<MemoFile> memo_;
    Header header_;
    std::vector<FieldDef> defs_;
    std::vector<size_t> fieldIndex_;  // public field -> Header::fields index
    std::shared_ptr<const CodePage> cp_;
    std::vector<std::string> warnings_;
    std::string writeBlock_;  // why writes are refused; empty when writable
    // The error code that goes with writeBlock_: ReadOnly, or Damaged when the file is shorter
    // than its header says or the memo file is missing.
    EngineError::Code writeBlockCode_ = EngineError::ReadOnly;
    bool exclusive_ = false;
    // Records this handle knows of. It is refreshed from the file under each write lock and by
    // recordCount(true).
    uint32_t count_ = 0;
    int writeDepth_ = 0;

    // Raw records from cacheFirst_ to cacheFirst_ + cacheCount_ - 1, as last read; a count of 0
    // means the window is empty.
    std::vector<uint8_t> cache_;
    uint32_t cacheFirst_ = 0;
    uint32_t cacheCount_ = 0;
};

DbfStore::DbfStore(const std::string& path, const OpenOptions& options)
    : path_(path), name_(baseName(path)), exclusive_(options.exclusive) {
    // Settles any journal left by an interrupted pack or restructure before anything is read, so
    // the files opened form one complete set.
    finishInterruptedPack(path);
    bool opened = false;
    // A read-write open is tried unless the caller wants read-only without exclusivity; an
    // exclusive open always tries read-write first.
    if (!options.readOnly || options.exclusive) {
        opened = file_.open(path, File::Mode::ReadWrite);
        int err = opened ? 0 : errno;
        if (err == ENOENT) throw EngineError("Table does not exist: " + path, EngineError::NotFound);
        // An exclusive open of a write-protected file fails here with ReadOnly. For every other
        // case, any failure except a missing file falls back to a read-only open.
        if (options.exclusive && (err == EACCES || err == EROFS || err == EPERM))
            throw EngineError(name_ + " is write-protected, so it cannot be opened exclusively", EngineError::ReadOnly);
    }
    if (!opened) {
        int err = 0;
        if (!file_.open(path, File::Mode::ReadOnly)) {
            err = errno;
            if (err == ENOENT) throw EngineError("Table does not exist: " + path, EngineError::NotFound);
            throw EngineError("Cannot open " + path + ": " + std::strerror(err));
        }
    }
    // The open lock byte is tried, never waited for. An exclusive open fails while anyone has the
    // table open; a shared one fails only while someone has it open exclusively.
    if (options.exclusive) {
        if (!tryLockRange(file_.fd(), kOpenLockOffset, 1, LockMode::Exclusive))
            throw EngineError("Table is busy: " + name_ + " is open elsewhere", EngineError::Locked);
    } else if (!tryLockRange(file_.fd(), kOpenLockOffset, 1, LockMode::Shared)) {
        throw EngineError("Table is busy: " + name_ + " is open exclusively elsewhere", EngineError::Locked);
    }

    // Reasons to refuse writes are recorded, not thrown, so the table still opens for reading;
    // readOnly() and requireWritable report them later.
    if (options.readOnly) writeBlock_ = name_ + " is open read-only";
    else if (!file_.writable()) writeBlock_ = name_ + " is write-protected";

    {
        // A writer in another process may be between its record and its header
        // count: read both under the shared data lock so the pair is consistent.
        ReadGuard g(*this);
        readHeader();
    }
    // The code page must be chosen before the fields are loaded, because their names are converted
    // with it. The memo file is opened only once the header says memo fields exist.
    chooseCodePage();
    loadFields();
    if (header_.hasMemoFields) openMemo();
    // A header whose field types cannot be written blocks writes, unless an earlier reason was
    // already recorded; dBase II gets its own message.
    if (!header_.writable && writeBlock_.empty()) {
        writeBlock_ = header_.layout == Layout::DBase2 ? "dBase II tables are read-only here"
                                                       : name_ + " has fields of a type that cannot be written";
        writeBlockCode_ = EngineError::ReadOnly;
    }
}

void DbfStore::loadFields() {
    // Names are converted from the raw header bytes on every load, so after a restructure the new
    // fields are named through the current code page.
    for (FieldInfo& f : header_.fields) f.name = cp_->toUtf8(f.rawName);
    defs_ = publicFields(header_, fieldIndex_);
}

void DbfStore::restructure(const RestructureSpec& wanted, const ProgressFn& progress) {
    // Exclusivity is checked first, because a restructure replaces files that other openers would
    // be holding.
    requireExclusive("restructure");
    requireWritable("restructure the table");
    WriteGuard g(*this);
    // The record count comes from the file under the write lock, not from count_.
    RestructureInput in{path_, header_, fieldIndex_, defs_, cp_, file_, memo_.get(), readCountFromFile(),
                        [this](const std::string& w) { warn(w); }};
    RestructureResult r = restructureTable(in, wanted, progress);
    // The store switches to the renamed new files. The header and the field map are then read from
    // the new file, and the cached window is dropped because record length and offsets may have
    // changed.
    file_ = std::move(r.file);
    memo_ = std::move(r.memo);
    readHeader();
    loadFields();
    invalidateCache();
}

void DbfStore::warn(const std::string& what) {
    // A message gets the table name in front unless it already starts with it. The cap is checked
    // first, then exact duplicates are dropped.
    std::string msg = what.rfind(name_, 0) == 0 ? what : name_ + ": " + what;
    if (warnings_.size() >= kMaxWarnings) return;
    if (std::find(warnings_.begin(), warnings_.end(), msg) != warnings_.end()) return;
    warnings_.push_back(msg);
}

void DbfStore::readHeader() {
    // The header is read in two steps: first up to 32 bytes, then as much as those bytes say the
    // header holds.
    const uint64_t size = file_.size();
    std::vector<uint8_t> b(size_t(std::min<uint64_t>(size, 32)));
    b.resize(file_.readAt(0, b.data(), b.size()));
    size_t want = b.size();
    // A first byte of 0x02 marks dBase II, whose header has a fixed size of 8 + 32 * 16 + 1 = 521
    // bytes. Other formats store their header length in bytes 8 and 9, taken as at least 32. Both
    // are clamped to the file size.
    if (!b.empty() && b[0] == 0x02) want = 8 + 32 * 16 + 1;
    else if (b.size() >= 12) want = std::max<size_t>(le16(&b[8]), 32);
    want = size_t(std::min<uint64_t>(want, size));
    if (want > b.size()) {
        b.resize(want);
        b.resize(file_.readAt(0, b.data(), want));
    }
    std::vector<std::string> notes;
    header_ = parseHeader(b, size, name_, notes);
    for (auto& n : notes) warn(n);

    count_ = header_.recordCount;
    const uint32_t whole = wholeRecords(size);
    // A header count beyond the whole records in the file is cut down to them. The table is then
    // marked damaged, so no write can reach it.
    if (whole < count_) {
        warn(name_ + " holds " + std::to_string(whole) + " whole records but its header says " +
             std::to_string(count_) + "; the rest was skipped");
        count_ = whole;
        writeBlock_ = name_ + " is damaged (it is shorter than its header says)";
        writeBlockCode_ = EngineError::Damaged;
    }
    // The cache window holds as many whole records as fit in 64 KiB, and at least one.
    size_t per = std::max<size_t>(1, kReadAheadBytes / header_.recordLength);
    cache_.resize(per * header_.recordLength);
}

uint32_t DbfStore::wholeRecords(uint64_t fileSize) const {
    // Counts only complete records after the header. A 97-byte header, 20-byte records and a
    // 1098-byte file give (1098 - 97) / 20 = 50; a trailing partial record or the end marker is
    // not counted. Very large files are held to the 32-bit range.
    if (fileSize <= header_.headerLength) return 0;
    uint64_t n = (fileSize - header_.headerLength) / header_.recordLength;
    return uint32_t(std::min<uint64_t>(n, 0xFFFFFFFFull));
}

void DbfStore::chooseCodePage() {
    std::string name;
    bool unknownDriver = false;
    // A dBase 7 driver name is tried first, then the language driver byte. A byte of 0 with no
    // name falls through to CP1252 below, without a warning.
    if (header_.layout == Layout::DBase7 && !header_.languageDriverName.empty())
        name = codePageOfDriverName(header_.languageDriverName);
    if (name.empty() && header_.languageDriver != 0) {
        name = codePageOfLanguageDriver(header_.languageDriver);
        unknownDriver = name.empty();
    }
    if (unknownDriver) {
        // Guess between UTF-8 (what modern writers put there) and the default,
        // from the field names and the first records.
        std::string sample;
        for (const auto& f : header_.fields) sample += f.rawName;
        // The sample is the raw field names plus up to 64 KiB of records from the start, or less
        // when the table holds fewer bytes of records.
        std::vector<char> buf(size_t(std::min<uint64_t>(kReadAheadBytes, uint64_t(count_) * header_.recordLength)));
        buf.resize(file_.readAt(header_.headerLength, buf.data(), buf.size()));
        sample.append(buf.begin(), buf.end());
        bool nonAscii = std::any_of(sample.begin(), sample.end(), [](char c) { return (unsigned char)c >= 0x80; });
        // A record block cut mid-character is still UTF-8 up to the cut.
        size_t cut = sample.size();
        while (cut > 0 && cut > sample.size() - 4 && ((unsigned char)sample[cut - 1] & 0xC0) == 0x80) --cut;
        // A lead byte left at the end once its continuation bytes are stripped goes as well, so a
        // sample ending in E2 82 is cut before the E2. UTF-8 is chosen only when the sample has
        // non-ASCII bytes and they validate; a plain ASCII sample stays CP1252.
        if (cut > 0 && (unsigned char)sample[cut - 1] >= 0xC0) --cut;
        name = nonAscii && isValidUtf8(std::string_view(sample).substr(0, cut)) ? "UTF-8" : "CP1252";
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", header_.languageDriver);
        warn(std::string("the language driver ") + hex + " is not known; text is read as " + name);
    }
    if (name.empty()) name = "CP1252";
    cp_ = CodePage::get(name);
    // A code page the system cannot convert falls back to CP1252 with a warning. If even CP1252 is
    // missing, opening fails.
    if (!cp_) {
        warn("code page " + name + " cannot be converted on this system; text is read as CP1252");
        cp_ = CodePage::get("CP1252");
    }
    if (!cp_) throw EngineError("The CP1252 code page is not available (iconv)");
}

void DbfStore::openMemo() {
    MemoFormat format = header_.memoFormat;
    std::string ext = memoExtension(path_, format);
    std::string memoPath = findCompanion(path_, ext);
    if (memoPath.empty()) {
        // A few writers pair tables and memo files the other way round.
        std::string other = ext == "fpt" ? "dbt" : ext == "dbt" ? "fpt" : "";
        if (!other.empty()) {
            memoPath = findCompanion(path_, other);
            if (!memoPath.empty()) format = other == "fpt" ? MemoFormat::Fpt : header_.version == 0x83 ? MemoFormat::DbtIII : MemoFormat::DbtIV;
        }
    }
    // Without a memo file the table still opens, but memo_ stays null and writes are refused as
    // damaged.
    if (memoPath.empty()) {
        warn("the memo file " + baseName(companionName(path_, ext)) + " is missing; memo fields read as empty");
        writeBlock_ = name_ + " is damaged (its memo file is missing)";
        writeBlockCode_ = EngineError::Damaged;
        return;
    }
    std::vector<std::string> notes;
    // The memo file is opened for writing only when the table itself can be written. A
    // write-protected memo file then blocks table writes too.
    memo_ = MemoFile::open(memoPath, format, file_.writable() && writeBlock_.empty(), notes);
    for (auto& n : notes) warn(n);
    if (!memo_->file().writable() && writeBlock_.empty()) writeBlock_ = baseName(memoPath) + " is write-protected";
}

uint32_t DbfStore::readCountFromFile() {
    uint8_t b[8];
    uint32_t count;
    // dBase II keeps a 16-bit count at offset 1, later formats a 32-bit count at kCountOffset. A
    // short read keeps the last known count.
    if (header_.layout == Layout::DBase2) {
        if (file_.readAt(1, b, 2) != 2) return count_;
        count = le16(b);
    } else {
        if (file_.readAt(kCountOffset, b, 4) != 4) return count_;
        count = le32(b);
    }
    // Clamped to the whole records present: a header claiming 100 records over 98 whole ones gives
    // 98.
    return std::min(count, wholeRecords(file_.size()));
}

uint32_t DbfStore::recordCount(bool refresh) {
    // Re-reads the count under the shared lock and drops the cache, so records appended or changed
    // elsewhere are read afresh.
    if (refresh) {
        ReadGuard g(*this);
        count_ = readCountFromFile();
        header_.recordCount = count_;
        invalidateCache();
    }
    return count_;
}

void DbfStore::checkRecno(uint32_t recno, uint32_t count) const {
    if (recno >= count)
        throw EngineError(name_ + ": record " + std::to_string(uint64_t(recno) + 1) + " does not exist (the table has " +
                              std::to_string(count) + ")",
                          EngineError::NotFound);
}

const uint8_t* DbfStore::recordPtr(uint32_t recno) {
    // Returns a pointer into cache_, which stays valid only until the next refill.
    const uint32_t len = header_.recordLength;
    if (cacheCount_ && recno >= cacheFirst_ && recno - cacheFirst_ < cacheCount_)
        return &cache_[size_t(recno - cacheFirst_) * len];
    checkRecno(recno, count_);
    const uint32_t per = uint32_t(cache_.size() / len);
    uint32_t first = recno;
    // Reading backwards (scrolling up): keep the window below the record.
    if (cacheCount_ && recno < cacheFirst_ && cacheFirst_ - recno <= per) first = recno >= per - 1 ? recno - (per - 1) : 0;
    uint32_t n = std::min(per, count_ - first);
    size_t got;
    {
        ReadGuard g(*this);
        got = file_.readAt(header_.headerLength + uint64_t(first) * len, cache_.data(), size_t(n) * len);
    }
    cacheFirst_ = first;
    // Only records actually read count. A read that stops before the requested record empties the
    // cache and reports damage.
    cacheCount_ = uint32_t(got / len);
    if (recno - first >= cacheCount_) {
        cacheCount_ = 0;
        throw EngineError(name_ + ": record " + std::to_string(uint64_t(recno) + 1) +
                              " cannot be read; the file ends before it",
                          EngineError::Damaged);
    }
    return &cache_[size_t(recno - first) * len];
}

DecodeContext DbfStore::decodeContext(int64_t recno) {
    // recno is -1 when the record's number is unknown, as for raw records.
    DecodeContext ctx;
    ctx.header = &header_;
    ctx.codePage = cp_.get();
    ctx.memo = memo_.get();
    ctx.recno = recno;
    ctx.warn = [this](const std::string& w) { warn(w); };
    return ctx;
}

Value DbfStore::readValue(uint32_t recno, int field) {
    // field is a public field number; fieldIndex_ maps it to the header's descriptor.
    if (field < 0 || size_t(field) >= fieldIndex_.size())
        throw EngineError(name_ + ": there is no field number " + std::to_string(field), EngineError::NotFound);
    const uint8_t* rec = recordPtr(recno);
    auto ctx = decodeContext(recno);
    return decodeField(rec, header_.fields[fieldIndex_[size_t(field)]], ctx);
}

void DbfStore::readRecord(uint32_t recno, std::vector<Value>& out) {
    const uint8_t* rec = recordPtr(recno);
    // Memo reads may not touch the cache, but copy the record anyway so the
    // decoding never depends on it staying put.
    std::vector<uint8_t> copy(rec, rec + header_.recordLength);
    auto ctx = decodeContext(recno);
    out.resize(fieldIndex_.size());
    for (size_t i = 0; i < fieldIndex_.size(); ++i) out[i] = decodeField(copy.data(), header_.fields[fieldIndex_[i]], ctx);
}

void DbfStore::readDeletedFlags(uint32_t first, uint32_t n, std::vector<uint8_t>& out) {
    out.assign(n, 0);
    if (n == 0) return;
    // Checking the last record covers the whole range. When first + n wraps past 2^32 the sum
    // looks small, so the wrap is caught by checking the largest number instead.
    checkRecno(first + n - 1, count_);
    if (first + n < first) checkRecno(UINT32_MAX, count_);
    const uint32_t len = header_.recordLength;
    // Reads in 1 MiB batches, each under its own shared lock, and keeps only the first byte of
    // each record.
    const uint32_t per = uint32_t(std::max<size_t>(1, kBlockReadBytes / len));
    std::vector<uint8_t> buf(size_t(std::min(per, n)) * len);
    for (uint32_t done = 0; done < n;) {
        uint32_t k = std::min(per, n - done);
        size_t got;
        {
            ReadGuard g(*this);
            got = file_.readAt(header_.headerLength + uint64_t(first + done) * len, buf.data(), size_t(k) * len);
        }
        if (got < size_t(k) * len)
            throw EngineError(name_ + ": the file ends before record " + std::to_string(uint64_t(first) + done + got / len + 1),
                              EngineError::Damaged);
        for (uint32_t i = 0; i < k; ++i) out[done + i] = buf[size_t(i) * len] == '*' ? 1 : 0;
        done += k;
    }
}

void DbfStore::readRawRecords(uint32_t first, uint32_t n, std::vector<uint8_t>& out) {
    out.clear();
    if (n == 0) return;
    checkRecno(first + n - 1, count_);
    if (first + n < first) checkRecno(UINT32_MAX, count_);
    const uint32_t len = header_.recordLength;
    out.resize(size_t(n) * len);
    size_t got;
    {
        ReadGuard g(*this);
        // One read under one lock, so the block of records is consistent in itself.
        got = file_.readAt(header_.headerLength + uint64_t(first) * len, out.data(), out.size());
    }
    if (got < out.size())
        throw EngineError(name_ + ": the file ends before record " + std::to_string(uint64_t(first) + got / len + 1),
                          EngineError::Damaged);
}

Value DbfStore::valueFromRaw(const uint8_t* record, int field) {
    if (field < 0 || size_t(field) >= fieldIndex_.size())
        throw EngineError(name_ + ": there is no field number " + std::to_string(field), EngineError::NotFound);
    auto ctx = decodeContext(-1);
    return decodeField(record, header_.fields[fieldIndex_[size_t(field)]], ctx);
}

// The digits of an N/F field read in place: a pass over one field of a
// million records need not build a Decimal per record.
int DbfStore::numberFromRaw(const uint8_t* record, int field, double& out) {
    // Returns 1 with the value, 0 for an all-blank field, or -1 when the caller must go through
    // decodeField. Only numeric-codec fields without a null bit take this path.
    if (field < 0 || size_t(field) >= fieldIndex_.size()) return -1;
    const FieldInfo& f = header_.fields[fieldIndex_[size_t(field)]];
    if (f.codec != Codec::Numeric || f.nullBit >= 0) return -1;
    const char* p = reinterpret_cast<const char*>(record + f.offset);
    const char* e = p + f.length;
    while (p < e && (*p == ' ' || *p == '\0')) ++p;
    while (e > p && (e[-1] == ' ' || e[-1] == '\0')) --e;
    if (p == e) return 0;
    // from_chars takes a minus sign but not a plus, so a plus is skipped here.
    if (*p == '+') ++p;
    const char* digit = p < e && *p == '-' ? p + 1 : p;
    // Decimal commas, stray text and the like take the general path, which warns.
    if (digit == e || !((*digit >= '0' && *digit <= '9') || *digit == '.')) return -1;
    const auto r = std::from_chars(p, e, out);
    return r.ec == std::errc() && r.ptr == e ? 1 : -1;
}

void DbfStore::requireWritable(const char* action) const {
    // Throws with writeBlockCode_, so damage and read-only reasons reach the caller with their own
    // codes.
    if (!writeBlock_.empty())
        throw EngineError(std::string("Cannot ") + action + ": " + writeBlock_, writeBlockCode_);
}

void DbfStore::requireExclusive(const char* action) const {
    if (!exclusive_)
        throw EngineError(std::string("Cannot ") + action + " " + name_ + ": the table must be opened exclusively",
                          EngineError::Locked);
}

void DbfStore::checkValueCount(const std::vector<Value>& values) const {
    if (values.size() != fieldIndex_.size())
        throw EngineError(name_ + ": " + std::to_string(values.size()) + " values given for " +
                              std::to_string(fieldIndex_.size()) + " fields",
                          EngineError::InvalidValue);
}

void DbfStore::writeMemos(std::vector<PendingMemo>& memos, uint8_t* record) {
    // Each pending memo becomes a block, and its number goes into the record. Callers do this
    // before writing the record, so a record never points at a block that is not yet written.
    for (auto& m : memos) {
        uint32_t block = memo_->append(m.data, m.fptType);
        setMemoPointer(record, header_.fields[m.field], block);
    }
}

void DbfStore::stampDate() {
    uint8_t d[3];
    todayBytes(d);
    // The last-update date lives in the header, so every record change rewrites it.
    file_.writeAt(kDateOffset, d, 3);
}

uint32_t DbfStore::appendRecord(const std::vector<Value>& values) {
    requireWritable("add a record");
    checkValueCount(values);
    const uint32_t len = header_.recordLength;
    // One byte past the record holds the end marker, so the record and the marker go out in one
    // write.
    std::vector<uint8_t> rec(size_t(len) + 1);
    blankRecord(header_, rec.data());
    rec[len] = 0x1A;
    EncodeContext ectx{&header_, cp_.get(), memo_.get()};
    std::vector<PendingMemo> memos;
    // Values are encoded before the lock is taken; memos are only collected here and written under
    // the lock. Autoincrement fields ignore the value given.
    for (size_t i = 0; i < fieldIndex_.size(); ++i) {
        if (header_.fields[fieldIndex_[i]].autoInc) continue;
        encodeField(rec.data(), fieldIndex_[i], values[i], ectx, memos);
    }

    WriteGuard g(*this);
    // Another process may have appended since we last looked.
    const uint32_t count = readCountFromFile();
    // 0xFFFFFFFF is the most records the 32-bit count can hold.
    if (count == 0xFFFFFFFFu) throw EngineError(name_ + " is full", EngineError::General);

    // Autoincrement counters live in the field descriptors; they are advanced
    // before the record count so that a crash can skip a number but never
    // hand one out twice.
    std::vector<std::pair<uint32_t, uint32_t>> counters;  // header offset, next value
    for (size_t i : fieldIndex_) {
        FieldInfo& f = header_.fields[i];
        uint32_t at = autoIncOffset(header_, f);
        if (!f.autoInc) continue;
        uint32_t next = 0;
        uint8_t b[4];
        // The counter in the file wins, because other processes advance it. When it reads as 0,
        // the parsed next value, at least 1, is used. With a file counter of 41 and step 1, the
        // record gets 41 and the counter becomes 42; only Visual FoxPro has a step of its own.
        if (at && file_.readAt(at, b, 4) == 4) next = le32(b);
        if (next == 0) next = std::max<uint32_t>(f.autoIncNext, 1);
        putInteger(rec.data(), f, int32_t(next));
        uint32_t step = header_.layout == Layout::VisualFoxPro && f.autoIncStep ? f.autoIncStep : 1;
        f.autoIncNext = next + step;
        if (at) counters.emplace_back(at, next + step);
    }

    // Index work that can fail runs before anything is written, so an exception leaves the table
    // untouched. A stamp matching the current data allows an in-place change. Otherwise the keys
    // are gathered from the data, with the new record as number count.
    auto index = maintainedIndex();
    std::vector<KeyChange> plan;
    bool inPlace = false;
    if (index) {
        inPlace = index->matches(stampOf(file_, count)) && index->planChange(count, nullptr, rec.data(), plan);
        if (!inPlace) index->collect(file_, count, count, rec.data(), {});
    }

    // Order on disk: memo blocks, then the record with its end marker, then the counters, then
    // date and count in one 7-byte write that starts at the date.
    writeMemos(memos, rec.data());
    file_.writeAt(header_.headerLength + uint64_t(count) * len, rec.data(), rec.size());
    for (auto [at, next] : counters) {
        uint8_t b[4];
        putLe32(b, next);
        file_.writeAt(at, b, 4);
    }
    uint8_t h[7];
    todayBytes(h);
    putLe32(h + 3, count + 1);
    file_.writeAt(kDateOffset, h, 7);

    // Returns the new record's 0-based number.
    count_ = count + 1;
    header_.recordCount = count_;
    invalidateCache();
    // The index is brought up to date only after the count covers the new record.
    if (index) finishIndex(*index, inPlace, plan, count_);
    return count;
}

// A table without memos, counters or an index to keep takes the rows as one
// write of records followed by one of the count; others go row by row.
void DbfStore::appendRecords(std::span<const std::vector<Value>> rows, size_t& appended) {
    appended = 0;
    // A plain table has no memo file and no autoincrement field, and is not dBase II. Other
    // tables, and single rows, go through the base class row by row.
    const bool plain = !memo_ && header_.layout != Layout::DBase2 &&
                       std::none_of(header_.fields.begin(), header_.fields.end(), [](const FieldInfo& f) { return f.autoInc; });
    if (!plain || rows.size() < 2) return TableStore::appendRecords(rows, appended);
    requireWritable("add a record");
    const uint32_t len = header_.recordLength;
    std::vector<uint8_t> buf, rec(size_t(len) + 1);
    buf.reserve(rows.size() * len + 1);
    EncodeContext ectx{&header_, cp_.get(), memo_.get()};
    std::vector<PendingMemo> memos;
    size_t ok = 0;
    std::exception_ptr refused;
    // Every row is encoded before the lock. The first refused row stops the encoding; the rows
    // before it are still appended, then the error is rethrown, and appended tells how many went
    // in.
    for (const auto& values : rows) {
        try {
            checkValueCount(values);
            blankRecord(header_, rec.data());
            for (size_t i = 0; i < fieldIndex_.size(); ++i) encodeField(rec.data(), fieldIndex_[i], values[i], ectx, memos);
        } catch (const EngineError&) {
            refused = std::current_exception();
            break;
        }
        buf.insert(buf.end(), rec.begin(), rec.begin() + len);
        ++ok;
    }
    if (ok) {
        WriteGuard g(*this);
        // With an index to keep, each row goes through appendRecord, whose own guard nests inside
        // this one.
        if (maintainedIndex()) {
            for (size_t i = 0; i < ok; ++i, ++appended) appendRecord(rows[i]);
        } else {
            const uint32_t count = readCountFromFile();
            // Keeps the new count below 0xFFFFFFFF, the same limit appendRecord applies.
            if (uint64_t(count) + ok >= 0xFFFFFFFFu) throw EngineError(name_ + " is full", EngineError::General);
            // All records and a single end marker go in one write, followed by the date and the
            // count. A crash between the two leaves the old count, which covers only complete
            // records.
            buf.push_back(0x1A);
            file_.writeAt(header_.headerLength + uint64_t(count) * len, buf.data(), buf.size());
            uint8_t h[7];
            todayBytes(h);
            putLe32(h + 3, uint32_t(count + ok));
            file_.writeAt(kDateOffset, h, 7);
            count_ = uint32_t(count + ok);
            header_.recordCount = count_;
            invalidateCache();
            appended = ok;
        }
    }
    if (refused) std::rethrow_exception(refused);
}

void DbfStore::updateRecord(uint32_t recno, const std::vector<Value>& values) {
    requireWritable("change a record");
    checkValueCount(values);
    const uint32_t len = header_.recordLength;
    WriteGuard g(*this);
    // The count and the record are read from the file under the lock, not from the cache, so
    // changes made by other processes are seen.
    const uint32_t count = readCountFromFile();
    checkRecno(recno, count);
    count_ = count;
    std::vector<uint8_t> old(len), rec;
    if (file_.readAt(header_.headerLength + uint64_t(recno) * len, old.data(), len) != len)
        throw EngineError(name_ + ": record " + std::to_string(uint64_t(recno) + 1) + " cannot be read", EngineError::Damaged);
    rec = old;
    EncodeContext ectx{&header_, cp_.get(), memo_.get()};
    auto dctx = decodeContext(recno);
    std::vector<PendingMemo> memos;
    for (size_t i = 0; i < fieldIndex_.size(); ++i) {
        const FieldInfo& f = header_.fields[fieldIndex_[i]];
        if (f.autoInc) continue;
        // Unchanged values keep their bytes: stored digits stay as they were
        // and memos are not copied again.
        if (decodeField(old.data(), f, dctx) == values[i]) continue;
        encodeField(rec.data(), fieldIndex_[i], values[i], ectx, memos);
    }
    // If nothing changed, nothing is written and the date stays.
    if (rec == old && memos.empty()) return;
    auto index = maintainedIndex();
    // fresh says whether the index matched the data before this write; differ says whether this
    // record's keys change.
    const bool fresh = index && index->matches(stampOf(file_, count));
    const bool differ = index && index->keysDiffer(recno, old.data(), rec.data());
    std::vector<KeyChange> plan;
    bool inPlace = false;
    if (differ) {
        inPlace = fresh && index->planChange(recno, old.data(), rec.data(), plan);
        if (!inPlace) index->collect(file_, count, recno, rec.data(), {}, nullptr, old.data());
    }
    writeMemos(memos, rec.data());
    // Writes from byte 1 on, so the deleted flag on disk stays as it is.
    file_.writeAt(header_.headerLength + uint64_t(recno) * len + 1, rec.data() + 1, len - 1);
    stampDate();
    invalidateCache();
    if (differ) finishIndex(*index, inPlace, plan, count);
    else if (fresh) index->writeStamp(stampOf(file_, count));  // same keys, newer data
}

void DbfStore::setDeletedFlag(uint32_t recno, char flag) {
    requireWritable(flag == '*' ? "delete a record" : "recall a record");
    WriteGuard g(*this);
    const uint32_t count = readCountFromFile();
    checkRecno(recno, count);
    count_ = count;
    // dBase keeps deleted records in its tags; only a key or condition that
    // asks DELETED() changes.
    auto index = maintainedIndex();
    const bool fresh = index && index->matches(stampOf(file_, count));
    // Only the flag byte is written. A cached copy of the record is patched in place rather than
    // the window being dropped.
    file_.writeAt(header_.headerLength + uint64_t(recno) * header_.recordLength, &flag, 1);
    stampDate();
    if (cacheCount_ && recno >= cacheFirst_ && recno - cacheFirst_ < cacheCount_)
        cache_[size_t(recno - cacheFirst_) * header_.recordLength] = uint8_t(flag);
    // An index whose key or condition uses DELETED() is rebuilt from the data and renamed in
    // without a sync. Any other index that matched the data gets only the new stamp.
    if (index && index->usesDeleted()) {
        index->collect(file_, count, -1, nullptr, {});
        replaceIndex(*index, false, count);
    } else if (index && fresh) {
        index->writeStamp(stampOf(file_, count));
    }
}

bool DbfStore::deleteRecord(uint32_t recno) {
    setDeletedFlag(recno, '*');
    // The record stays in the file until a pack; only its flag changes.
    return false;
}

void DbfStore::undeleteRecord(uint32_t recno) { setDeletedFlag(recno, ' '); }

void DbfStore::zap(const ProgressFn& progress) {
    requireExclusive("empty");
    requireWritable("empty the table");
    // Cancelling is possible only here, before anything is written.
    if (progress && !progress(0, "Emptying " + name_))
        throw EngineError("Emptying " + name_ + " was cancelled", EngineError::Aborted);
    WriteGuard g(*this);
    uint8_t h[7];
    todayBytes(h);
    putLe32(h + 3, 0);
    file_.writeAt(kDateOffset, h, 7);  // the count goes first: from here on the table is empty
    const uint8_t eof = 0x1A;
    // After the truncation only the header and the end marker remain.
    file_.writeAt(header_.headerLength, &eof, 1);
    file_.truncate(header_.headerLength + 1);
    if (memo_) memo_->clear();
    count_ = 0;
    header_.recordCount = 0;
    invalidateCache();
    // A maintained production index is rebuilt empty and replaced with a sync.
    if (auto index = maintainedIndex()) {
        index->collect(file_, 0, -1, nullptr, {});
        replaceIndex(*index, true, 0);
    }
    if (progress) progress(100, "Emptied " + name_);
}

void DbfStore::pack(const ProgressFn& progress) {
    requireExclusive("pack");
    requireWritable("pack the table");
    const std::string suffix = ".tmp-" + std::to_string(::getpid());
    const std::string tmpPath = path_ + suffix;
    // The memo file's temporary copy sits beside the memo file, under the same suffix.
    const std::string memoTmp = memo_ ? memo_->path() + suffix : std::string();
    TempFiles cleanup;

    ::unlink(tmpPath.c_str());  // left over from a crashed run of a process with our pid
    File out;
    if (!out.open(tmpPath, File::Mode::CreateNew))
        throw EngineError("Cannot create " + tmpPath + ": " + std::strerror(errno));
    cleanup.add(tmpPath);
    // The new file is locked before it gets the table's name, so nobody can
    // slip in between the rename and our lock.
    if (!tryLockRange(out.fd(), kOpenLockOffset, 1, LockMode::Exclusive))
        throw EngineError("Cannot lock " + tmpPath, EngineError::Locked);

    std::unique_ptr<MemoFile> newMemo;
    // The new memo file keeps the old format and is created before the write lock is taken.
    if (memo_) {
        ::unlink(memoTmp.c_str());
        std::string stem = baseName(path_);
        stem = stem.substr(0, stem.rfind('.'));
        MemoFile::create(memoTmp, memo_->format(), stem);
        cleanup.add(memoTmp);
        std::vector<std::string> notes;
        newMemo = MemoFile::open(memoTmp, memo_->format(), true, notes);
    }

    WriteGuard g(*this);
    const uint32_t count = readCountFromFile();
    const uint32_t len = header_.recordLength;
    auto index = maintainedIndex();
    std::vector<uint32_t> renumber;  // old record -> new, for tags whose keys are carried over
    // Dropped records keep UINT32_MAX in the map.
    if (index) renumber.assign(count, UINT32_MAX);
    // The old header bytes are reused whole. Only the date and the count change below, so
    // descriptors, version and flags stay.
    std::vector<uint8_t> head(header_.headerLength);
    if (file_.readAt(0, head.data(), head.size()) != head.size())
        throw EngineError(name_ + ": the header cannot be read", EngineError::Damaged);

    const uint32_t per = uint32_t(std::max<size_t>(1, kBlockReadBytes / len));
    std::vector<uint8_t> in(size_t(per) * len), outBuf;
    outBuf.reserve(in.size());
    uint32_t kept = 0;
    std::vector<size_t> memoFields;
    for (size_t i = 0; i < header_.fields.size(); ++i)
        if (header_.fields[i].codec == Codec::MemoRef) memoFields.push_back(i);

    for (uint32_t done = 0; done < count;) {
        if (progress && !progress(int(uint64_t(done) * 100 / std::max<uint32_t>(count, 1)), "Packing " + name_))
            throw EngineError("Packing " + name_ + " was cancelled", EngineError::Aborted);
        uint32_t k = std::min(per, count - done);
        size_t got = file_.readAt(header_.headerLength + uint64_t(done) * len, in.data(), size_t(k) * len);
        if (got < size_t(k) * len) throw EngineError(name_ + ": the file ends early", EngineError::Damaged);
        outBuf.clear();
        for (uint32_t r = 0; r < k; ++r) {
            uint8_t* rec = &in[size_t(r) * len];
            // Records flagged deleted are left out. Every other record is copied, with its memos
            // moved into the new memo file; a memo that cannot be read is dropped with a warning
            // and its pointer becomes 0.
            if (rec[0] == '*') continue;
            if (index) renumber[done + r] = kept;
            for (size_t fi : memoFields) {
                const FieldInfo& f = header_.fields[fi];
                uint32_t block = memoPointer(rec, f);
                if (block == 0) continue;
                std::string data, problem;
                uint32_t newBlock = 0;
                if (memo_ && memo_->read(block, data, problem)) newBlock = data.empty() ? 0 : newMemo->append(data, memo_->lastType());
                else warn("record " + std::to_string(uint64_t(done) + r + 1) + ", field " + f.name + ": the memo " +
                          problem + "; pack dropped it");
                // The pointer is changed in the read buffer, which is copied out next.
                setMemoPointer(rec, f, newBlock);
            }
            outBuf.insert(outBuf.end(), rec, rec + len);
            ++kept;
        }
        // This batch's kept records start where the earlier batches ended. With 700 kept before
        // and 250 in this batch, kept is 950 and the write starts at record 700.
        out.writeAt(header_.headerLength + uint64_t(kept) * len - outBuf.size(), outBuf.data(), outBuf.size());
        done += k;
    }
    const uint8_t eof = 0x1A;
    out.writeAt(header_.headerLength + uint64_t(kept) * len, &eof, 1);
    todayBytes(&head[kDateOffset]);
    putLe32(&head[kCountOffset], kept);
    out.writeAt(0, head.data(), head.size());
    out.sync();
    if (newMemo) newMemo->file().sync();
    std::string indexTmp;
    if (index) {
        // Keys are gathered from the packed file and mapped through renumber. The new index
        // carries the stamp of the new data.
        index->collect(out, kept, -1, nullptr, progress, &renumber);
        const DataStamp stamp = stampOf(out, kept);
        indexTmp = index->writeNew(suffix, true, &stamp);
        cleanup.add(indexTmp);
    }

    // Past this point the new files replace the old ones.
    std::vector<std::pair<std::string, std::string>> moves;
    // The moves are journaled before any rename, then done in the order memo file, index, table.
    if (newMemo) moves.emplace_back(memoTmp, memo_->path());
    if (index) moves.emplace_back(indexTmp, index->path());
    moves.emplace_back(tmpPath, path_);
    writePackJournal(path_, moves);
    cleanup.keep();  // from here the journal owns the new files
    if (newMemo) {
        if (::rename(memoTmp.c_str(), memo_->path().c_str()) != 0)
            throw EngineError("Cannot replace " + memo_->path() + ": " + std::strerror(errno));
        newMemo->file().setPath(memo_->path());
    }
    if (index && ::rename(indexTmp.c_str(), index->path().c_str()) != 0)
        throw EngineError("Cannot replace " + index->path() + ": " + std::strerror(errno));
    if (::rename(tmpPath.c_str(), path_.c_str()) != 0)
        throw EngineError("Cannot replace " + path_ + ": " + std::strerror(errno));
    cleanup.keep();
    fsyncDirectoryOf(path_);
    ::unlink(packJournalPath(path_).c_str());
    out.setPath(path_);
    file_ = std::move(out);
    if (newMemo) memo_ = std::move(newMemo);
    count_ = kept;
    header_.recordCount = kept;
    invalidateCache();
    if (progress) progress(100, "Packed " + name_);
}

// ---------------------------------------------------------------- indexes

std::unique_ptr<ProductionIndex> DbfStore::productionIndex() {
    // Loads the index file whatever the flag byte says; callers check fileExists themselves.
    auto index = std::make_unique<ProductionIndex>(path_, header_, fieldIndex_, defs_, cp_);
    index->load();
    return index;
}

std::unique_ptr<ProductionIndex> DbfStore::maintainedIndex() {
    // dBase II has no production index. The flag is read from byte 28 of the file, not from
    // header_, because another process may have set or cleared it.
    if (header_.layout == Layout::DBase2) return nullptr;
    uint8_t flags = 0;
    if (file_.readAt(28, &flags, 1) != 1 || !(flags & 0x01)) return nullptr;
    auto index = std::make_unique<ProductionIndex>(path_, header_, fieldIndex_, defs_, cp_);
    if (!index->fileExists()) return nullptr;
    index->load();
    if (index->tags().empty()) return nullptr;
    return index;
}

// Record writes skip the fsync: a lost index can be rebuilt from the data,
// and the rename alone already keeps other processes from seeing half a file.
void DbfStore::replaceIndex(const ProductionIndex& index, bool sync, uint32_t count) {
    // The new file carries the data stamp and replaces the old one by rename. If the rename fails,
    // the temporary file is removed. The directory is synced only when sync is asked for.
    const DataStamp stamp = stampOf(file_, count);
    const std::string tmp = index.writeNew(".tmp-" + std::to_string(::getpid()), sync, &stamp);
    if (::rename(tmp.c_str(), index.path().c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw EngineError("Cannot replace " + index.path() + ": " + std::strerror(err));
    }
    if (sync) fsyncDirectoryOf(index.path());
}

void DbfStore::finishIndex(ProductionIndex& index, bool inPlace, const std::vector<KeyChange>& plan, uint32_t count) {
    // An in-place change that finds the pages other than expected falls back to gathering every
    // key from the data. When no in-place plan was made, the caller has already gathered the keys,
    // so only the replace is left.
    if (inPlace && index.applyChanges(plan, stampOf(file_, count))) return;
    if (inPlace) index.collect(file_, count, -1, nullptr, {});  // the pages were not as expected
    replaceIndex(index, false, count);
}

void DbfStore::setProductionFlag(bool on) {
    // Reads the flags byte from the file and writes it back only if the bit changes; header_ is
    // kept in step either way.
    uint8_t flags = 0;
    file_.readAt(28, &flags, 1);
    const uint8_t now = on ? uint8_t(flags | 0x01) : uint8_t(flags & ~0x01);
    if (now != flags) file_.writeAt(28, &now, 1);
    header_.tableFlags = now;
}

void DbfStore::regenerateIndexes(const ProgressFn& progress) {
    requireWritable("regenerate the indexes");
    WriteGuard g(*this);
    const uint32_t count = readCountFromFile();
    auto index = productionIndex();
    // Without an index file there is nothing to regenerate; the flag byte is not consulted here.
    if (!index->fileExists()) return;
    index->collect(file_, count, -1, nullptr, progress);
    replaceIndex(*index, true, count);
    if (progress) progress(100, "Indexed " + name_);
}

void DbfStore::addIndex(const IndexDef& def, const ProgressFn& progress) {
    requireWritable("add an index");
    WriteGuard g(*this);
    const uint32_t count = readCountFromFile();
    auto index = productionIndex();
    ProductionTag tag = index->define(def);
    if (index->find(tag.image.name) >= 0)
        throw EngineError("Index " + tag.image.name + " already exists on " + name_, EngineError::InvalidValue);
    // The tag limit applies only to a three-letter extension starting with m in either case, such
    // as .mdx.
    if (extensionOf(index->path()).size() == 3 && (extensionOf(index->path())[0] | 0x20) == 'm' &&
        index->tags().size() >= size_t(kMdxMaxTags))
        throw EngineError(name_ + " already has " + std::to_string(kMdxMaxTags) + " indexes, the most a dBase table can have",
                          EngineError::InvalidValue);
    index->tags().push_back(std::move(tag));
    index->collect(file_, count, -1, nullptr, progress);
    replaceIndex(*index, true, count);
    // Setting the flag may write byte 28 of the data file, so the stamp is written again to match
    // the data after that write.
    setProductionFlag(true);
    index->writeStamp(stampOf(file_, count));  // the flag changed the data file
    if (progress) progress(100, "Indexed " + name_);
}

void DbfStore::deleteIndex(const std::string& name) {
    requireWritable("delete an index");
    WriteGuard g(*this);
    const uint32_t count = readCountFromFile();
    auto index = productionIndex();
    const int at = index->find(name);
    if (at < 0) {
        // a single index file beside the table goes as a whole
        for (const char* ext : {"ndx", "ntx"}) {
            std::string p = findCompanion(path_, ext);
            // The name must equal the whole file name as baseName gives it, compared
            // case-insensitively.
            if (!p.empty() && iequals(baseName(p), name)) {
                if (::unlink(p.c_str()) != 0) throw EngineError("Cannot delete " + p + ": " + std::strerror(errno));
                return;
            }
        }
        throw EngineError("Index does not exist: " + name, EngineError::NotFound);
    }
    index->tags().erase(index->tags().begin() + at);
    if (index->tags().empty()) {
        // The flag goes first: a table that names no production index is
        // sound without the file, one that names a missing file is not.
        setProductionFlag(false);
        if (::unlink(index->path().c_str()) != 0 && errno != ENOENT)
            throw EngineError("Cannot delete " + index->path() + ": " + std::strerror(errno));
        fsyncDirectoryOf(index->path());
        return;
    }
    // The remaining tags are rebuilt from the data and replaced with a sync.
    index->collect(file_, count, -1, nullptr, {});
    replaceIndex(*index, true, count);
}

bool DbfStore::indexOrder(const std::string& name, std::vector<uint32_t>& recnos) {
    // Returns false whenever the order cannot come from the index file: for dBase II, with no
    // file, or with a file that fails to load. Otherwise fileOrder decides, given the stamp of the
    // current data.
    recnos.clear();
    if (header_.layout == Layout::DBase2) return false;
    ReadGuard g(*this);
    const uint32_t count = readCountFromFile();
    ProductionIndex index(path_, header_, fieldIndex_, defs_, cp_);
    if (!index.fileExists()) return false;
    try {
        index.load();
    } catch (const EngineError&) {
        return false;
    }
    return index.fileOrder(name, stampOf(file_, count), file_, count, recnos);
}

// ---------------------------------------------------------------- create

enum class Family { DBase3, DBase4, DBase7, FoxPro2, VisualFoxPro };

// The version byte, and the family whose field rules and layout the table follows.
struct Plan {
    uint8_t version;
    Family family;
};

// True for definitions only Visual FoxPro can store: datetime, autoincrement, currency, byte
// fields, nullable fields, the native letters T, I, Y, V, Q and W, and B when the type is not a
// memo type.
bool needsVfp(const FieldDef& d) {
    char n = d.nativeType;
    return d.type == FieldType::DateTime || d.type == FieldType::AutoInc || d.type == FieldType::Currency ||
           d.type == FieldType::Bytes || d.type == FieldType::VarBytes || d.nullable || n == 'T' || n == 'I' ||
           n == 'Y' || n == 'V' || n == 'Q' || n == 'W' || (n == 'B' && !isMemoType(d.type));
}

// True for definitions that need dBase 7: datetime, autoincrement, or the native letters @, +, O
// and I.
bool needsDb7(const FieldDef& d) {
    char n = d.nativeType;
    return d.type == FieldType::DateTime || d.type == FieldType::AutoInc || n == '@' || n == '+' || n == 'O' || n == 'I';
}

Plan choosePlan(TableType type, const std::vector<FieldDef>& fields, int requested) {
    bool memo = std::any_of(fields.begin(), fields.end(), [](const FieldDef& d) { return isMemoType(d.type); });
    // With no version requested, FoxPro picks Visual FoxPro when any field needs it, else FoxPro
    // 2. dBase picks dBase 7 when any field needs it, else dBase IV; so a dBase table with a memo
    // and no dBase 7 fields gets 0x8B.
    if (requested == 0) {
        if (type == TableType::FoxPro) {
            if (std::any_of(fields.begin(), fields.end(), needsVfp)) return {0x30, Family::VisualFoxPro};
            return {uint8_t(memo ? 0xF5 : 0x03), Family::FoxPro2};
        }
        if (std::any_of(fields.begin(), fields.end(), needsDb7)) return {uint8_t(memo ? 0x8C : 0x04), Family::DBase7};
        return {uint8_t(memo ? 0x8B : 0x03), Family::DBase4};
    }
    switch (requested) {
    // A requested byte names a family, but memo presence still picks the byte: asking for 0x03
    // with a memo field gives 0x83. Visual FoxPro bytes stay as asked, though create may raise
    // them.
    case 0x03: case 0x83: return {uint8_t(memo ? 0x83 : 0x03), Family::DBase3};
    case 0x8B: return {uint8_t(memo ? 0x8B : 0x03), Family::DBase4};
    case 0x04: case 0x8C: return {uint8_t(memo ? 0x8C : 0x04), Family::DBase7};
    case 0xF5: return {uint8_t(memo ? 0xF5 : 0x03), Family::FoxPro2};
    case 0x30: case 0x31: case 0x32: return {uint8_t(requested), Family::VisualFoxPro};
    default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", requested);
        throw EngineError(std::string("Tables of version ") + hex + " cannot be created", EngineError::NotSupported);
    }
    }
}

const char* familyName(Family f) {
    switch (f) {
    case Family::DBase3: return "dBase III";
    case Family::DBase4: return "dBase IV";
    case Family::DBase7: return "dBase 7";
    case Family::FoxPro2: return "FoxPro 2";
    case Family::VisualFoxPro: return "Visual FoxPro";
    }
    return "dBase";
}

FieldInfo planField(const FieldDef& d, Family fam, Layout layout) {
    FieldInfo f;
    const bool vfp = fam == Family::VisualFoxPro;
    const bool db7 = fam == Family::DBase7;
    const bool fox = vfp || fam == Family::FoxPro2;
    // Native letters are compared in upper case.
    const char nt = d.nativeType >= 'a' && d.nativeType <= 'z' ? char(d.nativeType - 32) : d.nativeType;
    // dBase III numbers are at most 19 wide, all other families 20.
    const int maxNumeric = fam == Family::DBase3 ? 19 : 20;
    auto bad = [&](const std::string& what) -> FieldInfo {
        throw EngineError("Field " + d.name + ": " + what, EngineError::InvalidValue);
    };
    auto unsupported = [&]() -> FieldInfo {
        throw EngineError("Field " + d.name + ": " + familyName(fam) + " tables have no field for " +
                              engineTypeName(d.type) + " values",
                          EngineError::NotSupported);
    };
    // A size of 0 takes the type's default width and at least its default decimals; a given size
    // uses the given decimals. Decimals must lie between 0 and 15 and, when present, leave room
    // for the point and one digit: a width of 5 allows at most 3.
    auto numeric = [&](char letter, int defWidth, int defDecimals) {
        f.type = letter;
        int w = d.size > 0 ? d.size : defWidth;
        int dec = d.size > 0 ? d.decimals : std::max(d.decimals, defDecimals);
        if (w < 1 || w > maxNumeric) bad("a numeric width of " + std::to_string(w) + " is not possible (1 to " + std::to_string(maxNumeric) + ")");
        if (dec < 0 || dec > 15 || (dec > 0 && dec > w - 2)) bad(std::to_string(dec) + " decimals do not fit a width of " + std::to_string(w));
        f.length = uint32_t(w);
        f.decimals = uint8_t(dec);
    };
    auto fixed = [&](char letter, uint32_t len) {
        f.type = letter;
        f.length = len;
    };
    auto memoField = [&](char letter) {
        f.type = letter;
        // Memo pointers take 4 binary bytes in Visual FoxPro and 10 characters elsewhere.
        f.length = vfp ? 4 : 10;
    };
    switch (d.type) {
    case FieldType::String: {
        int w = d.size;
        if (w < 1 || w > 254) bad("a character width of " + std::to_string(w) + " is not possible (1 to 254)");
        // V only in Visual FoxPro, and only when a native V was asked for; C otherwise.
        f.type = vfp && nt == 'V' ? 'V' : 'C';
        f.length = uint32_t(w);
        break;
    }
    case FieldType::SmallInt: numeric(nt == 'F' ? 'F' : 'N', 6, 0); break;
    case FieldType::Word: numeric('N', 5, 0); break;
    case FieldType::Integer:
        if ((vfp || db7) && nt != 'N' && nt != 'F') fixed('I', 4);
        else numeric(nt == 'F' ? 'F' : 'N', 11, 0);
        break;
    case FieldType::AutoInc:
        if (db7) fixed('+', 4);
        else if (vfp) {
            fixed('I', 4);
            f.flags |= kFieldAutoInc | kFieldBinary;
            f.autoInc = true;
            f.autoIncNext = 1;
            f.autoIncStep = 1;
        } else unsupported();
        break;
    case FieldType::Boolean: fixed('L', 1); break;
    case FieldType::Float:
        // Binary B or O only when asked for in the family that has it. Otherwise the field is
        // numeric with the widest width and 4 decimals, as F only outside dBase III.
        if (vfp && nt == 'B') fixed('B', 8);
        else if (db7 && nt == 'O') fixed('O', 8);
        else numeric(nt == 'F' && fam != Family::DBase3 ? 'F' : 'N', maxNumeric, 4);
        break;
    case FieldType::Currency:
        if (vfp) {
            // Y stores currency in 8 bytes with 4 decimals; other families get a numeric field.
            fixed('Y', 8);
            f.decimals = 4;
        } else numeric('N', maxNumeric, 4);
        break;
    case FieldType::BCD: numeric('N', maxNumeric, 4); break;
    case FieldType::Date: fixed('D', 8); break;
    case FieldType::DateTime:
        if (vfp) fixed('T', 8);
        else if (db7) fixed('@', 8);
        else unsupported();
        break;
    case FieldType::Bytes:
    case FieldType::VarBytes: {
        if (!vfp) unsupported();
        int w = d.size;
        if (w < 1 || w > 254) bad("a byte width of " + std::to_string(w) + " is not possible (1 to 254)");
        // Binary C fields read back as text (NOCPTRANS), so bytes go to Q.
        f.type = 'Q';
        f.length = uint32_t(w);
        f.flags |= kFieldBinary;
        break;
    }
    case FieldType::Memo:
    case FieldType::FmtMemo: memoField('M'); break;
    case FieldType::Blob:
    case FieldType::TypedBinary:
        // Binary data becomes W in Visual FoxPro and B in dBase IV and 7; other families refuse
        // it.
        if (vfp) {
            memoField('W');
            f.flags |= kFieldBinary;
        } else if (fam == Family::DBase4 || db7) memoField('B');
        else unsupported();
        break;
    case FieldType::Graphic:
        if (fox) memoField('P');
        else if (fam == Family::DBase4 || db7) memoField('B');
        else unsupported();
        break;
    case FieldType::DBaseOle:
    case FieldType::ParadoxOle:
        // Every family except dBase III stores OLE objects in G fields.
        if (fam == Family::DBase3) unsupported();
        memoField('G');
        break;
    default: unsupported();
    }
    // Only Visual FoxPro records nullability; the other families take no note of it.
    if (vfp && d.nullable) f.flags |= kFieldNullable;
    (void)layout;
    return f;
}

} // namespace

FieldInfo planFieldFor(const FieldDef& d, const Header& h) {
    // Only version 0x83 gives dBase III rules. A dBase 0x03 table without memos is planned as
    // dBase IV, with numbers up to 20 wide.
    const Family fam = h.layout == Layout::VisualFoxPro ? Family::VisualFoxPro
                       : h.layout == Layout::DBase7     ? Family::DBase7
                       : h.foxPro                       ? Family::FoxPro2
                       : h.version == 0x83              ? Family::DBase3
                                                        : Family::DBase4;
    return planField(d, fam, h.layout);
}

std::unique_ptr<TableStore> open(const std::string& path, const OpenOptions& options) {
    return std::make_unique<DbfStore>(path, options);
}

void create(const std::string& path, TableType type, const std::vector<FieldDef>& fields, const CreateOptions& options) {
    const Plan plan = choosePlan(type, fields, options.dbfVersion);
    Header h;
    h.version = plan.version;
    // FoxPro 2, dBase III and dBase IV tables share the dBase III layout and differ in version
    // byte and field rules.
    h.layout = plan.family == Family::DBase7 ? Layout::DBase7
               : plan.family == Family::VisualFoxPro ? Layout::VisualFoxPro
                                                     : Layout::DBase3;
    h.foxPro = plan.family == Family::VisualFoxPro || plan.family == Family::FoxPro2;

    // The code page defaults to CP1252. It must be recordable as a language driver byte or, for
    // dBase 7, as a driver name.
    std::string cpName = CodePage::canonicalName(options.codePage.empty() ? "CP1252" : options.codePage);
    auto cp = cpName.empty() ? nullptr : CodePage::get(cpName);
    if (!cp) throw EngineError("Code page " + options.codePage + " is not known", EngineError::NotSupported);
    h.languageDriver = languageDriverOfCodePage(cpName);
    if (h.layout == Layout::DBase7) h.languageDriverName = driverNameOfCodePage(cpName);
    if (h.languageDriver == 0 && h.languageDriverName.empty())
        throw EngineError("Code page " + cpName + " cannot be recorded in a dBase or FoxPro table", EngineError::NotSupported);

    if (fields.empty()) throw EngineError("A table needs at least one field", EngineError::InvalidValue);
    const size_t maxFields = h.layout == Layout::DBase7 ? 1024 : plan.family == Family::DBase3 ? 128 : 255;
    if (fields.size() > maxFields)
        throw EngineError(std::string(familyName(plan.family)) + " tables hold at most " + std::to_string(maxFields) + " fields",
                          EngineError::InvalidValue);
    const size_t maxName = h.layout == Layout::DBase7 ? 31 : 10;
    std::set<std::string> seen;
    for (const auto& d : fields) {
        FieldInfo f = planField(d, plan.family, h.layout);
        std::string raw, bad;
        if (d.name.empty()) throw EngineError("A field has no name", EngineError::InvalidValue);
        if (!cp->fromUtf8(d.name, raw, &bad) || raw.find('\0') != std::string::npos)
            throw EngineError("Field " + d.name + ": the name cannot be written in code page " + cpName, EngineError::InvalidValue);
        if (raw.size() > maxName)
            throw EngineError("Field " + d.name + ": names are at most " + std::to_string(maxName) + " characters long",
                              EngineError::InvalidValue);
        if (!seen.insert(lowerAscii(d.name)).second)
            throw EngineError("Field " + d.name + " is defined twice", EngineError::InvalidValue);
        f.name = d.name;
        f.rawName = raw;
        classifyField(f, h.layout);
        h.fields.push_back(f);
    }
    layoutNewTable(h);
    if (h.recordLength > 65500)
        throw EngineError("The fields need " + std::to_string(h.recordLength) + " bytes per record; at most 65500 are possible",
                          EngineError::InvalidValue);
    // Visual FoxPro gets table flag 0x02 when memo fields exist. Its version goes from 0x30 to
    // 0x31 with an autoincrement field, and to 0x32 when any V, Q or W field is present.
    if (h.layout == Layout::VisualFoxPro && h.hasMemoFields) h.tableFlags |= 0x02;
    if (h.layout == Layout::VisualFoxPro && h.version == 0x30 &&
        std::any_of(h.fields.begin(), h.fields.end(), [](const FieldInfo& f) { return f.autoInc; }))
        h.version = 0x31;
    if (h.layout == Layout::VisualFoxPro &&
        std::any_of(h.fields.begin(), h.fields.end(), [](const FieldInfo& f) { return f.type == 'V' || f.type == 'Q' || f.type == 'W'; }))
        h.version = 0x32;
    today(h.year, h.month, h.day);
    h.memoFormat = !h.hasMemoFields ? MemoFormat::None
                   : h.foxPro ? MemoFormat::Fpt
                   : plan.family == Family::DBase3 ? MemoFormat::DbtIII
                                                   : MemoFormat::DbtIV;

    std::vector<uint8_t> bytes = buildHeader(h);
    // The new file is only the header and an end marker, with no records.
    bytes.push_back(0x1A);
    File f;
    // CreateNew refuses a file that already exists.
    if (!f.open(path, File::Mode::CreateNew)) {
        if (errno == EEXIST) throw EngineError("Cannot create " + path + ": the file already exists");
        throw EngineError("Cannot create " + path + ": " + std::strerror(errno));
    }
    try {
        f.writeAt(0, bytes.data(), bytes.size());
        if (h.memoFormat != MemoFormat::None) {
            std::string ext = memoExtension(path, h.memoFormat);
            // A memo file without its table belongs to nobody; replace it.
            std::string stale = findCompanion(path, ext);
            if (!stale.empty()) ::unlink(stale.c_str());
            std::string stem = baseName(path);
            stem = stem.substr(0, stem.rfind('.'));
            MemoFile::create(companionName(path, ext), h.memoFormat, stem);
        }
    } catch (...) {
        // On any failure the new table file is closed and removed, so no half-made table stays
        // behind.
        f.close();
        ::unlink(path.c_str());
        throw;
    }
}

void deleteFiles(const std::string& path) {
    File f;
    if (!f.open(path, File::Mode::ReadWrite) && !f.open(path, File::Mode::ReadOnly)) {
        if (errno == ENOENT) throw EngineError("Table does not exist: " + path, EngineError::NotFound);
        throw EngineError("Cannot open " + path + ": " + std::strerror(errno));
    }
    // A writable open probes the open lock exclusively, which fails while anyone has the table
    // open. A read-only open probes shared, which fails only against an exclusive opener.
    bool free = f.writable() ? tryLockRange(f.fd(), kOpenLockOffset, 1, LockMode::Exclusive)
                             : tryLockRange(f.fd(), kOpenLockOffset, 1, LockMode::Shared);
    if (!free) throw EngineError("Table is busy: " + baseName(path) + " is open elsewhere", EngineError::Locked);
    std::string ext = lowerAscii(extensionOf(path));
    // A .dbc table's companions are .dct and .dcx; any other table's are .dbt, .fpt, .mdx and
    // .cdx. Each one is removed before the table, and a missing one is skipped.
    std::vector<std::string> companions = ext == "dbc" ? std::vector<std::string>{"dct", "dcx"}
                                                       : std::vector<std::string>{"dbt", "fpt", "mdx", "cdx"};
    for (const auto& e : companions) {
        std::string c = findCompanion(path, e);
        if (!c.empty() && ::unlink(c.c_str()) != 0 && errno != ENOENT)
            throw EngineError("Cannot delete " + c + ": " + std::strerror(errno));
    }
    if (::unlink(path.c_str()) != 0) throw EngineError("Cannot delete " + path + ": " + std::strerror(errno));
}

} // namespace trv::dbf
