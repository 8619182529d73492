// The Paradox TableStore: an open .DB with its .MB blob file.
//
// Records live in fixed-size blocks linked into a chain; the chain order is
// the record order (the key order of a keyed table). Safety rules this file
// keeps:
// - Every write first bumps the header's change count, so that any other
//   handle (and any later writer) sees that the chain may have moved, even if
//   this writer dies before it finishes.
// - A change to existing records never touches a linked block. The new
//   contents go to unlinked blocks (free ones, or new ones at the end of the
//   file); one two-byte link (the predecessor's "next", or the header's first
//   block) then switches the chain over. The header counts follow, and only
//   then are the old blocks marked free. A process killed at any moment leaves
//   either the old chain or the new one.
// - An append past the last record writes it into a free slot of the last
//   block first; it becomes visible when the block's record count grows.
// - Blobs are written to the .MB file before the record that points to them.
// - Pack writes a complete new file set and renames it into place.
// - Readers share the data lock while they read; writers own it.
// - A damaged table is never written to.
// - The block chain is read lazily: opening reads the header and the first
//   few blocks; the rest is walked as far as reads need and in full before
//   any write. Until then the record count is the header's, trusted only when
//   it fits the file and no write of ours was cut short (every write leaves
//   the change count odd while it runs and even once the header is true).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <numeric>
#include <set>

#include "blob.h"
#include "engine/codepage.h"
#include "engine/dbf/fileio.h"
#include "engine/error.h"
#include "engine/filelock.h"
#include "format.h"
#include "index.h"
#include "px.h"

namespace trv::px {

using dbf::File;
using dbf::le16;

namespace {

constexpr size_t kMaxWarnings = 200;
// Blocks walked at open before the header's record count is relied on.
constexpr size_t kEagerBlocks = 16;

// The change count a write leaves while it runs (odd) and once the header is
// true again (even).
uint16_t nextOdd(uint16_t c) { return uint16_t(c + ((c & 1) ? 2 : 1)); }
uint16_t nextEven(uint16_t c) { return uint16_t(c + ((c & 1) ? 1 : 2)); }

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return s;
}

using dbf::finishInterruptedPack;
using dbf::packJournalPath;
using dbf::writePackJournal;

struct BlockRef {
    uint16_t number = 0;
    uint32_t count = 0;
    uint32_t first = 0;  // record number of its first record
    std::string firstKey;  // key bytes of its first record (keyed tables), for the .PX
};

// The header of a new table: fields planned, names in the code page. Throws
// EngineError naming what does not fit.
Header planTable(const std::string& path, const std::vector<FieldDef>& fields, int keyFields, const std::string& codePage);

// Every companion of a table: NAME.MB, NAME.PX, NAME.VAL and the secondary
// indexes NAME.Xnn/.Ynn/.XGn/.YGn, matched without regard to case.
std::vector<std::string> companionFiles(const std::string& path, bool withMemo) {
    std::string base = dbf::baseName(path);
    std::string stem = lowerAscii(base.substr(0, base.rfind('.')));
    std::string dir = path.size() > base.size() ? path.substr(0, path.size() - base.size()) : std::string("./");
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name, ln = lowerAscii(n);
            if (ln.size() <= stem.size() + 1 || ln.compare(0, stem.size() + 1, stem + ".") != 0) continue;
            std::string ext = ln.substr(stem.size() + 1);
            bool index = ext.size() == 3 && (ext[0] == 'x' || ext[0] == 'y') &&
                         ((std::isxdigit(uint8_t(ext[1])) && std::isxdigit(uint8_t(ext[2]))) || (ext[1] == 'g' && std::isxdigit(uint8_t(ext[2]))));
            if ((withMemo && ext == "mb") || ext == "px" || ext == "val" || index) out.push_back(dir + n);
        }
        ::closedir(d);
    }
    return out;
}

class PxStore final : public TableStore {
public:
    PxStore(const std::string& path, const OpenOptions& options);

    TableType type() const override { return TableType::Paradox; }
    const std::string& path() const override { return path_; }
    const std::vector<FieldDef>& fields() const override { return defs_; }
    bool readOnly() const override { return !writeBlock_.empty(); }
    std::string codePage() const override { return cp_ ? cp_->name() : std::string(); }
    std::vector<std::string> warnings() const override { return warnings_; }

    uint32_t recordCount(bool refresh) override;
    bool isDeleted(uint32_t recno) override {
        reach(recno);
        return false;
    }
    void readDeletedFlags(uint32_t first, uint32_t n, std::vector<uint8_t>& out) override {
        if (n) reach(first + n - 1 < first ? UINT32_MAX : first + n - 1);
        out.assign(n, 0);
    }
    Value readValue(uint32_t recno, int field) override;
    void readRecord(uint32_t recno, std::vector<Value>& out) override;

    uint32_t appendRecord(const std::vector<Value>& values) override;
    void appendRecords(std::span<const std::vector<Value>> rows, size_t& appended) override;
    void updateRecord(uint32_t recno, const std::vector<Value>& values) override;
    bool deleteRecord(uint32_t recno) override;
    void zap(const ProgressFn& progress) override;
    void pack(const ProgressFn& progress) override;
    std::vector<IndexDef> indexes() const override;
    void regenerateIndexes(const ProgressFn& progress) override;
    void addIndex(const IndexDef& def, const ProgressFn& progress) override;
    void deleteIndex(const std::string& name) override;
    void restructure(const RestructureSpec& secdef, const ProgressFn& progress) override;

    uint32_t rawRecordSize() const override { return h_.recordSize; }
    void readRawRecords(uint32_t first, uint32_t n, std::vector<uint8_t>& out) override;
    Value valueFromRaw(const uint8_t* record, int field) override;

private:
    class ReadGuard {
    public:
        explicit ReadGuard(PxStore& s) : s_(s) {
            if (!s_.exclusive_ && s_.writeDepth_ == 0) {
                lockRange(s_.file_.fd(), kDataLockOffset, 1, LockMode::Shared);
                locked_ = true;
            }
        }
        ~ReadGuard() {
            if (locked_) unlockRange(s_.file_.fd(), kDataLockOffset, 1);
        }

    private:
        PxStore& s_;
        bool locked_ = false;
    };
    class WriteGuard {
    public:
        explicit WriteGuard(PxStore& s) : s_(s) {
            if (!s_.exclusive_ && s_.writeDepth_ == 0) lockRange(s_.file_.fd(), kDataLockOffset, 1, LockMode::Exclusive);
            ++s_.writeDepth_;
        }
        ~WriteGuard() {
            if (--s_.writeDepth_ == 0 && !s_.exclusive_) unlockRange(s_.file_.fd(), kDataLockOffset, 1);
        }

    private:
        PxStore& s_;
    };

    void readHeader();
    void chooseCodePage();
    void openBlobFile();
    bool refreshIfChanged();
    void openUnderLock();
    void loadDefs();
    bool headerLags() const;
    void resetChain();
    void stepChain(bool keep = false);
    void extendChain(uint32_t recno);
    void completeChain() { extendChain(UINT32_MAX); }
    void checkReachable(uint32_t recno);
    void reach(uint32_t recno);
    uint32_t physicalBlocks() const;
    void warn(const std::string& what);
    void damage(const std::string& what);
    void checkRecno(uint32_t recno, uint32_t count) const;
    size_t blockOf(uint32_t recno) const;
    const uint8_t* recordPtr(uint32_t recno);
    void loadBlock(size_t index);
    std::vector<uint8_t> blockRecords(size_t index);
    DecodeContext decodeContext(int64_t recno);
    void requireWritable(const char* action) const;
    void requireExclusive(const char* action) const;
    void checkValueCount(const std::vector<Value>& values) const;

    // Writing
    void beginWrite();
    struct PendingBlob {
        size_t field;
        std::string data;
    };
    void encodeRecord(const std::vector<Value>& values, const uint8_t* old, std::vector<uint8_t>& rec,
                      std::vector<PendingBlob>& blobs);
    void storeBlobs(std::vector<uint8_t>& rec, const std::vector<PendingBlob>& blobs);
    std::vector<Value> keyOf(const uint8_t* rec);
    int compareKeys(const std::vector<Value>& a, const std::vector<Value>& b) const;
    uint32_t keyPosition(const std::vector<Value>& key, bool& found, uint32_t skip);
    void replaceSegment(size_t lo, size_t k, const std::vector<uint8_t>& records);
    void appendToLastBlock(const std::vector<uint8_t>& rec);
    void writeHeaderCounts();
    void bumpChangeCount();

    // Indexes
    void checkPrimaryIndex();
    void findIndexes();
    void syncIndexes(bool all = true);
    void writeSecondary(const SecondarySpec& secdef, const std::string& xPath, const std::string& yPath);
    std::string pxPath() const;
    template <class F> void withExclusive(const char* action, F&& f);
    void rewrite(const std::vector<FieldDef>& defs, const std::vector<int>& source, uint16_t keyFields,
                 const ProgressFn& progress, const std::string& what);

    std::string path_;
    std::string name_;
    File file_;
    std::unique_ptr<MbFile> mb_;
    Header h_;
    Stamp stamp_;
    std::vector<FieldDef> defs_;
    std::shared_ptr<const CodePage> cp_;
    std::vector<std::string> warnings_;
    std::string writeBlock_;
    EngineError::Code writeBlockCode_ = EngineError::ReadOnly;
    bool exclusive_ = false;
    int writeDepth_ = 0;

    std::vector<BlockRef> blocks_;  // the chain as far as it has been walked
    uint32_t count_ = 0;            // the header's count until the chain is walked to its end
    uint32_t walked_ = 0;           // records in blocks_
    bool chainDone_ = true;
    bool headerCount_ = false;      // count_ is the header's, not yet confirmed
    uint16_t nextBlock_ = 0;        // where the walk goes on
    uint32_t physical_ = 0;
    uint64_t fileSize_ = 0;
    std::vector<bool> seen_;

    PrimaryIndex pxIndex_;
    // The chain change the .PX has yet to follow: blocks [lo, lo + k) replaced
    // by `made`; `several` when more than one happened (the .PX is rebuilt).
    struct ChainChange {
        bool pending = false, several = false;
        bool appendedLast = false;  // one record added past the last, no other moved
        size_t lo = 0, k = 0;
        std::vector<BlockSpan> made;
    } change_;
    void noteChange(size_t lo, size_t k, const std::vector<BlockRef>& made);
    std::map<std::string, SecondaryFile> secondaryFiles_;  // by .X path

