#include "index.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

#include "engine/dbf/fileio.h"
#include "engine/error.h"

namespace trv::px {

using dbf::File;
using dbf::le16;
using dbf::le32;

namespace {

constexpr uint16_t kHeaderChunk = 0x800;

[[noreturn]] void damaged(const std::string& name, const std::string& what) {
    throw EngineError(name + " is not a sound Paradox index: " + what, EngineError::Damaged);
}

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return s;
}

bool isXFile(uint8_t t) { return t == kFileXPlain || t == kFileX || t == kFileXGPlain || t == kFileXG; }

size_t tableNameLength(uint8_t versionId) { return versionId >= 12 ? 261 : 79; }

// The small numbers of index entries are stored like Paradox short fields.
void putIndexShort(uint8_t* p, uint32_t v) {
    const uint16_t u = uint16_t(std::min<uint32_t>(v, 0x7FFF)) ^ 0x8000;
    p[0] = uint8_t(u >> 8);
    p[1] = uint8_t(u);
}

// Replaces `path` with a file written under a temporary name, so that no
// reader ever sees half an index.
void replaceFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    File f;
    if (!f.open(tmp, File::Mode::CreateNew)) throw EngineError("Cannot create " + tmp + ": " + std::strerror(errno));
    try {
        // No sync: an index is rebuilt from the table whenever it is in doubt.
        f.writeAt(0, bytes.data(), bytes.size());
        f.close();
        if (::rename(tmp.c_str(), path.c_str()) != 0) throw EngineError("Cannot replace " + path + ": " + std::strerror(errno));
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
}

struct TreeEntry {
    std::string key;
    uint16_t pointer = 0;
    uint32_t count = 0;
};

// The shape of a .PX or .Y file: levels[0] is level 1, whose entries point
// into the indexed file; each level above holds one entry per block of the
// level below (its first key and the sum of its counts). Blocks are filled in
// order and numbered from the root down, so an entry's place follows from its
// level and position alone.
struct TreeImage {
    size_t keySize = 0;
    uint32_t rs = 0, bs = 0, cap = 0;
    uint8_t blockKb = 0;
    std::vector<std::vector<TreeEntry>> levels;
    std::vector<uint32_t> firstNumber;  // block number of each level's first block
    uint32_t totalBlocks = 0, totalEntries = 0;

