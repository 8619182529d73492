#pragma once
// The production index of a dBase/FoxPro table (.MDX, .CDX, .DCX) as the
// table's writer keeps it: its tags with their compiled key and FOR
// expressions, the keys of every record computed from the data file, and the
// whole new file built from them.
//
// Keys always come from the data, never from the old file, so every rewrite
// also repairs a stale index. A tag whose expression the engine cannot
// evaluate keeps the keys it had (renumbered by pack), so no other program's
// tag is lost.
//
// Between rebuilds, a record's write changes just its keys in the file's
// pages (TreeEditor). That is only done while the file carries a stamp of the
// data file as it was after this engine's last write to both (record count,
// size, modification time, inode): a stamp that does not match means another
// program or a killed process changed one without the other, and the file is
// then rebuilt whole. The stamp is cleared before pages are changed in place
// and written again after the last one, so a process killed in between leaves
// a file known to be stale. The same stamp lets a reader take a tag's order
// from the file instead of evaluating every key.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/store.h"
#include "header.h"
#include "index_file.h"
#include "index_update.h"
#include "index_write.h"

namespace trv {
class CodePage;
class KeyExpr;
}

namespace trv::dbf {

// The data file as the index last saw it.
struct DataStamp {
    uint32_t count = 0;
    uint64_t size = 0;
    int64_t mtimeNs = 0;
    uint64_t inode = 0;
    bool operator==(const DataStamp&) const = default;
};
DataStamp stampOf(const File& data, uint32_t count);

// One tag's change for one record: the stored key it had and has (none when
// the record is outside the tag's FOR condition).
struct KeyChange {
    size_t tag = 0;
    uint32_t recno = 0;
    bool had = false, has = false;
    std::string before, after;
};

struct ProductionTag {
    TagImage image;  // keys filled by collect()
    IndexTag file;   // where the tag lies in the existing file (load)
    std::shared_ptr<const KeyExpr> key, condition;
    bool carried = false;      // the key cannot be evaluated: the file's keys are kept
    bool usesDeleted = false;  // the key or condition looks at the deleted flag
    std::vector<std::pair<std::string, uint32_t>> sortKeys;  // (memcmp order, record)
};

class ProductionIndex {
public:
    // Finds (does not yet read) the production index beside `tablePath`.
    ProductionIndex(const std::string& tablePath, const Header& header, const std::vector<size_t>& fieldIndex,
                    const std::vector<FieldDef>& defs, std::shared_ptr<const CodePage> cp);

    // Reads the tags of the existing file; none when there is no file.
    void load();
    bool fileExists() const { return exists_; }
    const std::string& path() const { return path_; }
    std::vector<ProductionTag>& tags() { return tags_; }
    int find(const std::string& name) const;  // -1 when absent
    bool usesDeleted() const;

    // A new tag from a definition; throws naming what cannot be indexed.
    ProductionTag define(const IndexDef& def) const;

    // Computes every tag's keys from the `count` records of `data`; the record
    // `changed` is taken from `changedBytes` instead (a record about to be
    // written, possibly at position count). Throws EngineError::KeyViolation
    // when that record's key is already held in a unique tag, and Aborted when
    // `progress` says stop. `renumber` maps old record numbers to new ones for
    // carried tags (pack); UINT32_MAX drops the key.
    // `previousBytes`, when given, is the record as it was: a unique key it
    // already held is not a violation.
    void collect(const File& data, uint32_t count, int64_t changed, const uint8_t* changedBytes,
                 const ProgressFn& progress, const std::vector<uint32_t>* renumber = nullptr,
                 const uint8_t* previousBytes = nullptr);
    // True when some tag's key or condition differs between two versions of a record.
    bool keysDiffer(uint32_t recno, const uint8_t* before, const uint8_t* after) const;

    // Writes the new file beside the index and returns its name; the caller
    // renames it over path(). `stamp`: the data file the keys were taken from.
    std::string writeNew(const std::string& suffix, bool sync, const DataStamp* stamp) const;

    // True when the loaded file's stamp says it matches `now`.
    bool matches(const DataStamp& now) const { return hasStamp_ && stamp_ == now; }
    // The key changes of writing record `recno` (`before` null for a new
    // record). Throws EngineError::KeyViolation when a unique tag already
    // holds the new key for another record. False when the change cannot be
    // made in place (a unique key given up; a tree not as this engine writes
    // them): the caller rebuilds with collect().
    bool planChange(uint32_t recno, const uint8_t* before, const uint8_t* after, std::vector<KeyChange>& plan);
    // Clears the stamp, makes the planned changes in the file's pages and
    // stamps it with `now`. False, with the file left stamped stale, when a
    // page was not as expected.
    bool applyChanges(const std::vector<KeyChange>& plan, const DataStamp& now);
    // Stamps the file in place (its keys are known to match `now`).
    void writeStamp(const DataStamp& now);

    // The records of tag `name` in the order of its key, then record number
    // (a descending tag: key descending, record ascending), taken from the
    // file's leaves. False unless the file's stamp matches `now`, the tag is
    // not unique (its holder of a key may be a deleted record), every record
    // appears at most once (all of them without a FOR condition) and a sample
    // of keys evaluated from `data` equals what the file holds.
    bool fileOrder(const std::string& name, const DataStamp& now, const File& data, uint32_t count,
                   std::vector<uint32_t>& out) const;

private:
    bool openForWrite();
    std::string sortKeyOf(const ProductionTag& t, uint32_t recno, const uint8_t* rec, bool& in) const;
    std::string stored(const ProductionTag& t, const std::string& sortKey) const;

    std::string tablePath_, path_;
    IndexKind kind_ = IndexKind::Mdx;
    bool exists_ = false;
    const Header& header_;
    const std::vector<size_t>& fieldIndex_;
    const std::vector<FieldDef>& defs_;
    std::shared_ptr<const CodePage> cp_;
    std::vector<ProductionTag> tags_;
    std::unique_ptr<IndexFile> reader_;
    bool hasStamp_ = false;
    DataStamp stamp_;
    File rw_;
    std::unique_ptr<TreeEditor> editor_;
    std::vector<TreeEditor::Tag> trees_;  // per tag, for editor_
};

} // namespace trv::dbf