    std::vector<uint8_t> cache_;  // the records of one block
    std::vector<uint8_t> recordCopy_;
    size_t cacheBlock_ = SIZE_MAX;

    std::vector<SecondaryIndex> secondary_;
};

PxStore::PxStore(const std::string& path, const OpenOptions& options)
    : path_(path), name_(dbf::baseName(path)), exclusive_(options.exclusive) {
    finishInterruptedPack(path);
    bool opened = false;
    if (!options.readOnly || options.exclusive) {
        opened = file_.open(path, File::Mode::ReadWrite);
        int err = opened ? 0 : errno;
        if (err == ENOENT) throw EngineError("Table does not exist: " + path, EngineError::NotFound);
        if (options.exclusive && (err == EACCES || err == EROFS || err == EPERM))
            throw EngineError(name_ + " is write-protected, so it cannot be opened exclusively", EngineError::ReadOnly);
    }
    if (!opened && !file_.open(path, File::Mode::ReadOnly)) {
        int err = errno;
        if (err == ENOENT) throw EngineError("Table does not exist: " + path, EngineError::NotFound);
        throw EngineError("Cannot open " + path + ": " + std::strerror(err));
    }
    if (options.exclusive) {
        if (!tryLockRange(file_.fd(), kOpenLockOffset, 1, LockMode::Exclusive))
            throw EngineError("Table is busy: " + name_ + " is open elsewhere", EngineError::Locked);
    } else if (!tryLockRange(file_.fd(), kOpenLockOffset, 1, LockMode::Shared)) {
        throw EngineError("Table is busy: " + name_ + " is open exclusively elsewhere", EngineError::Locked);
    }
    if (options.readOnly) writeBlock_ = name_ + " is open read-only";
    else if (!file_.writable()) writeBlock_ = name_ + " is write-protected";

    {
        ReadGuard g(*this);
        openUnderLock();
        checkPrimaryIndex();
        findIndexes();
    }
    // A writer killed after switching the chain but before it updated the
    // header leaves counts behind the blocks; finish its work.
    if (writeBlock_.empty() && headerLags()) {
        WriteGuard w(*this);
        refreshIfChanged();
        if (writeBlock_.empty() && headerLags()) {
            bumpChangeCount();
            writeHeaderCounts();
        }
    }
    if (count_ != h_.recordCount)
        warn("the header counts " + std::to_string(h_.recordCount) + " records but the blocks hold " + std::to_string(count_) +
             "; the blocks were read");
}

// Only the record count is judged: other programs keep the block counts of
// the header by rules of their own, and a sound file is never rewritten.
bool PxStore::headerLags() const { return count_ != h_.recordCount; }

void PxStore::openUnderLock() {
    readHeader();
    chooseCodePage();
    loadDefs();
    if (std::any_of(h_.fields.begin(), h_.fields.end(), [](const PxField& f) { return f.isBlob(); })) openBlobFile();
    resetChain();
}

void PxStore::loadDefs() {
    defs_.clear();
    for (auto& f : h_.fields) {
        f.name = cp_->toUtf8(f.rawName);
        FieldDef d;
        d.name = f.name;
        d.type = f.engineType;
        d.size = f.type == kBcd ? 32 : f.isBlob() ? int(f.leader()) : f.type == kAlpha || f.type == kBytes ? f.size : 0;
        d.decimals = f.decimals;
        d.required = false;
        d.nativeType = f.letter;
        defs_.push_back(d);
    }
}

void PxStore::warn(const std::string& what) {
    std::string msg = what.rfind(name_, 0) == 0 ? what : name_ + ": " + what;
    if (warnings_.size() >= kMaxWarnings) return;
    if (std::find(warnings_.begin(), warnings_.end(), msg) != warnings_.end()) return;
    warnings_.push_back(msg);
}

void PxStore::damage(const std::string& what) {
    warn(what);
    writeBlock_ = name_ + " is damaged (" + what + ")";
    writeBlockCode_ = EngineError::Damaged;
}

void PxStore::readHeader() {
    const uint64_t size = file_.size();
    std::vector<uint8_t> b(size_t(std::min<uint64_t>(size, 0x78)));
    b.resize(file_.readAt(0, b.data(), b.size()));
    if (b.size() >= 4) {
        size_t want = std::max<size_t>(le16(&b[2]), b.size());
        want = size_t(std::min<uint64_t>(want, size));
        b.resize(want);
        b.resize(file_.readAt(0, b.data(), want));
    }
    h_ = parseHeader(b, size, name_);
    stamp_ = parseStamp(b.data());
}

void PxStore::chooseCodePage() {
    std::string name;
    if (h_.codePage != 0) {
        name = codePageName(h_.codePage);
        if (name.empty()) warn("code page " + std::to_string(h_.codePage) + " is not known; text is read as CP437");
    }
    if (name.empty()) name = "CP437";
    cp_ = CodePage::get(name);
    if (!cp_) {
        warn("code page " + name + " cannot be converted on this system; text is read as CP437");
        cp_ = CodePage::get("CP437");
    }
    if (!cp_) throw EngineError("The CP437 code page is not available (iconv)");
}

void PxStore::openBlobFile() {
    std::string mbPath = dbf::findCompanion(path_, "mb");
    if (mbPath.empty()) {
        damage("its blob file " + dbf::baseName(dbf::companionName(path_, "mb")) + " is missing; blobs read as blank");
        return;
    }
    mb_ = std::make_unique<MbFile>();
    if (!mb_->open(mbPath, file_.writable() && writeBlock_.empty())) {
        mb_.reset();
        damage("its blob file " + dbf::baseName(mbPath) + " cannot be opened: " + std::strerror(errno));
        return;
    }
    if (!mb_->writable() && writeBlock_.empty()) writeBlock_ = dbf::baseName(mbPath) + " is write-protected";
    uint8_t head[3];
    if (mb_->file().readAt(0, head, 3) != 3 || head[0] != 0)
        damage(dbf::baseName(mbPath) + " does not start with a blob file header");
}

uint32_t PxStore::physicalBlocks() const {
    const uint64_t size = file_.size();
    if (size <= h_.headerSize) return 0;
    uint64_t n = (size - h_.headerSize + h_.blockSize() - 1) / h_.blockSize();
    return uint32_t(std::min<uint64_t>(n, kMaxBlocks));
}

void PxStore::resetChain() {
    blocks_.clear();
    walked_ = 0;
    count_ = 0;
    headerCount_ = false;
    cacheBlock_ = SIZE_MAX;
    fileSize_ = file_.size();
    physical_ = physicalBlocks();
    seen_.assign(size_t(physical_) + 1, false);
    nextBlock_ = h_.firstBlock;
    chainDone_ = nextBlock_ == 0;
    change_.pending = true;  // the chain may not be the one the .PX was written from
    change_.several = true;
    secondaryFiles_.clear();
    while (!chainDone_ && blocks_.size() < kEagerBlocks) stepChain();
    if (!chainDone_) {
        // The rest of the chain must be able to hold what the header counts
        // beyond the blocks walked; a cut-short write of ours (odd change
        // count) means the header may lag, so the chain is read in full.
        const uint64_t room = uint64_t(physical_ - std::min<uint32_t>(physical_, uint32_t(blocks_.size()))) * h_.recordsPerBlock();
        if ((h_.changeCount & 1) == 0 && h_.recordCount > walked_ && h_.recordCount - walked_ <= room) {
            count_ = h_.recordCount;
            headerCount_ = true;
            return;
        }
    }
    completeChain();
}

// One more block of the chain. A link out of the file, a block seen before or
// a block the file cuts off ends the walk; what was read before stays.
void PxStore::stepChain(bool keep) {
    const uint16_t n = nextBlock_;
    auto stop = [&](const std::string& what) {
        damage(what);
        chainDone_ = true;
    };
    if (n > physical_) return stop("a block link points to block " + std::to_string(n) + ", past the end of the file; the records from there on were skipped");
    if (seen_[n]) return stop("the block chain returns to block " + std::to_string(n) + "; the records from there on were skipped");
    seen_[n] = true;
    const uint32_t perBlock = h_.recordsPerBlock();
    const size_t keyLen = keyBytes(h_);
    const uint64_t at = h_.blockOffset(n);
    uint8_t small[kBlockHeader + 64];
    std::vector<uint8_t> big;
    uint8_t* bh = small;
    // A block about to be read is read whole, and its records kept.
    const size_t want = keep ? h_.blockSize() : kBlockHeader + keyLen;
    if (want > sizeof small) {
        big.resize(want);
        bh = big.data();
    }
    const size_t got = file_.readAt(at, bh, want);
    if (got < kBlockHeader) return stop("block " + std::to_string(n) + " is cut off; the records from there on were skipped");
    const uint16_t next = le16(bh);
    const int16_t last = int16_t(le16(bh + 4));
    uint32_t cnt = 0;
    if (last >= 0) {
        cnt = uint32_t(last) / h_.recordSize + 1;
        if (uint32_t(last) % h_.recordSize != 0 || cnt > perBlock) {
            cnt = std::min(cnt, perBlock);
            damage("block " + std::to_string(n) + " has a record count that does not fit it; " + std::to_string(cnt) + " records were read");
        }
        const uint64_t avail = fileSize_ > at + kBlockHeader ? (fileSize_ - at - kBlockHeader) / h_.recordSize : 0;
        if (cnt > avail) {
            damage("block " + std::to_string(n) + " is cut off after " + std::to_string(avail) + " of its " + std::to_string(cnt) + " records");
            cnt = uint32_t(avail);
        }
    }
    std::string firstKey;
    if (keyLen && cnt && got >= kBlockHeader + keyLen) firstKey.assign(reinterpret_cast<const char*>(bh + kBlockHeader), keyLen);
    if (keep && cnt && got >= kBlockHeader + size_t(cnt) * h_.recordSize) {
        cache_.assign(bh + kBlockHeader, bh + kBlockHeader + size_t(cnt) * h_.recordSize);
        cacheBlock_ = blocks_.size();
    }
    blocks_.push_back({n, cnt, walked_, std::move(firstKey)});
    walked_ += cnt;
    nextBlock_ = next;
    if (next == 0) chainDone_ = true;
}