    uint64_t entryOffset(size_t level, size_t i) const {
        const uint32_t number = firstNumber[level] + uint32_t(i / cap);
        return kHeaderChunk + uint64_t(number - 1) * bs + kBlockHeader + uint64_t(i % cap) * rs;
    }
    uint64_t blockOffset(size_t level, size_t i) const {
        return kHeaderChunk + uint64_t(firstNumber[level] + uint32_t(i / cap) - 1) * bs;
    }
};

void putEntry(uint8_t* r, const TreeEntry& e, size_t keySize) {
    std::memset(r, 0, keySize);
    std::memcpy(r, e.key.data(), std::min(e.key.size(), keySize));
    putIndexShort(r + keySize, e.pointer);
    putIndexShort(r + keySize + 2, e.count);
    putIndexShort(r + keySize + 4, 0);
}

TreeImage planTree(const Header& table, const std::vector<PxField>& fields, const std::vector<TreeEntry>& level1) {
    TreeImage t;
    for (const auto& f : fields) t.keySize += f.size;
    t.rs = uint32_t(t.keySize + 6);
    t.blockKb = table.blockKb;
    while ((uint32_t(t.blockKb) * 1024 - kBlockHeader) / t.rs < 2 && t.blockKb < 32) t.blockKb = uint8_t(t.blockKb * 2);
    t.bs = uint32_t(t.blockKb) * 1024;
    t.cap = (t.bs - kBlockHeader) / t.rs;
    if (!level1.empty()) {
        t.levels.push_back(level1);
        while (t.levels.back().size() > t.cap) {
            const auto& below = t.levels.back();
            std::vector<TreeEntry> up;
            for (size_t i = 0; i < below.size(); i += t.cap) {
                TreeEntry e{below[i].key, 0, 0};
                for (size_t j = i; j < std::min(below.size(), i + t.cap); ++j) e.count += below[j].count;
                up.push_back(std::move(e));
            }
            t.levels.push_back(std::move(up));
        }
    }
    // Number the blocks from the root down.
    t.firstNumber.resize(t.levels.size());
    for (size_t l = t.levels.size(); l-- > 0;) {
        t.firstNumber[l] = t.totalBlocks + 1;
        t.totalBlocks += uint32_t((t.levels[l].size() + t.cap - 1) / t.cap);
        t.totalEntries += uint32_t(t.levels[l].size());
    }
    for (size_t l = 1; l < t.levels.size(); ++l)
        for (size_t i = 0; i < t.levels[l].size(); ++i) t.levels[l][i].pointer = uint16_t(t.firstNumber[l - 1] + i);
    return t;
}

// The file of a planned tree: the root comes first in the chain, then each
// level down to level 1.
std::vector<uint8_t> writeTree(uint8_t fileType, const Header& table, const std::vector<PxField>& fields,
                               const std::string& tableName, const TreeImage& t) {
    if (t.totalBlocks > kMaxBlocks) throw EngineError(tableName + " would need more than 65535 blocks", EngineError::General);
    const size_t tnl = tableNameLength(table.versionId);
    std::vector<uint8_t> out(kHeaderChunk + size_t(t.totalBlocks) * t.bs, 0);
    uint8_t* b = out.data();
    dbf::putLe16(b + 0x00, uint16_t(t.rs));
    dbf::putLe16(b + 0x02, kHeaderChunk);
    b[0x04] = fileType;
    b[0x05] = t.blockKb;
    dbf::putLe32(b + kOffRecordCount, t.totalEntries);
    dbf::putLe16(b + kOffUsedBlocks, uint16_t(t.totalBlocks));
    dbf::putLe16(b + kOffFileBlocks, uint16_t(t.totalBlocks));
    dbf::putLe16(b + kOffFirstBlock, uint16_t(t.totalBlocks ? 1 : 0));
    dbf::putLe16(b + kOffLastBlock, uint16_t(t.totalBlocks));
    dbf::putLe16(b + 0x1E, 1);
    b[0x20] = uint8_t(t.levels.size());
    dbf::putLe16(b + 0x21, uint16_t(fields.size()));
    b[0x29] = table.sortOrder;
    b[0x39] = table.versionId;
    dbf::putLe16(b + kOffMaxBlocks, uint16_t(t.totalBlocks));
    size_t pos = 0x58;
    for (const auto& f : fields) {
        b[pos++] = f.type;
        b[pos++] = uint8_t(f.type == kBcd ? f.decimals : f.size);
    }
    pos += 4;
    std::memcpy(b + pos, tableName.data(), std::min(tableName.size(), tnl - 1));

    for (size_t l = 0; l < t.levels.size(); ++l) {
        const auto& entries = t.levels[l];
        for (size_t i = 0; i < entries.size(); i += t.cap) {
            const uint32_t number = t.firstNumber[l] + uint32_t(i / t.cap);
            const size_t n = std::min<size_t>(t.cap, entries.size() - i);
            uint8_t* p = b + kHeaderChunk + size_t(number - 1) * t.bs;
            dbf::putLe16(p, uint16_t(number < t.totalBlocks ? number + 1 : 0));
            dbf::putLe16(p + 2, uint16_t(number - 1));
            dbf::putLe16(p + 4, uint16_t(int16_t((int32_t(n) - 1) * int32_t(t.rs))));
            for (size_t j = 0; j < n; ++j) putEntry(p + kBlockHeader + j * t.rs, entries[i + j], t.keySize);
        }
    }
    return out;
}

// Upper case for a case-insensitive key, in the table's code page.
void upperAlpha(uint8_t* p, size_t n, const CodePage& cp) {
    size_t len = strnlen(reinterpret_cast<const char*>(p), n);
    std::string text = cp.toUtf8(reinterpret_cast<const char*>(p), len), up;
    up.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = uint8_t(text[i]);
        if (c >= 'a' && c <= 'z') {
            up += char(c - 32);
        } else if (c == 0xC3 && i + 1 < text.size()) {
            // Latin-1 letters U+00E0..U+00FE (not U+00F7) have their capitals 0x20 below.
            unsigned char d = uint8_t(text[++i]);
            up += char(c);
            up += char(d >= 0xA0 && d <= 0xBE && d != 0xB7 ? d - 0x20 : d);
        } else {
            up += char(c);
        }
    }
    std::string raw;
    if (cp.fromUtf8(up, raw, nullptr) && raw.size() == len) {
        std::memcpy(p, raw.data(), len);
        return;
    }
    for (size_t i = 0; i < len; ++i)
        if (p[i] >= 'a' && p[i] <= 'z') p[i] = uint8_t(p[i] - 32);
}

} // namespace

size_t keyBytes(const Header& h) {
    size_t n = 0;
    for (size_t i = 0; i < h.keyFields && i < h.fields.size(); ++i) n += h.fields[i].size;
    return n;
}

