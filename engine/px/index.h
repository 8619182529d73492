#pragma once
// Paradox index files: the primary index (.PX) and secondary indexes, each a
// pair of an .Xnn/.XGn file (a table of index key, primary key and data block
// number, in index order) and a .Ynn/.YGn tree over its blocks. The engine
// orders records itself; these files are written so that other programs find
// them true, and read for the names, fields and flags of the indexes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/codepage.h"
#include "engine/store.h"
#include "format.h"

namespace trv::px {

// File types of index files as the header stores them.
enum : uint8_t {
    kFilePrimary = 1, kFileXPlain = 3, kFileY = 4, kFileX = 5, kFileXGPlain = 6, kFileYG = 7, kFileXG = 8,
};
// Byte 0x55 of an .X/.XG file.
constexpr uint8_t kIndexCaseInsensitive = 0x01;
constexpr uint8_t kIndexDescending = 0x10;

// The header of an index file.
struct IndexHeader {
    uint8_t fileType = 0, versionId = 0, blockKb = 0, indexField = 0, flags = 0, levels = 0;
    uint16_t recordSize = 0, headerSize = 0, keyFields = 0, firstBlock = 0, root = 0, fileBlocks = 0;
    uint32_t recordCount = 0;
    std::vector<PxField> fields;  // rawName only in .X/.XG files
    std::string indexName;        // .XG files, in the table's code page
};
// Throws EngineError::Damaged when the bytes are not an index header.
IndexHeader parseIndexHeader(const std::vector<uint8_t>& b, uint64_t fileSize, const std::string& name);
IndexHeader readIndexHeader(const std::string& path);
// The records of an index file in chain order (at most `limit`); the chain is
// followed once per block, so a looping or cut file ends the walk.
std::vector<std::vector<uint8_t>> readIndexRecords(const std::string& path, const IndexHeader& h, size_t limit = SIZE_MAX);

// A secondary index found beside a table.
struct SecondaryIndex {
    std::string xPath, yPath;  // yPath empty when the tree file is missing
    IndexDef def;
    bool maintained = false;   // kept up to date by writers (.X/.XG of a keyed table)
    bool composite = false;    // .XGn
    std::vector<int> fields;   // table field numbers; empty when def is unusable
};
std::vector<SecondaryIndex> findSecondaryIndexes(const std::string& dbPath, const Header& db, const CodePage& cp,
                                                 std::vector<std::string>& warnings);

// A data block of the table, in chain order, with the key bytes of its first record.
struct BlockSpan {
    uint16_t number = 0;
    uint32_t count = 0;
    std::string firstKey;
};
size_t keyBytes(const Header& h);

// Writes the .PX of a keyed table to `path` (replaced through a new file and a rename).
void writePrimaryIndex(const std::string& path, const Header& h, const std::vector<BlockSpan>& blocks);

// The .PX of a keyed table as this handle last wrote it. A change to the
// table's blocks that leaves the shape of the tree as it is (a block replaced
// by one block, or one more block at the end while the last leaf has room) is
// written in place: the changed entries and their parents, a few small writes
// instead of a new file per record. Anything else is a rebuild.
class PrimaryIndex {
public:
    PrimaryIndex();
    ~PrimaryIndex();
    PrimaryIndex(PrimaryIndex&&) noexcept;
    PrimaryIndex& operator=(PrimaryIndex&&) noexcept;

    // Writes the whole file (a new file renamed into place) and remembers it.
    void rebuild(const std::string& path, const Header& h, const std::vector<BlockSpan>& blocks);
    // The same for any tree over the blocks of a file (a .Y over its .X).
    void rebuildTree(const std::string& path, uint8_t fileType, const Header& table, const std::vector<PxField>& fields,
                     const std::vector<BlockSpan>& blocks);
    // Blocks [lo, lo + k) of the chain were replaced by `made`. Returns false,
    // writing nothing, when that cannot be done in place or the file is not
    // known; the caller then rebuilds.
    bool update(const std::string& path, size_t lo, size_t k, const std::vector<BlockSpan>& made);
    // The file may have changed behind this handle.
    void forget();
    bool empty() const { return !image_; }

private:
    struct Image;
    std::unique_ptr<Image> image_;
    std::string path_;
};

// Writes a maintained secondary index of a keyed table. `records` holds every
// record in table order; `blockOf(i)` is the data block number of record i.
struct SecondarySpec {
    std::string name;        // index name (.XGn) or the field name (.Xnn)
    std::vector<int> fields;
    bool caseInsensitive = false;
    bool composite = false;
    int number = 0;          // field number (1-based) of an .Xnn, n of an .XGn
};
void writeSecondaryIndex(const std::string& xPath, const std::string& yPath, const Header& h, const CodePage& cp,
                         const SecondarySpec& secdef, const std::vector<uint8_t>& records,
                         const std::vector<uint16_t>& blockOf);
// A maintained secondary index as this handle last wrote it. A record added
// after every other record of the table (an append past the last key that
// moved no other record) goes into its .X block in place, splitting the block
// when it is full; anything else is a rebuild.
class SecondaryFile {
public:
    SecondaryFile();
    ~SecondaryFile();
    SecondaryFile(SecondaryFile&&) noexcept;
    SecondaryFile& operator=(SecondaryFile&&) noexcept;

    void rebuild(const std::string& xPath, const std::string& yPath, const Header& h, const CodePage& cp,
                 const SecondarySpec& secdef, const std::vector<uint8_t>& records, const std::vector<uint16_t>& blockOf);
    // False, having written nothing, when the file is not known.
    bool addLast(const Header& h, const CodePage& cp, const uint8_t* record, uint16_t block);
    void forget();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The file names of a secondary index of the table at dbPath.
void secondaryIndexPaths(const std::string& dbPath, const SecondarySpec& secdef, std::string& xPath, std::string& yPath);

} // namespace trv::px