// Walks on until record recno is in blocks_ or the chain ends; at its end the
// count is the chain's, with a note when the header said otherwise.
void PxStore::extendChain(uint32_t recno) {
    while (!chainDone_ && walked_ <= recno) {
        stepChain(recno - walked_ < h_.recordsPerBlock());
        if (headerCount_ && walked_ > count_) recno = UINT32_MAX;  // the header is wrong: find the real count
    }
    if (!chainDone_) return;
    if (headerCount_ && walked_ != count_)
        warn("the header counts " + std::to_string(count_) + " records but the blocks hold " + std::to_string(walked_) +
             "; the blocks were read");
    headerCount_ = false;
    count_ = walked_;
}

// Under the read lock: record recno is in blocks_, or a clean error says why not.
void PxStore::checkReachable(uint32_t recno) {
    if (!chainDone_ && recno < count_) {
        const uint32_t counted = count_;
        extendChain(recno);
        if (recno >= count_)
            throw EngineError(name_ + ": record " + std::to_string(uint64_t(recno) + 1) + " cannot be read: the header counts " +
                                  std::to_string(counted) + " records but the block chain holds " + std::to_string(count_),
                              EngineError::Damaged);
    }
    checkRecno(recno, count_);
}

void PxStore::reach(uint32_t recno) {
    if (chainDone_ || recno < walked_) {
        checkRecno(recno, count_);
        return;
    }
    ReadGuard g(*this);
    if (writeDepth_ == 0) refreshIfChanged();
    checkReachable(recno);
}

bool PxStore::refreshIfChanged() {
    uint8_t b[kStampBytes];
    if (file_.readAt(0, b, kStampBytes) != kStampBytes) return false;
    Stamp s = parseStamp(b);
    if (s == stamp_) return false;
    stamp_ = s;
    h_.recordCount = s.recordCount;
    h_.fileBlocks = s.fileBlocks;
    h_.firstBlock = s.firstBlock;
    h_.changeCount = s.changeCount;
    h_.usedBlocks = le16(b + kOffUsedBlocks);
    h_.lastBlock = le16(b + kOffLastBlock);
    resetChain();
    return true;
}

uint32_t PxStore::recordCount(bool refresh) {
    if (refresh) {
        ReadGuard g(*this);
        refreshIfChanged();
    }
    return count_;
}

void PxStore::checkRecno(uint32_t recno, uint32_t count) const {
    if (recno >= count)
        throw EngineError(name_ + ": record " + std::to_string(uint64_t(recno) + 1) + " does not exist (the table has " +
                              std::to_string(count) + ")",
                          EngineError::NotFound);
}

size_t PxStore::blockOf(uint32_t recno) const {
    // The last block whose first record is at or before recno and that holds it.
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), recno, [](uint32_t r, const BlockRef& b) { return r < b.first; });
    size_t i = size_t(it - blocks_.begin());
    while (i > 0 && (blocks_[i - 1].count == 0 || recno - blocks_[i - 1].first >= blocks_[i - 1].count)) --i;
    return i - 1;
}

void PxStore::loadBlock(size_t index) {
    const BlockRef& b = blocks_[index];
    cache_.resize(size_t(b.count) * h_.recordSize);
    size_t got = file_.readAt(h_.blockOffset(b.number) + kBlockHeader, cache_.data(), cache_.size());
    if (got != cache_.size()) {
        cacheBlock_ = SIZE_MAX;
        throw EngineError(name_ + ": block " + std::to_string(b.number) + " cannot be read; the file ends inside it", EngineError::Damaged);
    }
    cacheBlock_ = index;
}

const uint8_t* PxStore::recordPtr(uint32_t recno) {
    if (cacheBlock_ < blocks_.size()) {
        const BlockRef& b = blocks_[cacheBlock_];
        if (recno >= b.first && recno - b.first < b.count) return &cache_[size_t(recno - b.first) * h_.recordSize];
    }
    ReadGuard g(*this);
    if (writeDepth_ == 0) refreshIfChanged();
    checkReachable(recno);
    size_t i = blockOf(recno);
    if (cacheBlock_ != i) loadBlock(i);
    return &cache_[size_t(recno - blocks_[i].first) * h_.recordSize];
}

std::vector<uint8_t> PxStore::blockRecords(size_t index) {
    if (cacheBlock_ != index) loadBlock(index);
    return cache_;
}

DecodeContext PxStore::decodeContext(int64_t recno) {
    DecodeContext ctx;
    ctx.codePage = cp_.get();
    ctx.recno = recno;
    ctx.warn = [this](const std::string& w) { warn(w); };
    ctx.readBlob = [this](const PxField&, uint32_t offset, uint32_t length, std::string& out, std::string& why) {
        if (!mb_) {
            why = "cannot be read: the blob file is missing";
            return false;
        }
        return mb_->read(offset, length, out, why);
    };
    return ctx;
}

Value PxStore::readValue(uint32_t recno, int field) {
    if (field < 0 || size_t(field) >= h_.fields.size())
        throw EngineError(name_ + ": there is no field number " + std::to_string(field), EngineError::NotFound);
    const uint8_t* rec = recordPtr(recno);
    recordCopy_.assign(rec, rec + h_.recordSize);
    const uint8_t* copy = recordCopy_.data();
    return decodeField(copy, h_.fields[size_t(field)], decodeContext(recno));
}

void PxStore::readRecord(uint32_t recno, std::vector<Value>& out) {
    const uint8_t* rec = recordPtr(recno);
    recordCopy_.assign(rec, rec + h_.recordSize);
    const uint8_t* copy = recordCopy_.data();
    auto ctx = decodeContext(recno);
    out.resize(h_.fields.size());
    for (size_t i = 0; i < h_.fields.size(); ++i) out[i] = decodeField(copy, h_.fields[i], ctx);
}

void PxStore::readRawRecords(uint32_t first, uint32_t n, std::vector<uint8_t>& out) {
    out.clear();
    if (n == 0) return;
    checkRecno(first + n - 1 < first ? UINT32_MAX : first + n - 1, count_);
    out.reserve(size_t(n) * h_.recordSize);
    for (uint32_t r = first; r < first + n;) {
        const uint8_t* p = recordPtr(r);
        const BlockRef& b = blocks_[cacheBlock_];
        uint32_t take = std::min(first + n - r, b.first + b.count - r);
        out.insert(out.end(), p, p + size_t(take) * h_.recordSize);
        r += take;
    }
}

Value PxStore::valueFromRaw(const uint8_t* record, int field) {
    if (field < 0 || size_t(field) >= h_.fields.size())
        throw EngineError(name_ + ": there is no field number " + std::to_string(field), EngineError::NotFound);
    return decodeField(record, h_.fields[size_t(field)], decodeContext(-1));
}

// ---------------------------------------------------------------- writing

void PxStore::requireWritable(const char* action) const {
    if (!writeBlock_.empty()) throw EngineError(std::string("Cannot ") + action + ": " + writeBlock_, writeBlockCode_);
}

void PxStore::requireExclusive(const char* action) const {
    if (!exclusive_)
        throw EngineError(std::string("Cannot ") + action + " " + name_ + ": the table must be opened exclusively", EngineError::Locked);
}

void PxStore::checkValueCount(const std::vector<Value>& values) const {
    if (values.size() != h_.fields.size())
        throw EngineError(name_ + ": " + std::to_string(values.size()) + " values given for " + std::to_string(h_.fields.size()) +
                              " fields",
                          EngineError::InvalidValue);
}

void PxStore::bumpChangeCount() {
    h_.changeCount = nextOdd(h_.changeCount);
    uint8_t b[2];
    dbf::putLe16(b, h_.changeCount);
    file_.writeAt(kOffChangeCount, b, 2);
    stamp_.changeCount = h_.changeCount;
}

// Under the write lock: catch up with other writers. bumpChangeCount() then
// marks the table as changing before the first byte is written.
void PxStore::beginWrite() {
    refreshIfChanged();
    completeChain();
    if (!writeBlock_.empty()) requireWritable("change the table");
}

void PxStore::writeHeaderCounts() {
    h_.recordCount = count_;
    h_.usedBlocks = uint16_t(blocks_.size());
    h_.firstBlock = blocks_.empty() ? 0 : blocks_.front().number;
    h_.lastBlock = blocks_.empty() ? 0 : blocks_.back().number;
    h_.fileBlocks = uint16_t(physicalBlocks());
    uint8_t b[kStampBytes];
    if (file_.readAt(0, b, kStampBytes) != kStampBytes) throw EngineError(name_ + ": the header cannot be read", EngineError::Damaged);
    dbf::putLe32(b + kOffRecordCount, h_.recordCount);
    dbf::putLe16(b + kOffUsedBlocks, h_.usedBlocks);
    dbf::putLe16(b + kOffFileBlocks, h_.fileBlocks);
    dbf::putLe16(b + kOffFirstBlock, h_.firstBlock);
    dbf::putLe16(b + kOffLastBlock, h_.lastBlock);
    h_.changeCount = nextEven(h_.changeCount);
    dbf::putLe16(b + kOffChangeCount, h_.changeCount);
    file_.writeAt(0, b, kStampBytes);
    uint8_t mb[2];
    dbf::putLe16(mb, h_.fileBlocks);
    file_.writeAt(kOffMaxBlocks, mb, 2);
    stamp_ = parseStamp(b);
}

void PxStore::encodeRecord(const std::vector<Value>& values, const uint8_t* old, std::vector<uint8_t>& rec,
                           std::vector<PendingBlob>& blobs) {
    rec.assign(h_.recordSize, 0);
    blobs.clear();
    auto ctx = decodeContext(-1);
    for (size_t i = 0; i < h_.fields.size(); ++i) {
        const PxField& f = h_.fields[i];
        if (f.type == kAutoInc) {
            // Numbered at append, never changed afterwards.
            if (old) std::memcpy(&rec[f.offset], old + f.offset, f.size);
            continue;
        }
        if (old && f.isBlob() && decodeField(old, f, ctx) == values[i]) {
            // Unchanged blobs keep their place in the .MB file.
            std::memcpy(&rec[f.offset], old + f.offset, f.size);
            continue;
        }
        EncodedBlob blob;
        encodeField(rec.data(), f, values[i], *cp_, blob);
        if (!blob.present) continue;
        if (blob.data.size() <= f.leader()) {
            setBlobPointer(rec.data(), f, 0, uint32_t(blob.data.size()), 1);
        } else {
            if (!mb_) throw EngineError("Cannot store field " + f.name + ": the blob file of " + name_ + " is missing", EngineError::Damaged);
            blobs.push_back({i, std::move(blob.data)});
        }
    }
}