IndexHeader parseIndexHeader(const std::vector<uint8_t>& b, uint64_t fileSize, const std::string& name) {
    if (b.size() < 0x58) damaged(name, "the file is too short for a header");
    IndexHeader h;
    h.recordSize = le16(&b[0]);
    h.headerSize = le16(&b[2]);
    h.fileType = b[4];
    h.blockKb = b[5];
    h.recordCount = le32(&b[kOffRecordCount]);
    h.fileBlocks = le16(&b[kOffFileBlocks]);
    h.firstBlock = le16(&b[kOffFirstBlock]);
    h.indexField = b[0x15];
    h.root = le16(&b[0x1E]);
    h.levels = b[0x20];
    const uint16_t nf = le16(&b[0x21]);
    h.keyFields = le16(&b[0x23]);
    h.versionId = b[0x39];
    h.flags = b[0x55];
    if (h.fileType < kFilePrimary || h.fileType > kFileXG || h.fileType == 2) damaged(name, "it is not an index file");
    if (h.versionId < 3 || h.versionId > 12) damaged(name, "unknown version " + std::to_string(h.versionId));
    switch (h.blockKb) {
    case 1: case 2: case 3: case 4: case 8: case 16: case 32: break;
    default: damaged(name, "a block size of " + std::to_string(h.blockKb) + " KiB is not possible");
    }
    if (h.headerSize < 0x58 || h.headerSize > b.size() || h.headerSize > fileSize) damaged(name, "the header length does not fit the file");
    if (nf == 0 || nf > 1024) damaged(name, std::to_string(nf) + " fields are not possible");
    const bool x = isXFile(h.fileType);
    const bool ext = x && h.versionId >= 5;
    size_t pos = ext ? 0x78 : 0x58;
    const size_t end = h.headerSize;
    auto need = [&](size_t n) {
        if (pos + n > end) damaged(name, "the header ends too soon");
    };
    need(size_t(nf) * 2);
    uint32_t sum = 0;
    for (uint16_t i = 0; i < nf; ++i) {
        PxField f;
        f.type = b[pos];
        f.size = b[pos + 1];
        pos += 2;
        int fixed = 0;
        if (!describeType(f.type, f.letter, f.engineType, fixed)) damaged(name, "field " + std::to_string(i + 1) + " has an unknown type");
        if (f.type == kBcd) {
            f.decimals = f.size;
            f.size = 17;
        } else if (fixed) {
            f.size = uint16_t(fixed);
        }
        if (f.size == 0) damaged(name, "field " + std::to_string(i + 1) + " has no length");
        f.offset = sum;
        sum += f.size;
        h.fields.push_back(f);
    }
    if (sum + (x ? 0 : 6) != h.recordSize) damaged(name, "the record length does not match the fields");
    if (h.recordSize + kBlockHeader > uint32_t(h.blockKb) * 1024) damaged(name, "a record does not fit a block");
    if (!x) return h;
    need(4 + size_t(nf) * 4 + tableNameLength(h.versionId));
    pos += 4 + size_t(nf) * 4 + tableNameLength(h.versionId);
    for (auto& f : h.fields) {
        const uint8_t* nul = pos < end ? static_cast<const uint8_t*>(std::memchr(&b[pos], 0, end - pos)) : nullptr;
        if (!nul) damaged(name, "the header ends inside the field names");
        f.rawName.assign(reinterpret_cast<const char*>(&b[pos]), size_t(nul - &b[pos]));
        pos = size_t(nul - b.data()) + 1;
    }
    if (ext && pos + size_t(nf) * 2 < end) {
        pos += size_t(nf) * 2;
        for (int part = 0; part < 2 && pos < end; ++part) {
            const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(&b[pos], 0, end - pos));
            if (!nul) break;
            if (part == 1) h.indexName.assign(reinterpret_cast<const char*>(&b[pos]), size_t(nul - &b[pos]));
            pos = size_t(nul - b.data()) + 1;
        }
    }
    return h;
}

IndexHeader readIndexHeader(const std::string& path) {
    File f;
    if (!f.open(path, File::Mode::ReadOnly)) throw EngineError("Cannot open " + path + ": " + std::strerror(errno), EngineError::NotFound);
    std::vector<uint8_t> b(size_t(std::min<uint64_t>(f.size(), 0x78)));
    b.resize(f.readAt(0, b.data(), b.size()));
    if (b.size() >= 4) {
        size_t want = size_t(std::min<uint64_t>(std::max<size_t>(le16(&b[2]), b.size()), f.size()));
        b.resize(want);
        b.resize(f.readAt(0, b.data(), want));
    }
    return parseIndexHeader(b, f.size(), dbf::baseName(path));
}

