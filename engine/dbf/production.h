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
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/store.h"
#include "header.h"
#include "index_file.h"
#include "index_write.h"

namespace trv {
class CodePage;
class KeyExpr;
}

namespace trv::dbf {

struct ProductionTag {
    TagImage image;  // keys filled by collect()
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
    // renames it over path().
    std::string writeNew(const std::string& suffix, bool sync) const;

private:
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
};

} // namespace trv::dbf