void PxStore::storeBlobs(std::vector<uint8_t>& rec, const std::vector<PendingBlob>& blobs) {
    for (const auto& b : blobs) {
        const PxField& f = h_.fields[b.field];
        uint32_t ptr = mb_->append(b.data, 1);
        setBlobPointer(rec.data(), f, ptr, uint32_t(b.data.size()), 1);
    }
}

std::vector<Value> PxStore::keyOf(const uint8_t* rec) {
    std::vector<Value> key;
    auto ctx = decodeContext(-1);
    for (size_t i = 0; i < h_.keyFields; ++i) key.push_back(decodeField(rec, h_.fields[i], ctx));
    return key;
}

int PxStore::compareKeys(const std::vector<Value>& a, const std::vector<Value>& b) const {
    // Sort orders other than "ascii" put upper and lower case together.
    const bool fold = !iequals(h_.sortOrderName, "ascii");
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        int c = fold ? Value::compare(a[i], b[i], true) : 0;
        if (c == 0) c = Value::compare(a[i], b[i], false);
        if (c != 0) return c;
    }
    return 0;
}

// First record whose key is not below `key`; found when one equals it
// (record `skip` itself is ignored, for updates).
uint32_t PxStore::keyPosition(const std::vector<Value>& key, bool& found, uint32_t skip) {
    found = false;
    // Keys loaded in order land past the last record: one comparison.
    if (count_ && compareKeys(keyOf(recordPtr(count_ - 1)), key) < 0) return count_;
    uint32_t lo = 0, hi = count_;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (compareKeys(keyOf(recordPtr(mid)), key) < 0) lo = mid + 1;
        else hi = mid;
    }
    // compareKeys breaks folded ties by exact order, so 0 means equal.
    for (uint32_t r = lo; r < count_; ++r) {
        if (r == skip) continue;
        found = compareKeys(keyOf(recordPtr(r)), key) == 0;
        break;
    }
    return lo;
}

// Replaces the k chain blocks from index lo with blocks holding `records`
// (k may be 0: new blocks go in before index lo).
void PxStore::replaceSegment(size_t lo, size_t k, const std::vector<uint8_t>& records) {
    const uint32_t rs = h_.recordSize, bs = h_.blockSize(), cap = h_.recordsPerBlock();
    const uint32_t n = uint32_t(records.size() / rs);
    const uint32_t blocksNeeded = n == 0 ? 0 : (n + cap - 1) / cap;
    const uint32_t per = blocksNeeded ? (n + blocksNeeded - 1) / blocksNeeded : 0;

    // Unlinked blocks are free; new ones go at the end of the file.
    const uint32_t physical = physicalBlocks();
    std::vector<bool> used(size_t(physical) + 1, false);
    for (const auto& b : blocks_) used[b.number] = true;
    std::vector<uint16_t> fresh;
    for (uint32_t i = 1; i <= physical && fresh.size() < blocksNeeded; ++i)
        if (!used[i]) fresh.push_back(uint16_t(i));
    for (uint32_t i = physical + 1; fresh.size() < blocksNeeded; ++i) {
        if (i > kMaxBlocks) throw EngineError(name_ + " is full: it has no room for another block", EngineError::General);
        fresh.push_back(uint16_t(i));
    }
    const uint16_t prevNum = lo > 0 ? blocks_[lo - 1].number : 0;
    const uint16_t nextNum = lo + k < blocks_.size() ? blocks_[lo + k].number : 0;

    std::vector<uint8_t> buf(bs);
    std::vector<BlockRef> made;
    for (uint32_t b = 0, done = 0; b < blocksNeeded; ++b) {
        uint32_t cnt = std::min(per, n - done);
        std::fill(buf.begin(), buf.end(), 0);
        dbf::putLe16(&buf[0], b + 1 < blocksNeeded ? fresh[b + 1] : nextNum);
        dbf::putLe16(&buf[2], b > 0 ? fresh[b - 1] : prevNum);
        dbf::putLe16(&buf[4], uint16_t(int16_t((int32_t(cnt) - 1) * int32_t(rs))));
        std::memcpy(&buf[kBlockHeader], &records[size_t(done) * rs], size_t(cnt) * rs);
        file_.writeAt(h_.blockOffset(fresh[b]), buf.data(), buf.size());
        std::string firstKey;
        if (h_.keyFields && cnt) firstKey.assign(reinterpret_cast<const char*>(&records[size_t(done) * rs]), keyBytes(h_));
        made.push_back({fresh[b], cnt, 0, std::move(firstKey)});
        done += cnt;
    }
    // The switch: one two-byte link.
    const uint16_t target = blocksNeeded ? fresh[0] : nextNum;
    uint8_t l[2];
    dbf::putLe16(l, target);
    file_.writeAt(prevNum ? h_.blockOffset(prevNum) : kOffFirstBlock, l, 2);
    if (nextNum) {
        dbf::putLe16(l, blocksNeeded ? fresh.back() : prevNum);
        file_.writeAt(h_.blockOffset(nextNum) + 2, l, 2);
    }
    std::vector<uint16_t> old;
    for (size_t i = lo; i < lo + k; ++i) old.push_back(blocks_[i].number);
    blocks_.erase(blocks_.begin() + long(lo), blocks_.begin() + long(lo + k));
    blocks_.insert(blocks_.begin() + long(lo), made.begin(), made.end());
    count_ = 0;
    for (auto& b : blocks_) {
        b.first = count_;
        count_ += b.count;
    }
    walked_ = count_;
    cacheBlock_ = SIZE_MAX;
    noteChange(lo, k, made);
    writeHeaderCounts();
    uint8_t freeMark[kBlockHeader] = {0, 0, 0, 0, 0, 0};
    dbf::putLe16(freeMark + 4, uint16_t(-int16_t(rs)));
    for (uint16_t num : old) file_.writeAt(h_.blockOffset(num), freeMark, kBlockHeader);
}

// A free slot of the last block; the record counts once the block says so.
void PxStore::appendToLastBlock(const std::vector<uint8_t>& rec) {
    BlockRef& last = blocks_.back();
    const uint64_t at = h_.blockOffset(last.number);
    file_.writeAt(at + kBlockHeader + uint64_t(last.count) * h_.recordSize, rec.data(), rec.size());
    uint8_t l[2];
    dbf::putLe16(l, uint16_t(int16_t(int32_t(last.count) * h_.recordSize)));
    file_.writeAt(at + 4, l, 2);
    if (last.count == 0 && h_.keyFields) last.firstKey.assign(reinterpret_cast<const char*>(rec.data()), keyBytes(h_));
    ++last.count;
    ++count_;
    walked_ = count_;
    cacheBlock_ = SIZE_MAX;
    noteChange(blocks_.size() - 1, 1, {last});
    writeHeaderCounts();
}

void PxStore::noteChange(size_t lo, size_t k, const std::vector<BlockRef>& made) {
    if (h_.keyFields == 0) return;
    if (change_.pending) {
        change_.several = true;
        return;
    }
    change_.pending = true;
    change_.lo = lo;
    change_.k = k;
    change_.made.clear();
    for (const auto& b : made) change_.made.push_back({b.number, b.count, b.firstKey});
}

uint32_t PxStore::appendRecord(const std::vector<Value>& values) {
    requireWritable("add a record");
    checkValueCount(values);
    WriteGuard g(*this);
    beginWrite();
    if (count_ == UINT32_MAX) throw EngineError(name_ + " is full", EngineError::General);
    std::vector<uint8_t> rec;
    std::vector<PendingBlob> blobs;
    encodeRecord(values, nullptr, rec, blobs);
    int32_t autoInc = 0;
    for (const auto& f : h_.fields) {
        if (f.type != kAutoInc) continue;
        if (autoInc == 0) {
            uint8_t b[4];
            autoInc = file_.readAt(kOffAutoInc, b, 4) == 4 ? int32_t(dbf::le32(b)) : h_.autoInc;
            if (autoInc == INT32_MAX) throw EngineError(name_ + ": the autoincrement numbers are used up", EngineError::General);
            autoInc = std::max(autoInc, 0) + 1;
        }
        putLong(&rec[f.offset], autoInc);
    }
    uint32_t pos = count_;
    if (h_.keyFields > 0) {
        bool found = false;
        pos = keyPosition(keyOf(rec.data()), found, UINT32_MAX);
        if (found) throw EngineError(name_ + ": the key of the new record is already in the table (key violation)", EngineError::KeyViolation);
    }
    bumpChangeCount();
    if (autoInc) {
        // The counter is saved before the record is visible: a crash may
        // skip a number but never hand one out twice.
        uint8_t b[4];
        dbf::putLe32(b, uint32_t(autoInc));
        file_.writeAt(kOffAutoInc, b, 4);
        h_.autoInc = autoInc;
    }
    storeBlobs(rec, blobs);
    const uint32_t per = h_.recordsPerBlock();
    if (pos == count_ && !blocks_.empty() && blocks_.back().count < per) {
        appendToLastBlock(rec);
        change_.appendedLast = true;
        syncIndexes();
        return pos;
    }
    // Past the last record a full last block stays as it is and a new one
    // follows, so that a load in key order leaves full blocks behind.
    if (blocks_.empty() || pos == count_) {
        replaceSegment(blocks_.size(), 0, rec);
        change_.appendedLast = true;
        syncIndexes();
        return pos;
    }
    size_t bi = pos == count_ ? blocks_.size() - 1 : blockOf(pos);
    std::vector<uint8_t> recs = blockRecords(bi);
    const size_t at = size_t(pos - blocks_[bi].first) * h_.recordSize;
    recs.insert(recs.begin() + long(at), rec.begin(), rec.end());
    replaceSegment(bi, 1, recs);
    syncIndexes();
    return pos;
}