std::vector<std::vector<uint8_t>> readIndexRecords(const std::string& path, const IndexHeader& h, size_t limit) {
    File f;
    if (!f.open(path, File::Mode::ReadOnly)) throw EngineError("Cannot open " + path + ": " + std::strerror(errno), EngineError::NotFound);
    const uint32_t bs = uint32_t(h.blockKb) * 1024;
    const uint64_t size = f.size();
    const uint32_t physical = size > h.headerSize ? uint32_t(std::min<uint64_t>((size - h.headerSize) / bs, kMaxBlocks)) : 0;
    std::vector<bool> seen(size_t(physical) + 1, false);
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> block(bs);
    for (uint16_t n = h.firstBlock; n != 0 && n <= physical && !seen[n] && out.size() < limit;) {
        seen[n] = true;
        if (f.readAt(h.headerSize + uint64_t(n - 1) * bs, block.data(), bs) != bs) break;
        const int16_t last = int16_t(le16(&block[4]));
        const uint32_t cnt = last < 0 ? 0 : std::min<uint32_t>(uint32_t(last) / h.recordSize + 1, (bs - kBlockHeader) / h.recordSize);
        for (uint32_t i = 0; i < cnt && out.size() < limit; ++i) {
            const uint8_t* r = &block[kBlockHeader + size_t(i) * h.recordSize];
            out.emplace_back(r, r + h.recordSize);
        }
        n = le16(&block[0]);
    }
    return out;
}

std::vector<SecondaryIndex> findSecondaryIndexes(const std::string& dbPath, const Header& db, const CodePage& cp,
                                                 std::vector<std::string>& warnings) {
    std::vector<SecondaryIndex> found;
    const std::string base = dbf::baseName(dbPath);
    const std::string stem = lowerAscii(base.substr(0, base.rfind('.')));
    const std::string dir = dbPath.size() > base.size() ? dbPath.substr(0, dbPath.size() - base.size()) : std::string("./");
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name, ln = lowerAscii(n);
            if (ln.size() != stem.size() + 4 || ln.compare(0, stem.size() + 1, stem + ".") != 0) continue;
            const std::string ext = ln.substr(stem.size() + 1);
            if (ext[0] != 'x') continue;
            const bool single = std::isxdigit(uint8_t(ext[1])) && std::isxdigit(uint8_t(ext[2]));
            const bool composite = ext[1] == 'g' && std::isxdigit(uint8_t(ext[2]));
            if (single || composite) names.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return lowerAscii(a) < lowerAscii(b); });
    for (const auto& n : names) {
        SecondaryIndex s;
        s.xPath = dir + n;
        s.composite = std::tolower(uint8_t(n[n.size() - 2])) == 'g';
        IndexHeader h;
        try {
            h = readIndexHeader(s.xPath);
        } catch (const EngineError& e) {
            warnings.push_back(std::string(e.what()) + "; the index is not listed");
            continue;
        }
        const bool xg = h.fileType == kFileXG || h.fileType == kFileXGPlain;
        if (!isXFile(h.fileType) || xg != s.composite) {
            warnings.push_back(n + " is not a secondary index of the kind its name says; it is not listed");
            continue;
        }
        s.maintained = h.fileType == kFileX || h.fileType == kFileXG;
        // A maintained index carries the primary key and the block number after
        // its own fields; one that is not carries record number, block and offset.
        const int own = s.maintained ? int(h.fields.size()) - 1 - int(db.keyFields) : int(h.fields.size()) - 3;
        if (own < 1) {
            warnings.push_back(n + " does not fit the table's key; it is not listed");
            continue;
        }
        std::string ext = dbf::extensionOf(s.xPath);
        ext[0] = ext[0] == 'X' ? 'Y' : 'y';
        s.yPath = dbf::findCompanion(dbPath, ext);
        s.def.name = s.composite ? cp.toUtf8(h.indexName) : std::string();
        s.def.caseInsensitive = h.flags & kIndexCaseInsensitive;
        s.def.descending = h.flags & kIndexDescending;
        std::string missing;
        for (int i = 0; i < own; ++i) {
            const std::string fname = cp.toUtf8(h.fields[size_t(i)].rawName);
            if (!s.def.fields.empty()) s.def.fields += ";";
            s.def.fields += fname;
            auto it = std::find_if(db.fields.begin(), db.fields.end(), [&](const PxField& f) { return iequals(f.name, fname); });
            if (it == db.fields.end()) {
                if (missing.empty()) missing = fname;
            } else {
                s.fields.push_back(int(it - db.fields.begin()));
            }
        }
        if (s.def.name.empty()) s.def.name = s.composite ? n : s.def.fields;
        if (!missing.empty()) {
            s.def.usable = false;
            s.def.unusableReason = "the table has no field " + missing;
            s.fields.clear();
            warnings.push_back(n + ": index " + s.def.name + " names the field " + missing + ", which the table does not have");
        }
        found.push_back(std::move(s));
    }
    return found;
}