// A table without a key, blobs or a counter takes the rows block by block:
// the last block's free slots in one write, then new blocks, and the header
// once; a keyed table places each row by its key.
void PxStore::appendRecords(std::span<const std::vector<Value>> rows, size_t& appended) {
    appended = 0;
    const bool plain = h_.keyFields == 0 && std::none_of(h_.fields.begin(), h_.fields.end(), [](const PxField& f) {
        return f.isBlob() || f.type == kAutoInc;
    });
    if (!plain || rows.size() < 2) return TableStore::appendRecords(rows, appended);
    requireWritable("add a record");
    const uint32_t rs = h_.recordSize;
    std::vector<uint8_t> recs, rec;
    recs.reserve(rows.size() * rs);
    std::vector<PendingBlob> blobs;
    size_t ok = 0;
    std::exception_ptr refused;
    for (const auto& values : rows) {
        try {
            checkValueCount(values);
            encodeRecord(values, nullptr, rec, blobs);
        } catch (const EngineError&) {
            refused = std::current_exception();
            break;
        }
        recs.insert(recs.end(), rec.begin(), rec.end());
        ++ok;
    }
    if (ok) {
        WriteGuard g(*this);
        beginWrite();
        if (uint64_t(count_) + ok >= UINT32_MAX) throw EngineError(name_ + " is full", EngineError::General);
        bumpChangeCount();
        size_t done = 0;
        if (!blocks_.empty() && blocks_.back().count < h_.recordsPerBlock()) {
            BlockRef& last = blocks_.back();
            done = std::min<size_t>(ok, h_.recordsPerBlock() - last.count);
            const uint64_t at = h_.blockOffset(last.number);
            file_.writeAt(at + kBlockHeader + uint64_t(last.count) * rs, recs.data(), done * rs);
            last.count += uint32_t(done);
            uint8_t l[2];
            dbf::putLe16(l, uint16_t(int16_t((int32_t(last.count) - 1) * int32_t(rs))));
            file_.writeAt(at + 4, l, 2);
            count_ += uint32_t(done);
            walked_ = count_;
            cacheBlock_ = SIZE_MAX;
        }
        if (done < ok) replaceSegment(blocks_.size(), 0, std::vector<uint8_t>(recs.begin() + long(done * rs), recs.end()));
        else writeHeaderCounts();
        appended = ok;
    }
    if (refused) std::rethrow_exception(refused);
}

void PxStore::updateRecord(uint32_t recno, const std::vector<Value>& values) {
    requireWritable("change a record");
    checkValueCount(values);
    WriteGuard g(*this);
    beginWrite();
    checkRecno(recno, count_);
    const size_t bi = blockOf(recno);
    std::vector<uint8_t> recs = blockRecords(bi);
    const uint32_t rs = h_.recordSize;
    const size_t at = size_t(recno - blocks_[bi].first) * rs;
    std::vector<uint8_t> old(recs.begin() + long(at), recs.begin() + long(at + rs)), rec;
    std::vector<PendingBlob> blobs;
    encodeRecord(values, old.data(), rec, blobs);
    if (rec == old && blobs.empty()) return;
    if (h_.keyFields > 0) {
        std::vector<Value> key = keyOf(rec.data());
        if (!(key == keyOf(old.data()))) {
            bool found = false;
            const uint32_t pos = keyPosition(key, found, recno);
            if (found) throw EngineError(name_ + ": the changed key is already in the table (key violation)", EngineError::KeyViolation);
            if (pos != recno && pos != recno + 1) {
                // The record moves: every block from its old place to the new
                // one is rewritten as one segment, so one link switches both.
                const size_t bp = blockOf(std::min(pos, count_ - 1));
                const size_t b0 = std::min(bi, bp), b1 = std::max(bi, bp);
                std::vector<uint8_t> all;
                for (size_t b = b0; b <= b1; ++b) {
                    std::vector<uint8_t> r = blockRecords(b);
                    all.insert(all.end(), r.begin(), r.end());
                }
                const uint32_t base = blocks_[b0].first;
                const uint32_t target = pos > recno ? pos - 1 : pos;  // its number once moved
                all.erase(all.begin() + long(size_t(recno - base) * rs), all.begin() + long(size_t(recno - base + 1) * rs));
                bumpChangeCount();
                storeBlobs(rec, blobs);
                all.insert(all.begin() + long(size_t(target - base) * rs), rec.begin(), rec.end());
                replaceSegment(b0, b1 - b0 + 1, all);
                syncIndexes();
                return;
            }
        }
    }
    bumpChangeCount();
    storeBlobs(rec, blobs);
    std::copy(rec.begin(), rec.end(), recs.begin() + long(at));
    replaceSegment(bi, 1, recs);
    syncIndexes();
}

bool PxStore::deleteRecord(uint32_t recno) {
    requireWritable("delete a record");
    WriteGuard g(*this);
    beginWrite();
    checkRecno(recno, count_);
    const size_t bi = blockOf(recno);
    std::vector<uint8_t> recs = blockRecords(bi);
    const size_t at = size_t(recno - blocks_[bi].first) * h_.recordSize;
    recs.erase(recs.begin() + long(at), recs.begin() + long(at + h_.recordSize));
    bumpChangeCount();
    replaceSegment(bi, 1, recs);
    syncIndexes();
    return true;
}

void PxStore::zap(const ProgressFn& progress) {
    requireExclusive("empty");
    requireWritable("empty the table");
    if (progress && !progress(0, "Emptying " + name_)) throw EngineError("Emptying " + name_ + " was cancelled", EngineError::Aborted);
    WriteGuard g(*this);
    beginWrite();
    bumpChangeCount();
    uint8_t zero[2] = {0, 0};
    file_.writeAt(kOffFirstBlock, zero, 2);  // from here on the table is empty
    blocks_.clear();
    count_ = walked_ = 0;
    chainDone_ = true;
    headerCount_ = false;
    cacheBlock_ = SIZE_MAX;
    noteChange(0, 0, {});
    change_.several = true;
    file_.truncate(h_.headerSize);
    writeHeaderCounts();
    if (mb_) mb_->clear();
    syncIndexes();
    if (progress) progress(100, "Emptied " + name_);
}

void PxStore::pack(const ProgressFn& progress) {
    requireExclusive("pack");
    requireWritable("pack the table");
    const std::string suffix = ".tmp-" + std::to_string(::getpid());
    const std::string tmpPath = path_ + suffix;
    const std::string mbTmp = mb_ ? mb_->path() + suffix : std::string();
    dbf::TempFiles cleanup;
    ::unlink(tmpPath.c_str());
    File out;
    if (!out.open(tmpPath, File::Mode::CreateNew)) throw EngineError("Cannot create " + tmpPath + ": " + std::strerror(errno));
    cleanup.add(tmpPath);
    if (!tryLockRange(out.fd(), kOpenLockOffset, 1, LockMode::Exclusive)) throw EngineError("Cannot lock " + tmpPath, EngineError::Locked);
    std::unique_ptr<MbFile> newMb;
    if (mb_) {
        ::unlink(mbTmp.c_str());
        MbFile::create(mbTmp);
        cleanup.add(mbTmp);
        newMb = std::make_unique<MbFile>();
        if (!newMb->open(mbTmp, true)) throw EngineError("Cannot open " + mbTmp + ": " + std::strerror(errno));
    }

    WriteGuard g(*this);
    refreshIfChanged();
    completeChain();
    requireWritable("pack the table");
    std::vector<uint8_t> head(h_.headerSize);
    if (file_.readAt(0, head.data(), head.size()) != head.size()) throw EngineError(name_ + ": the header cannot be read", EngineError::Damaged);
    const uint32_t rs = h_.recordSize, bs = h_.blockSize(), cap = h_.recordsPerBlock();
    std::vector<size_t> blobFields;
    for (size_t i = 0; i < h_.fields.size(); ++i)
        if (h_.fields[i].isBlob()) blobFields.push_back(i);

    std::vector<uint8_t> block(bs);
    uint32_t inBlock = 0, written = 0;
    uint16_t blockNo = 0;
    const uint32_t total = count_;
    const uint32_t totalBlocks = (total + cap - 1) / cap;
    auto flush = [&](bool lastOne) {
        dbf::putLe16(&block[0], lastOne ? 0 : uint16_t(blockNo + 1));
        dbf::putLe16(&block[2], uint16_t(blockNo - 1));
        dbf::putLe16(&block[4], uint16_t(int16_t((int32_t(inBlock) - 1) * int32_t(rs))));
        out.writeAt(h_.blockOffset(blockNo), block.data(), block.size());
    };
    for (uint32_t r = 0; r < total; ++r) {
        if (progress && r % 1024 == 0 && !progress(int(uint64_t(r) * 100 / std::max<uint32_t>(total, 1)), "Packing " + name_))
            throw EngineError("Packing " + name_ + " was cancelled", EngineError::Aborted);
        if (inBlock == 0) {
            ++blockNo;
            std::fill(block.begin(), block.end(), 0);
        }
        uint8_t* rec = &block[kBlockHeader + size_t(inBlock) * rs];
        std::memcpy(rec, recordPtr(r), rs);
        for (size_t fi : blobFields) {
            const PxField& f = h_.fields[fi];
            uint32_t off, len;
            uint16_t mod;
            getBlobPointer(rec, f, off, len, mod);
            if (len == 0 || off == 0) continue;
            std::string data, why;
            if (mb_->read(off, len, data, why)) {
                setBlobPointer(rec, f, newMb->append(data, mod), len, mod);
            } else {
                warn("record " + std::to_string(uint64_t(r) + 1) + ", field " + f.name + ": the blob " + why + "; pack dropped it");
                std::memset(rec + f.offset, 0, f.size);
            }
        }
        ++written;
        if (++inBlock == cap || written == total) {
            flush(blockNo == totalBlocks);
            inBlock = 0;
        }
    }
    dbf::putLe32(&head[kOffRecordCount], total);
    dbf::putLe16(&head[kOffUsedBlocks], blockNo);
    dbf::putLe16(&head[kOffFileBlocks], blockNo);
    dbf::putLe16(&head[kOffFirstBlock], blockNo ? 1 : 0);
    dbf::putLe16(&head[kOffLastBlock], blockNo);
    dbf::putLe16(&head[kOffMaxBlocks], blockNo);
    dbf::putLe16(&head[kOffChangeCount], nextEven(h_.changeCount));
    out.writeAt(0, head.data(), head.size());
    out.sync();
    if (newMb) newMb->file().sync();

    std::vector<std::pair<std::string, std::string>> moves;
    if (newMb) moves.emplace_back(mbTmp, mb_->path());
    moves.emplace_back(tmpPath, path_);
    writePackJournal(path_, moves);
    cleanup.keep();  // from here the journal owns the new files
    if (newMb) {
        if (::rename(mbTmp.c_str(), mb_->path().c_str()) != 0)
            throw EngineError("Cannot replace " + mb_->path() + ": " + std::strerror(errno));
        newMb->file().setPath(mb_->path());
    }
    if (::rename(tmpPath.c_str(), path_.c_str()) != 0) throw EngineError("Cannot replace " + path_ + ": " + std::strerror(errno));
    dbf::fsyncDirectoryOf(path_);
    ::unlink(packJournalPath(path_).c_str());
    out.setPath(path_);
    file_ = std::move(out);
    if (newMb) mb_ = std::move(newMb);
    readHeader();
    loadDefs();
    resetChain();
    syncIndexes();
    if (progress) progress(100, "Packed " + name_);
}

// ---------------------------------------------------------------- indexes

std::string PxStore::pxPath() const {
    std::string p = dbf::findCompanion(path_, "px");
    return p.empty() ? dbf::companionName(path_, "px") : p;
}

// The .PX is not needed to read the table (the block chain is in key order),
// so a missing or foreign one is only noted; the next write replaces it.
void PxStore::checkPrimaryIndex() {
    if (h_.keyFields == 0) return;
    const std::string p = dbf::findCompanion(path_, "px");
    if (p.empty()) return;
    try {
        IndexHeader ix = readIndexHeader(p);
        bool fits = ix.fileType == kFilePrimary && ix.fields.size() == h_.keyFields;
        for (size_t i = 0; fits && i < ix.fields.size(); ++i)
            fits = ix.fields[i].type == h_.fields[i].type && ix.fields[i].size == h_.fields[i].size;
        if (!fits) warn(dbf::baseName(p) + " does not match the key of the table; the next change writes it again");
        else if ((count_ == 0) != (ix.recordCount == 0))
            warn(dbf::baseName(p) + " is out of date; the next change writes it again");
    } catch (const EngineError& e) {
        warn(std::string(e.what()) + "; the next change writes it again");
    }
}

void PxStore::findIndexes() {
    secondaryFiles_.clear();
    std::vector<std::string> notes;
    secondary_ = findSecondaryIndexes(path_, h_, *cp_, notes);
    for (const auto& n : notes) warn(n);
}

std::vector<IndexDef> PxStore::indexes() const {
    std::vector<IndexDef> out;
    if (h_.keyFields > 0) {
        // The primary index has no name: an empty index name means key order.
        IndexDef d;
        d.primary = d.unique = true;
        for (size_t i = 0; i < h_.keyFields; ++i) d.fields += (i ? ";" : "") + h_.fields[i].name;
        out.push_back(d);
    }
    for (const auto& s : secondary_) out.push_back(s.def);
    return out;
}

namespace {

SecondarySpec specOf(const SecondaryIndex& s) {
    SecondarySpec sp;
    sp.name = s.def.name;
    sp.fields = s.fields;
    sp.caseInsensitive = s.def.caseInsensitive;
    sp.composite = s.composite;
    const std::string ext = dbf::extensionOf(s.xPath);
    sp.number = s.composite ? int(std::strtol(ext.substr(2).c_str(), nullptr, 16)) : s.fields.front() + 1;
    return sp;
}

} // namespace

void PxStore::writeSecondary(const SecondarySpec& secdef, const std::string& xPath, const std::string& yPath) {
    completeChain();
    std::vector<uint8_t> records;
    if (count_) readRawRecords(0, count_, records);
    std::vector<uint16_t> blockOf;
    blockOf.reserve(count_);
    for (const auto& b : blocks_) blockOf.insert(blockOf.end(), b.count, b.number);
    writeSecondaryIndex(xPath, yPath, h_, *cp_, secdef, records, blockOf);
}

// Under the write lock, after a change: every index file we keep is written
// again from the table as it now is.
void PxStore::syncIndexes(bool all) {
    if (!writeBlock_.empty() || h_.keyFields == 0) return;
    completeChain();  // after a pack or rewrite the new chain is walked only this far
    if (!writeBlock_.empty()) return;
    const std::string px = pxPath();
    const ChainChange change = std::move(change_);
    change_ = {};
    if (!all || !change.pending || change.several || !pxIndex_.update(px, change.lo, change.k, change.made)) {
        std::vector<BlockSpan> spans;
        spans.reserve(blocks_.size());
        for (const auto& b : blocks_) spans.push_back({b.number, b.count, b.firstKey});
        pxIndex_.rebuild(px, h_, spans);
    }
    if (!all || !h_.hasDataExtension()) return;
    const bool lastOnly = change.pending && !change.several && change.appendedLast && count_ > 0;
    std::vector<uint8_t> records, last;
    std::vector<uint16_t> blockOf;
    bool loaded = false;
    for (const auto& s : secondary_) {
        // Indexes we cannot write as they are (descending, not maintained)
        // are left alone; the engine orders by their fields itself.
        if (!s.maintained || !s.def.usable || s.def.descending) continue;
        SecondaryFile& file = secondaryFiles_[s.xPath];
        if (lastOnly) {
            if (last.empty()) {
                const uint8_t* p = recordPtr(count_ - 1);
                last.assign(p, p + h_.recordSize);
            }
            if (file.addLast(h_, *cp_, last.data(), blocks_.back().number)) continue;
        }
        if (!loaded) {
            if (count_) readRawRecords(0, count_, records);
            for (const auto& b : blocks_) blockOf.insert(blockOf.end(), b.count, b.number);
            loaded = true;
        }
        std::string x = s.xPath, y = s.yPath;
        if (y.empty()) {
            std::string ignored;
            secondaryIndexPaths(path_, specOf(s), ignored, y);
        }
        file.rebuild(x, y, h_, *cp_, specOf(s), records, blockOf);
    }
}

template <class F> void PxStore::withExclusive(const char* action, F&& f) {
    if (exclusive_) {
        f();
        return;
    }
    if (!tryLockRange(file_.fd(), kOpenLockOffset, 1, LockMode::Exclusive))
        throw EngineError(std::string("Cannot ") + action + " " + name_ + ": the table is open elsewhere", EngineError::Locked);
    exclusive_ = true;
    auto restore = [&] {
        exclusive_ = false;
        tryLockRange(file_.fd(), kOpenLockOffset, 1, LockMode::Shared);
    };
    try {
        f();
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

void PxStore::regenerateIndexes(const ProgressFn& progress) {
    requireWritable("regenerate the indexes");
    if (progress && !progress(0, "Regenerating the indexes of " + name_))
        throw EngineError("Regenerating the indexes of " + name_ + " was cancelled", EngineError::Aborted);
    WriteGuard g(*this);
    beginWrite();
    findIndexes();
    syncIndexes();
    if (progress) progress(100, "Regenerated the indexes of " + name_);
}

void PxStore::addIndex(const IndexDef& def, const ProgressFn& progress) {
    requireWritable("add an index");
    const std::string label = def.name.empty() ? def.fields : def.name;
    if (def.isExpression || (!def.expression.empty() && def.fields.empty()))
        throw EngineError("Cannot create index " + label + ": Paradox indexes are made of fields, not expressions", EngineError::NotSupported);
    if (def.descending || (def.unique && !def.primary) || !def.forExpression.empty())
        throw EngineError("Cannot create index " + label + ": Paradox indexes here are ascending or case-insensitive",
                          EngineError::NotSupported);
    std::vector<int> fields;
    for (size_t pos = 0; pos <= def.fields.size();) {
        size_t semi = def.fields.find(';', pos);
        if (semi == std::string::npos) semi = def.fields.size();
        std::string n = def.fields.substr(pos, semi - pos);
        n.erase(0, n.find_first_not_of(' '));
        n.erase(n.find_last_not_of(' ') + 1);
        pos = semi + 1;
        if (n.empty()) continue;
        auto it = std::find_if(defs_.begin(), defs_.end(), [&](const FieldDef& d) { return iequals(d.name, n); });
        if (it == defs_.end()) throw EngineError("Cannot create index " + label + ": " + name_ + " has no field " + n, EngineError::NotFound);
        const PxField& f = h_.fields[size_t(it - defs_.begin())];
        if (f.isBlob() || f.type == kBytes)
            throw EngineError("Cannot create index " + label + ": a " + engineTypeName(f.engineType) + " field cannot be indexed",
                              EngineError::InvalidValue);
        fields.push_back(int(it - defs_.begin()));
    }
    if (fields.empty()) throw EngineError("Cannot create index " + label + ": it names no field", EngineError::InvalidValue);
    if (progress && !progress(0, "Indexing " + name_)) throw EngineError("Indexing " + name_ + " was cancelled", EngineError::Aborted);

    if (def.primary) {
        if (h_.keyFields > 0) throw EngineError(name_ + " already has a primary key", EngineError::General);
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i] != int(i))
                throw EngineError("The primary key of a Paradox table must be its first fields, in order (" + defs_[size_t(fields[i])].name + ")",
                                  EngineError::InvalidValue);
        std::vector<int> same(defs_.size());
        std::iota(same.begin(), same.end(), 0);
        withExclusive("add a primary key to", [&] { rewrite(defs_, same, uint16_t(fields.size()), progress, "Keying"); });
        return;
    }
    if (h_.keyFields == 0)
        throw EngineError("Cannot create index " + label + ": " + name_ + " has no primary key, which a secondary index needs",
                          EngineError::NotSupported);
    SecondarySpec secdef;
    secdef.fields = fields;
    secdef.caseInsensitive = def.caseInsensitive;
    const std::string& first = defs_[size_t(fields.front())].name;
    secdef.composite = fields.size() > 1 || def.caseInsensitive || (!def.name.empty() && !iequals(def.name, first));
    secdef.name = secdef.composite ? def.name : first;
    if (secdef.name.empty()) throw EngineError("A composite or case-insensitive index needs a name", EngineError::InvalidValue);
    WriteGuard g(*this);
    beginWrite();
    findIndexes();
    for (const auto& s : secondary_)
        if (iequals(s.def.name, secdef.name) || (!secdef.composite && !s.composite && s.fields == fields))
            throw EngineError("Index " + secdef.name + " already exists", EngineError::General);
    std::string x, y;
    if (secdef.composite) {
        for (secdef.number = 0; secdef.number < 16; ++secdef.number) {
            secondaryIndexPaths(path_, secdef, x, y);
            if (::access(x.c_str(), F_OK) != 0 && ::access(y.c_str(), F_OK) != 0) break;
        }
        if (secdef.number == 16) throw EngineError(name_ + " has no room for another named index", EngineError::General);
    } else {
        secdef.number = fields.front() + 1;
    }
    secondaryIndexPaths(path_, secdef, x, y);
    writeSecondary(secdef, x, y);
    findIndexes();
    if (progress) progress(100, "Indexed " + name_);
}