void writePrimaryIndex(const std::string& path, const Header& h, const std::vector<BlockSpan>& blocks) {
    PrimaryIndex ix;
    ix.rebuild(path, h, blocks);
}

struct PrimaryIndex::Image : TreeImage {};

PrimaryIndex::PrimaryIndex() = default;
PrimaryIndex::~PrimaryIndex() = default;
PrimaryIndex::PrimaryIndex(PrimaryIndex&&) noexcept = default;
PrimaryIndex& PrimaryIndex::operator=(PrimaryIndex&&) noexcept = default;

void PrimaryIndex::forget() {
    image_.reset();
    path_.clear();
}

void PrimaryIndex::rebuild(const std::string& path, const Header& h, const std::vector<BlockSpan>& blocks) {
    std::vector<PxField> keys(h.fields.begin(), h.fields.begin() + h.keyFields);
    rebuildTree(path, kFilePrimary, h, keys, blocks);
}

void PrimaryIndex::rebuildTree(const std::string& path, uint8_t fileType, const Header& table, const std::vector<PxField>& fields,
                               const std::vector<BlockSpan>& blocks) {
    forget();
    std::vector<TreeEntry> level1;
    level1.reserve(blocks.size());
    for (const auto& b : blocks)
        if (b.count) level1.push_back({b.firstKey, b.number, b.count});
    auto image = std::make_unique<Image>();
    static_cast<TreeImage&>(*image) = planTree(table, fields, level1);
    replaceFile(path, writeTree(fileType, table, fields, dbf::baseName(path), *image));
    // Entries stand for blocks one to one only when no block is empty.
    if (level1.size() == blocks.size() && !level1.empty()) {
        image_ = std::move(image);
        path_ = path;
    }
}

bool PrimaryIndex::update(const std::string& path, size_t lo, size_t k, const std::vector<BlockSpan>& made) {
    if (!image_ || path != path_) return false;
    TreeImage& t = *image_;
    auto& level1 = t.levels[0];
    for (const auto& b : made)
        if (b.count == 0) return false;
    const bool append = k == 0 && made.size() == 1 && lo == level1.size() && level1.size() % t.cap != 0;
    if (!(made.size() == k && lo + k <= level1.size()) && !append) return false;

    // Every entry that changes, and the block headers and header fields with it.
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> writes;
    auto writeEntry = [&](size_t level, size_t i) {
        std::vector<uint8_t> r(t.rs);
        putEntry(r.data(), t.levels[level][i], t.keySize);
        writes.emplace_back(t.entryOffset(level, i), std::move(r));
    };
    auto propagate = [&](size_t i, int64_t delta) {
        for (size_t l = 1; l < t.levels.size(); ++l) {
            const size_t p = i / t.cap;
            TreeEntry& up = t.levels[l][p];
            const TreeEntry before = up;
            up.count = uint32_t(int64_t(up.count) + delta);
            if (i % t.cap == 0) up.key = t.levels[l - 1][i].key;
            if (up.count != before.count || up.key != before.key) writeEntry(l, p);
            i = p;
        }
    };
    if (append) {
        level1.push_back({made[0].firstKey, made[0].number, made[0].count});
        writeEntry(0, level1.size() - 1);
        std::vector<uint8_t> last(2);
        dbf::putLe16(last.data(), uint16_t(int16_t(int32_t((level1.size() - 1) % t.cap) * int32_t(t.rs))));
        writes.emplace_back(t.blockOffset(0, level1.size() - 1) + 4, std::move(last));
        ++t.totalEntries;
        std::vector<uint8_t> entries(4);
        dbf::putLe32(entries.data(), t.totalEntries);
        writes.emplace_back(kOffRecordCount, std::move(entries));
        propagate(level1.size() - 1, made[0].count);
    } else {
        for (size_t j = 0; j < k; ++j) {
            TreeEntry& e = level1[lo + j];
            const int64_t delta = int64_t(made[j].count) - int64_t(e.count);
            e = {made[j].firstKey, made[j].number, made[j].count};
            writeEntry(0, lo + j);
            propagate(lo + j, delta);
        }
    }
    File f;
    if (!f.open(path, File::Mode::ReadWrite)) {
        forget();
        return false;
    }
    try {
        for (const auto& [at, bytes] : writes) f.writeAt(at, bytes.data(), bytes.size());
    } catch (...) {
        forget();
        return false;
    }
    return true;
}

void secondaryIndexPaths(const std::string& dbPath, const SecondarySpec& secdef, std::string& xPath, std::string& yPath) {
    const std::string ext = dbf::extensionOf(dbPath);
    const bool lower = !ext.empty() && std::islower(uint8_t(ext[0]));
    char buf[8];
    if (secdef.composite) std::snprintf(buf, sizeof buf, "G%X", unsigned(secdef.number) & 0xF);
    else std::snprintf(buf, sizeof buf, "%02X", unsigned(secdef.number) & 0xFF);
    std::string tail = buf;
    if (lower) tail = lowerAscii(tail);
    std::string found = dbf::findCompanion(dbPath, (lower ? "x" : "X") + tail);
    xPath = found.empty() ? dbf::companionName(dbPath, (lower ? "x" : "X") + tail) : found;
    found = dbf::findCompanion(dbPath, (lower ? "y" : "Y") + tail);
    yPath = found.empty() ? dbf::companionName(dbPath, (lower ? "y" : "Y") + tail) : found;
}

void writeSecondaryIndex(const std::string& xPath, const std::string& yPath, const Header& h, const CodePage& cp,
                         const SecondarySpec& secdef, const std::vector<uint8_t>& records,
                         const std::vector<uint16_t>& blockOf) {
    SecondaryFile f;
    f.rebuild(xPath, yPath, h, cp, secdef, records, blockOf);
}

struct SecondaryFile::State {
    std::string xPath, yPath;
    SecondarySpec secdef;
    Header x;                 // the .X header as written
    std::vector<PxField> yf;  // the fields of a .Y entry
    uint32_t rs = 0, cap = 0;
    size_t ownBytes = 0;
    struct XBlock {
        uint16_t number = 0;
        uint32_t count = 0;
        std::string first;  // the first entry without its block number
    };
    std::vector<XBlock> blocks;  // in chain order
    uint32_t records = 0;
    uint16_t fileBlocks = 0;
    PrimaryIndex tree;  // the .Y

    // The .X record of a table record: the index fields, the primary key, the block.
    void entry(const Header& h, const CodePage& cp, const uint8_t* src, uint16_t block, uint8_t* dst) const {
        size_t at = 0;
        for (int f : secdef.fields) {
            const PxField& pf = h.fields[size_t(f)];
            std::memcpy(dst + at, src + pf.offset, pf.size);
            if (secdef.caseInsensitive && pf.type == kAlpha) upperAlpha(dst + at, pf.size, cp);
            at += pf.size;
        }
        std::memcpy(dst + at, src, keyBytes(h));
        at += keyBytes(h);
        putIndexShort(dst + at, block);
    }
    std::vector<BlockSpan> spans() const {
        std::vector<BlockSpan> out;
        for (const auto& b : blocks) out.push_back({b.number, b.count, b.first});
        return out;
    }
};

SecondaryFile::SecondaryFile() = default;
SecondaryFile::~SecondaryFile() = default;
SecondaryFile::SecondaryFile(SecondaryFile&&) noexcept = default;
SecondaryFile& SecondaryFile::operator=(SecondaryFile&&) noexcept = default;
void SecondaryFile::forget() { state_.reset(); }