void PxStore::deleteIndex(const std::string& name) {
    requireWritable("delete an index");
    WriteGuard g(*this);
    beginWrite();
    findIndexes();
    for (const auto& s : secondary_) {
        if (!iequals(s.def.name, name)) continue;
        for (const auto& p : {s.xPath, s.yPath})
            if (!p.empty() && ::unlink(p.c_str()) != 0 && errno != ENOENT)
                throw EngineError("Cannot delete " + p + ": " + std::strerror(errno));
        findIndexes();
        return;
    }
    if (h_.keyFields > 0 && name.empty()) {
        if (!secondary_.empty())
            throw EngineError("The primary key of " + name_ + " cannot go while secondary indexes depend on it", EngineError::General);
        std::vector<int> same(defs_.size());
        std::iota(same.begin(), same.end(), 0);
        withExclusive("delete the primary key of", [&] { rewrite(defs_, same, 0, {}, "Unkeying"); });
        return;
    }
    throw EngineError("Index does not exist: " + name, EngineError::NotFound);
}

void PxStore::restructure(const RestructureSpec& secdef, const ProgressFn& progress) {
    requireExclusive("restructure");
    requireWritable("restructure the table");
    if (secdef.source.size() != secdef.fields.size())
        throw EngineError("Restructure: " + std::to_string(secdef.source.size()) + " sources given for " +
                              std::to_string(secdef.fields.size()) + " fields",
                          EngineError::InvalidValue);
    for (int src : secdef.source)
        if (src < -1 || src >= int(defs_.size()))
            throw EngineError("Restructure: " + name_ + " has no field number " + std::to_string(src), EngineError::InvalidValue);
    int keys = secdef.keyFields;
    if (keys < 0) {
        keys = h_.keyFields;
        for (int i = 0; i < keys; ++i)
            if (size_t(i) >= secdef.source.size() || secdef.source[size_t(i)] != i)
                throw EngineError("Field " + defs_[size_t(i)].name + " belongs to the primary key; it must stay in its place",
                                  EngineError::InvalidValue);
    }
    rewrite(secdef.fields, secdef.source, uint16_t(keys), progress, "Restructuring");
}

// Writes the table anew with other fields and key through new files renamed
// into place (the pack journal finishes the renames after a crash). Nothing
// changes when a value does not fit, a key repeats or progress says stop.
void PxStore::rewrite(const std::vector<FieldDef>& defs, const std::vector<int>& source, uint16_t keyFields,
                      const ProgressFn& progress, const std::string& what) {
    requireWritable("rewrite the table");
    Header nh = planTable(path_, defs, keyFields, cp_->name());
    nh.tableName = name_;
    const bool blobs = std::any_of(nh.fields.begin(), nh.fields.end(), [](const PxField& f) { return f.isBlob(); });
    const std::string suffix = ".tmp-" + std::to_string(::getpid());
    const std::string tmpPath = path_ + suffix;
    const std::string mbFinal = mb_ ? mb_->path() : dbf::companionName(path_, "mb");
    const std::string mbTmp = mbFinal + suffix;
    dbf::TempFiles cleanup;
    ::unlink(tmpPath.c_str());
    File out;
    if (!out.open(tmpPath, File::Mode::CreateNew)) throw EngineError("Cannot create " + tmpPath + ": " + std::strerror(errno));
    cleanup.add(tmpPath);
    if (!tryLockRange(out.fd(), kOpenLockOffset, 1, LockMode::Exclusive)) throw EngineError("Cannot lock " + tmpPath, EngineError::Locked);
    std::unique_ptr<MbFile> newMb;
    if (blobs) {
        ::unlink(mbTmp.c_str());
        MbFile::create(mbTmp);
        cleanup.add(mbTmp);
        newMb = std::make_unique<MbFile>();
        if (!newMb->open(mbTmp, true)) throw EngineError("Cannot open " + mbTmp + ": " + std::strerror(errno));
    }

    WriteGuard g(*this);
    beginWrite();
    const uint32_t total = count_, rs = nh.recordSize;
    std::vector<uint8_t> recs(size_t(total) * rs, 0);
    std::vector<Value> vals;
    DecodeContext ctx;
    ctx.codePage = cp_.get();
    int32_t autoInc = h_.autoInc;
    // The same fields in the same places (a key added or dropped, a pack):
    // records are taken as they lie, without decoding and encoding each field.
    bool sameLayout = !blobs && nh.recordSize == h_.recordSize && nh.fields.size() == h_.fields.size();
    for (size_t i = 0; sameLayout && i < nh.fields.size(); ++i)
        sameLayout = source[i] == int(i) && nh.fields[i].type == h_.fields[i].type &&
                     nh.fields[i].size == h_.fields[i].size && nh.fields[i].offset == h_.fields[i].offset;
    for (uint32_t r = 0; r < total; ++r) {
        if (progress && r % 1024 == 0 && !progress(int(uint64_t(r) * 90 / std::max<uint32_t>(total, 1)), what + " " + name_))
            throw EngineError(what + " " + name_ + " was cancelled", EngineError::Aborted);
        uint8_t* rec = &recs[size_t(r) * rs];
        if (sameLayout) {
            std::memcpy(rec, recordPtr(r), rs);
            continue;
        }
        readRecord(r, vals);
        for (size_t i = 0; i < nh.fields.size(); ++i) {
            const PxField& f = nh.fields[i];
            Value v = source[i] >= 0 ? vals[size_t(source[i])] : Value::null();
            if (f.type == kAutoInc && source[i] < 0) v = Value::integer(int64_t(r) + 1);
            EncodedBlob blob;
            try {
                encodeField(rec, f, v, *cp_, blob);
            } catch (const EngineError& e) {
                throw EngineError("Record " + std::to_string(uint64_t(r) + 1) + ": " + e.what(), e.code());
            }
            if (!blob.present) continue;
            if (blob.data.size() <= f.leader()) setBlobPointer(rec, f, 0, uint32_t(blob.data.size()), 1);
            else setBlobPointer(rec, f, newMb->append(blob.data, 1), uint32_t(blob.data.size()), 1);
        }
    }
    if (std::any_of(nh.fields.begin(), nh.fields.end(), [](const PxField& f) { return f.type == kAutoInc; }))
        autoInc = std::max<int32_t>(autoInc, int32_t(total));
    // A key the table did not have (or had otherwise) needs the records in its order.
    bool sameKey = keyFields == h_.keyFields;
    for (size_t i = 0; sameKey && i < keyFields; ++i) sameKey = source[i] == int(i) && nh.fields[i].type == h_.fields[i].type;
    std::vector<uint32_t> order(total);
    std::iota(order.begin(), order.end(), 0u);
    if (keyFields > 0 && !sameKey) {
        const bool fold = !iequals(nh.sortOrderName, "ascii");
        std::vector<std::vector<Value>> keys(total);
        for (uint32_t r = 0; r < total; ++r)
            for (size_t i = 0; i < keyFields; ++i) keys[r].push_back(decodeField(&recs[size_t(r) * rs], nh.fields[i], ctx));
        auto cmp = [&](uint32_t a, uint32_t b) {
            for (size_t i = 0; i < keyFields; ++i) {
                int c = fold ? Value::compare(keys[a][i], keys[b][i], true) : 0;
                if (c == 0) c = Value::compare(keys[a][i], keys[b][i], false);
                if (c != 0) return c;
            }
            return 0;
        };
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return cmp(a, b) < 0; });
        for (uint32_t i = 1; i < total; ++i)
            if (cmp(order[i - 1], order[i]) == 0)
                throw EngineError(name_ + ": records " + std::to_string(uint64_t(order[i - 1]) + 1) + " and " +
                                      std::to_string(uint64_t(order[i]) + 1) + " have the same key (key violation)",
                                  EngineError::KeyViolation);
    }
    const uint32_t bs = nh.blockSize(), cap = nh.recordsPerBlock();
    const uint32_t blocks = (total + cap - 1) / cap;
    if (blocks > kMaxBlocks) throw EngineError(name_ + " would need more than 65535 blocks", EngineError::General);
    std::vector<uint8_t> block(bs);
    for (uint32_t b = 0; b < blocks; ++b) {
        std::fill(block.begin(), block.end(), 0);
        const uint32_t first = b * cap, cnt = std::min(cap, total - first);
        dbf::putLe16(&block[0], uint16_t(b + 1 < blocks ? b + 2 : 0));
        dbf::putLe16(&block[2], uint16_t(b));
        dbf::putLe16(&block[4], uint16_t(int16_t((int32_t(cnt) - 1) * int32_t(rs))));
        for (uint32_t i = 0; i < cnt; ++i) std::memcpy(&block[kBlockHeader + size_t(i) * rs], &recs[size_t(order[first + i]) * rs], rs);
        out.writeAt(nh.blockOffset(uint16_t(b + 1)), block.data(), bs);
    }
    nh.recordCount = total;
    nh.usedBlocks = nh.fileBlocks = nh.lastBlock = uint16_t(blocks);
    nh.firstBlock = uint16_t(blocks ? 1 : 0);
    nh.autoInc = autoInc;
    nh.changeCount = nextEven(h_.changeCount);
    std::vector<uint8_t> head = buildHeader(nh);
    out.writeAt(0, head.data(), head.size());
    out.sync();
    if (newMb) newMb->file().sync();
    if (progress && !progress(95, what + " " + name_)) throw EngineError(what + " " + name_ + " was cancelled", EngineError::Aborted);

    std::vector<std::pair<std::string, std::string>> moves;
    if (newMb) moves.emplace_back(mbTmp, mbFinal);
    moves.emplace_back(tmpPath, path_);
    writePackJournal(path_, moves);
    cleanup.keep();  // from here the journal owns the new files
    if (newMb && ::rename(mbTmp.c_str(), mbFinal.c_str()) != 0) throw EngineError("Cannot replace " + mbFinal + ": " + std::strerror(errno));
    if (::rename(tmpPath.c_str(), path_.c_str()) != 0) throw EngineError("Cannot replace " + path_ + ": " + std::strerror(errno));
    dbf::fsyncDirectoryOf(path_);
    ::unlink(packJournalPath(path_).c_str());
    if (!newMb && mb_) ::unlink(mb_->path().c_str());
    out.setPath(path_);
    file_ = std::move(out);
    if (newMb) newMb->file().setPath(mbFinal);
    mb_ = std::move(newMb);
    readHeader();
    loadDefs();
    resetChain();

    // Indexes over fields that are gone (or over a key that is gone) go with them.
    if (h_.keyFields == 0) {
        std::string px = dbf::findCompanion(path_, "px");
        if (!px.empty()) ::unlink(px.c_str());
    }
    for (const auto& s : secondary_) {
        bool keep = h_.keyFields > 0 && s.def.usable;
        std::string rest = s.def.fields;
        for (size_t pos = 0; keep && pos <= rest.size();) {
            size_t semi = rest.find(';', pos);
            if (semi == std::string::npos) semi = rest.size();
            std::string n = rest.substr(pos, semi - pos);
            pos = semi + 1;
            keep = std::any_of(defs_.begin(), defs_.end(), [&](const FieldDef& d) { return iequals(d.name, n); });
        }
        if (!keep)
            for (const auto& p : {s.xPath, s.yPath})
                if (!p.empty()) ::unlink(p.c_str());
    }
    findIndexes();
    syncIndexes();
    if (progress) progress(100, what + " " + name_ + " done");
}

// ---------------------------------------------------------------- create

PxField planField(const FieldDef& d) {
    PxField f;
    auto bad = [&](const std::string& what) { throw EngineError("Field " + d.name + ": " + what, EngineError::InvalidValue); };
    auto sized = [&](uint8_t type, int lo, int hi, int def) {
        int s = d.size > 0 ? d.size : def;
        if (s < lo || s > hi) bad("a size of " + std::to_string(s) + " is not possible (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
        f.type = type;
        f.size = uint16_t(s);
    };
    auto blob = [&](uint8_t type, int minLeader, int defLeader) {
        int s = d.size > 0 ? d.size : defLeader;
        if (s < minLeader || s > 240) bad("a leader of " + std::to_string(s) + " bytes is not possible (" + std::to_string(minLeader) + " to 240)");
        f.type = type;
        f.size = uint16_t(s + kBlobTail);
    };
    const char nt = d.nativeType;
    switch (d.type) {
    case FieldType::String: sized(kAlpha, 1, 255, 0); break;
    case FieldType::SmallInt: f.type = kShort; break;
    case FieldType::Integer:
    case FieldType::Word: f.type = kLong; break;
    case FieldType::AutoInc: f.type = kAutoInc; break;
    case FieldType::Boolean: f.type = kLogical; break;
    case FieldType::Float: f.type = nt == '$' ? kMoney : kNumber; break;
    case FieldType::Currency: f.type = nt == 'N' ? kNumber : kMoney; break;
    case FieldType::BCD:
        if (d.decimals < 0 || d.decimals > 32) bad(std::to_string(d.decimals) + " decimals are not possible (0 to 32)");
        f.type = kBcd;
        f.decimals = d.decimals;
        break;
    case FieldType::Date: f.type = kDate; break;
    case FieldType::Time: f.type = kTime; break;
    case FieldType::DateTime: f.type = kTimestamp; break;
    case FieldType::Bytes:
    case FieldType::VarBytes: sized(kBytes, 1, 255, 0); break;
    case FieldType::Memo: blob(kMemo, 1, 10); break;
    case FieldType::FmtMemo: blob(kFmtMemo, 0, 0); break;
    case FieldType::Blob:
    case FieldType::TypedBinary: blob(kBlob, 0, 0); break;
    case FieldType::Graphic: blob(kGraphic, 0, 0); break;
    case FieldType::ParadoxOle:
    case FieldType::DBaseOle: blob(kOle, 0, 0); break;
    default:
        throw EngineError("Field " + d.name + ": Paradox tables have no field for " + engineTypeName(d.type) + " values",
                          EngineError::NotSupported);
    }
    int fixed = 0;
    describeType(f.type, f.letter, f.engineType, fixed);
    if (fixed) f.size = uint16_t(fixed);
    return f;
}

Header planTable(const std::string& path, const std::vector<FieldDef>& fields, int keyFields, const std::string& codePage) {
    if (fields.empty()) throw EngineError("A table needs at least one field", EngineError::InvalidValue);
    if (fields.size() > 255) throw EngineError("Paradox tables hold at most 255 fields", EngineError::InvalidValue);
    if (keyFields < 0 || size_t(keyFields) > fields.size())
        throw EngineError("The key cannot have " + std::to_string(keyFields) + " fields", EngineError::InvalidValue);
    std::string cpName = CodePage::canonicalName(codePage.empty() ? "CP1252" : codePage);
    auto cp = cpName.empty() ? nullptr : CodePage::get(cpName);
    if (!cp) throw EngineError("Code page " + codePage + " is not known", EngineError::NotSupported);
    Header h;
    h.codePage = codePageNumber(cpName);
    if (h.codePage == 0) throw EngineError("Code page " + cpName + " cannot be recorded in a Paradox table", EngineError::NotSupported);
    sortOrderFor(h.codePage, h.sortOrder, h.sortOrderName);
    h.versionId = 12;
    h.keyFields = uint16_t(keyFields);
    h.fileType = keyFields > 0 ? kFileIndexed : kFileUnindexed;
    std::set<std::string> seen;
    uint32_t offset = 0;
    size_t namesBytes = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        const FieldDef& d = fields[i];
        PxField f = planField(d);
        if (d.name.empty()) throw EngineError("A field has no name", EngineError::InvalidValue);
        std::string bad;
        if (!cp->fromUtf8(d.name, f.rawName, &bad) || f.rawName.find('\0') != std::string::npos)
            throw EngineError("Field " + d.name + ": the name cannot be written in code page " + cpName, EngineError::InvalidValue);
        if (f.rawName.size() > 25) throw EngineError("Field " + d.name + ": names are at most 25 characters long", EngineError::InvalidValue);
        if (!seen.insert(foldCase(d.name)).second) throw EngineError("Field " + d.name + " is defined twice", EngineError::InvalidValue);
        if (i < size_t(keyFields) && (f.isBlob() || f.type == kBytes))
            throw EngineError("Field " + d.name + ": a " + engineTypeName(f.engineType) + " field cannot be part of the key",
                              EngineError::InvalidValue);
        f.name = d.name;
        f.offset = offset;
        offset += f.size;
        namesBytes += f.rawName.size() + 1;
        h.fields.push_back(f);
    }
    if (offset > 32768 - kBlockHeader)
        throw EngineError("The fields need " + std::to_string(offset) + " bytes per record; at most " +
                              std::to_string(32768 - kBlockHeader) + " are possible",
                          EngineError::InvalidValue);
    h.recordSize = uint16_t(offset);
    h.blockKb = 4;
    while (uint32_t(h.blockKb) * 1024 < offset + kBlockHeader) h.blockKb = uint8_t(h.blockKb * 2);
    const size_t need = 0x78 + fields.size() * 8 + 4 + 261 + namesBytes + h.sortOrderName.size() + 1;
    h.headerSize = uint16_t((need + 0x7FF) / 0x800 * 0x800);
    h.tableName = dbf::baseName(path);

    return h;
}

} // namespace

std::unique_ptr<TableStore> open(const std::string& path, const OpenOptions& options) {
    return std::make_unique<PxStore>(path, options);
}

void create(const std::string& path, const std::vector<FieldDef>& fields, int keyFields, const CreateOptions& options) {
    Header h = planTable(path, fields, keyFields, options.codePage);
    std::vector<uint8_t> bytes = buildHeader(h);
    const bool blobs = std::any_of(h.fields.begin(), h.fields.end(), [](const PxField& f) { return f.isBlob(); });
    File f;
    if (!f.open(path, File::Mode::CreateNew)) {
        if (errno == EEXIST) throw EngineError("Cannot create " + path + ": the file already exists");
        throw EngineError("Cannot create " + path + ": " + std::strerror(errno));
    }
    try {
        f.writeAt(0, bytes.data(), bytes.size());
        // Companions of an earlier table of this name belong to nobody now.
        for (const auto& stale : companionFiles(path, true)) ::unlink(stale.c_str());
        if (blobs) MbFile::create(dbf::companionName(path, "mb"));
        if (keyFields > 0) writePrimaryIndex(dbf::companionName(path, "px"), h, {});
    } catch (...) {
        f.close();
        ::unlink(path.c_str());
        throw;
    }
}

void create(const std::string& path, const std::vector<FieldDef>& fields, const std::vector<IndexDef>& indexes,
            const CreateOptions& options) {
    int keyFields = 0;
    std::vector<IndexDef> secondary;
    for (const auto& ix : indexes) {
        if (!ix.primary) {
            secondary.push_back(ix);
            continue;
        }
        if (ix.isExpression)
            throw EngineError("Cannot create index " + ix.name + ": Paradox keys are made of fields", EngineError::NotSupported);
        std::vector<std::string> names;
        for (size_t pos = 0; pos <= ix.fields.size();) {
            size_t semi = ix.fields.find(';', pos);
            if (semi == std::string::npos) semi = ix.fields.size();
            if (semi > pos) names.push_back(ix.fields.substr(pos, semi - pos));
            pos = semi + 1;
        }
        if (names.empty() || names.size() > fields.size())
            throw EngineError("The primary key names no fields", EngineError::InvalidValue);
        for (size_t i = 0; i < names.size(); ++i)
            if (!iequals(names[i], fields[i].name))
                throw EngineError("The primary key of a Paradox table must be its first fields, in order (" + names[i] + ")",
                                  EngineError::InvalidValue);
        keyFields = int(names.size());
    }
    create(path, fields, keyFields, options);
    if (secondary.empty()) return;
    try {
        auto store = open(path, OpenOptions{true, false});
        for (const auto& ix : secondary) store->addIndex(ix, {});
    } catch (...) {
        try {
            deleteFiles(path);
        } catch (...) {
        }
        throw;
    }
}

void deleteFiles(const std::string& path) {
    File f;
    if (!f.open(path, File::Mode::ReadWrite) && !f.open(path, File::Mode::ReadOnly)) {
        if (errno == ENOENT) throw EngineError("Table does not exist: " + path, EngineError::NotFound);
        throw EngineError("Cannot open " + path + ": " + std::strerror(errno));
    }
    bool free = f.writable() ? tryLockRange(f.fd(), kOpenLockOffset, 1, LockMode::Exclusive)
                             : tryLockRange(f.fd(), kOpenLockOffset, 1, LockMode::Shared);
    if (!free) throw EngineError("Table is busy: " + dbf::baseName(path) + " is open elsewhere", EngineError::Locked);
    std::vector<std::string> victims = companionFiles(path, true);
    for (const auto& v : victims)
        if (::unlink(v.c_str()) != 0 && errno != ENOENT) throw EngineError("Cannot delete " + v + ": " + std::strerror(errno));
    if (::unlink(path.c_str()) != 0) throw EngineError("Cannot delete " + path + ": " + std::strerror(errno));
}

} // namespace trv::px