void SecondaryFile::rebuild(const std::string& xPath, const std::string& yPath, const Header& h, const CodePage& cp,
                            const SecondarySpec& secdef, const std::vector<uint8_t>& records, const std::vector<uint16_t>& blockOf) {
    forget();
    if (h.keyFields == 0) throw EngineError("A secondary index needs a primary key", EngineError::NotSupported);
    if (!h.hasDataExtension())
        throw EngineError("Secondary indexes are written for tables of level 4 and later only", EngineError::NotSupported);
    auto st = std::make_unique<State>();
    st->xPath = xPath;
    st->yPath = yPath;
    st->secdef = secdef;
    // The fields of an .X record: the index fields, the primary key, the block.
    std::vector<PxField> xf;
    for (int f : secdef.fields) xf.push_back(h.fields[size_t(f)]);
    for (size_t i = 0; i < h.keyFields; ++i) xf.push_back(h.fields[i]);
    PxField blk;
    blk.type = kShort;
    blk.size = 2;
    blk.rawName = "Blk Num";
    xf.push_back(blk);
    uint32_t rs = 0;
    for (auto& f : xf) {
        f.offset = rs;
        rs += f.size;
    }
    const size_t n = records.size() / h.recordSize;
    const size_t ownBytes = rs - 2 - keyBytes(h);
    st->rs = rs;
    st->ownBytes = ownBytes;
    std::vector<uint8_t> xr(n * rs);
    for (size_t i = 0; i < n; ++i) st->entry(h, cp, &records[i * h.recordSize], blockOf[i], &xr[i * rs]);
    // Byte order is the order of every Paradox field encoding and the order
    // the engine shows; the table's records are already in key order, which
    // breaks ties.
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return std::memcmp(&xr[size_t(a) * rs], &xr[size_t(b) * rs], ownBytes) < 0;
    });

    Header& x = st->x;
    x.recordSize = uint16_t(rs);
    x.fileType = secdef.composite ? kFileXG : kFileX;
    x.blockKb = h.blockKb;
    while ((uint32_t(x.blockKb) * 1024 - kBlockHeader) / rs < 2 && x.blockKb < 32) x.blockKb = uint8_t(x.blockKb * 2);
    x.keyFields = uint16_t(secdef.fields.size() + h.keyFields);
    x.sortOrder = h.sortOrder;
    x.versionId = h.versionId;
    x.codePage = h.codePage;
    x.sortOrderName = h.sortOrderName;
    x.tableName = dbf::baseName(xPath);
    x.fields = xf;
    std::string rawIndexName;
    if (secdef.composite && !cp.fromUtf8(secdef.name, rawIndexName, nullptr))
        throw EngineError("The index name " + secdef.name + " cannot be written in code page " + cp.name(), EngineError::InvalidValue);
    size_t namesBytes = 0;
    for (const auto& f : xf) namesBytes += f.rawName.size() + 1;
    const size_t tnl = tableNameLength(x.versionId);
    const size_t headEnd = 0x78 + xf.size() * 8 + 4 + tnl + namesBytes + x.sortOrderName.size() + 1;
    x.headerSize = uint16_t((headEnd + rawIndexName.size() + 1 + 0x7FF) / 0x800 * 0x800);
    const uint32_t bs = x.blockSize(), cap = x.recordsPerBlock();
    st->cap = cap;
    const uint32_t blocks = uint32_t((n + cap - 1) / cap);
    if (blocks > kMaxBlocks) throw EngineError(x.tableName + " would need more than 65535 blocks", EngineError::General);
    x.recordCount = uint32_t(n);
    x.usedBlocks = x.fileBlocks = x.lastBlock = uint16_t(blocks);
    x.firstBlock = uint16_t(blocks ? 1 : 0);
    std::vector<uint8_t> out = buildHeader(x);
    out.resize(x.headerSize + size_t(blocks) * bs, 0);
    out[0x15] = uint8_t(secdef.fields.front() + 1);
    out[0x55] = secdef.composite && secdef.caseInsensitive ? kIndexCaseInsensitive : 0;
    out[0x56] = 0x20;
    std::memcpy(&out[headEnd], rawIndexName.data(), rawIndexName.size());

    for (uint32_t b = 0; b < blocks; ++b) {
        uint8_t* p = &out[x.headerSize + size_t(b) * bs];
        const uint32_t first = b * cap, cnt = std::min<uint32_t>(cap, uint32_t(n) - first);
        dbf::putLe16(p, uint16_t(b + 1 < blocks ? b + 2 : 0));
        dbf::putLe16(p + 2, uint16_t(b));
        dbf::putLe16(p + 4, uint16_t(int16_t((int32_t(cnt) - 1) * int32_t(rs))));
        for (uint32_t i = 0; i < cnt; ++i)
            std::memcpy(p + kBlockHeader + size_t(i) * rs, &xr[size_t(order[first + i]) * rs], rs);
        st->blocks.push_back({uint16_t(b + 1), cnt, std::string(reinterpret_cast<const char*>(p + kBlockHeader), rs - 2)});
    }
    st->records = uint32_t(n);
    st->fileBlocks = uint16_t(blocks);
    st->yf.assign(xf.begin(), xf.end() - 1);
    for (auto& f : st->yf) f.rawName.clear();
    replaceFile(xPath, out);
    st->tree.rebuildTree(yPath, secdef.composite ? kFileYG : kFileY, x, st->yf, st->spans());
    if (n > 0) state_ = std::move(st);
}

// The record goes after every entry whose own fields are not above its own:
// it is the last record of the table, so it is last among equals too. It
// fills its .X block, or splits it with a new block at the end of the file.
bool SecondaryFile::addLast(const Header& h, const CodePage& cp, const uint8_t* record, uint16_t block) {
    if (!state_) return false;
    State& st = *state_;
    const uint32_t rs = st.rs, bs = st.x.blockSize();
    std::vector<uint8_t> e(rs);
    st.entry(h, cp, record, block, e.data());
    // The last block whose first entry is not above the new one.
    size_t j = size_t(std::upper_bound(st.blocks.begin(), st.blocks.end(), e, [&](const std::vector<uint8_t>& v, const State::XBlock& b) {
                          return std::memcmp(v.data(), b.first.data(), st.ownBytes) < 0;
                      }) - st.blocks.begin());
    j = j ? j - 1 : 0;
    State::XBlock& xb = st.blocks[j];
    const bool split = xb.count >= st.cap;
    if (split && (st.fileBlocks >= kMaxBlocks || st.tree.empty())) return false;
    File f;
    if (!f.open(st.xPath, File::Mode::ReadWrite)) {
        forget();
        return false;
    }
    auto offsetOf = [&](uint16_t number) { return uint64_t(st.x.headerSize) + uint64_t(number - 1) * bs; };
    try {
        std::vector<uint8_t> buf(bs);
        if (f.readAt(offsetOf(xb.number), buf.data(), bs) != bs) throw EngineError("short read");
        uint8_t* recs = buf.data() + kBlockHeader;
        size_t at = 0;
        while (at < xb.count && std::memcmp(recs + at * rs, e.data(), st.ownBytes) <= 0) ++at;
        std::vector<uint8_t> all(recs, recs + size_t(xb.count) * rs);
        all.insert(all.begin() + long(at * rs), e.begin(), e.end());
        const uint32_t total = xb.count + 1;
        auto header = [&](uint8_t* p, uint16_t next, uint16_t prev, uint32_t cnt) {
            dbf::putLe16(p, next);
            dbf::putLe16(p + 2, prev);
            dbf::putLe16(p + 4, uint16_t(int16_t((int32_t(cnt) - 1) * int32_t(rs))));
        };
        const uint16_t next = le16(buf.data()), prev = le16(buf.data() + 2);
        std::vector<uint8_t> head(kStampBytes);
        if (f.readAt(0, head.data(), head.size()) != head.size()) throw EngineError("short read");
        if (!split) {
            std::fill(buf.begin() + kBlockHeader, buf.end(), 0);
            std::memcpy(recs, all.data(), all.size());
            header(buf.data(), next, prev, total);
            f.writeAt(offsetOf(xb.number), buf.data(), bs);
            xb.count = total;
            xb.first.assign(reinterpret_cast<const char*>(all.data()), rs - 2);
        } else {
            // The upper half goes to a new block linked in after this one.
            const uint32_t keep = total / 2, moved = total - keep;
            const uint16_t fresh = uint16_t(st.fileBlocks + 1);
            std::vector<uint8_t> nb(bs, 0);
            header(nb.data(), next, xb.number, moved);
            std::memcpy(nb.data() + kBlockHeader, all.data() + size_t(keep) * rs, size_t(moved) * rs);
            f.writeAt(offsetOf(fresh), nb.data(), bs);
            if (next) {
                uint8_t l[2];
                dbf::putLe16(l, fresh);
                f.writeAt(offsetOf(next) + 2, l, 2);
            }
            std::fill(buf.begin() + kBlockHeader, buf.end(), 0);
            std::memcpy(recs, all.data(), size_t(keep) * rs);
            header(buf.data(), fresh, prev, keep);
            f.writeAt(offsetOf(xb.number), buf.data(), bs);
            xb.count = keep;
            xb.first.assign(reinterpret_cast<const char*>(all.data()), rs - 2);
            State::XBlock nx{fresh, moved, std::string(reinterpret_cast<const char*>(all.data() + size_t(keep) * rs), rs - 2)};
            st.blocks.insert(st.blocks.begin() + long(j + 1), std::move(nx));
            st.fileBlocks = fresh;
            dbf::putLe16(&head[kOffUsedBlocks], uint16_t(st.blocks.size()));
            dbf::putLe16(&head[kOffFileBlocks], fresh);
            if (!next) dbf::putLe16(&head[kOffLastBlock], fresh);
            uint8_t mb[2];
            dbf::putLe16(mb, fresh);
            f.writeAt(kOffMaxBlocks, mb, 2);
        }
        ++st.records;
        dbf::putLe32(&head[kOffRecordCount], st.records);
        f.writeAt(0, head.data(), head.size());
        f.close();
        const State::XBlock& changed = st.blocks[j];
        if (split || !st.tree.update(st.yPath, j, 1, {{changed.number, changed.count, changed.first}}))
            st.tree.rebuildTree(st.yPath, st.secdef.composite ? kFileYG : kFileY, st.x, st.yf, st.spans());
    } catch (...) {
        forget();
        throw;
    }
    return true;
}

} // namespace trv::px
