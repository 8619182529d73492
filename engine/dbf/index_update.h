#pragma once
// In-place changes to the B+-trees of a production index (.MDX or .CDX) that
// this engine wrote: one key in or one key out, touching the leaf the key
// belongs to and, when that leaf overflows or empties, the pages above it.
// An overflowing page is split into itself and a new page at the end of the
// file; a page left empty is unlinked from its parent (its space stays unused
// until the next rebuild).
//
// The pages are not written in one atomic step, so callers mark the file as
// not matching the data before the first write and as matching after the
// last (see production.h). A tree that is not shaped as this engine writes
// trees makes a change return false without writing anything; the caller then
// rebuilds the whole file from the data.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "index_file.h"

namespace trv::dbf {

class TreeEditor {
public:
    struct Tag {
        uint64_t header = 0;   // offset of the tag's header
        uint64_t root = 0;     // offset of its root page
        int keyLength = 0;
        uint32_t item = 0;     // MDX: bytes per entry
        char keyType = 'C';    // 'C', 'N' or 'D'
        bool descending = false;  // MDX keeps descending tags in descending order
    };

    // `file` is the index, open for writing. Throws EngineError::Damaged when
    // its header cannot be read.
    TreeEditor(File& file, IndexKind kind);

    // Keys are the stored forms (keyLength bytes), records 0-based.
    bool insert(Tag& tag, const std::string& key, uint32_t recno);
    bool erase(Tag& tag, const std::string& key, uint32_t recno);
    // The record holding `key`; -1 when none does, -2 when the tree cannot be read.
    int64_t holder(Tag& tag, const std::string& key);

    // Writes every changed page, new pages first, then the roots.
    void flush();

private:
    struct Entry {
        std::string key;
        uint32_t rec = 0;     // as stored: record + 1 (CDX branches: of the child's last key)
        uint64_t child = 0;   // branch entries: the child's offset
    };
    struct Node {
        bool leaf = true;
        bool root = false;                      // CDX attribute bit
        uint64_t left = kNone, right = kNone;   // CDX sibling links
        std::vector<Entry> e;                   // MDX branch: one per child, the last one's key unused
        bool dirty = false;
        Tag tag;                                // the layout its bytes follow
    };
    struct Step {
        uint64_t off;
        size_t idx;
    };
    struct Malformed {};
    static constexpr uint64_t kNone = 0xFFFFFFFFu;

    Node& node(const Tag& t, uint64_t off);
    Node decode(const Tag& t, const uint8_t* p) const;
    bool encode(const Tag& t, const Node& n, uint8_t* p) const;
    bool fits(const Tag& t, const Node& n) const;
    uint64_t allocate(const Tag& t, Node n);


    int keyCompare(const Tag& t, const std::string& a, const std::string& b) const;
    int entryCompare(const Tag& t, const Entry& e, const std::string& key, uint32_t rec) const;
    const Entry& last(const Tag& t, uint64_t off, int depth = 0);
    std::vector<Step> descend(const Tag& t, const std::string& key, uint32_t rec);
    void fixSeparators(const Tag& t, const std::vector<Step>& path, size_t level);
    void settle(Tag& t, const std::vector<Step>& path, size_t level);
    void removeChild(Tag& t, const std::vector<Step>& path, size_t level);
    void setSeparator(const Tag& t, Node& parent, size_t ci, uint64_t child);

    File& file_;
    IndexKind kind_;
    uint32_t block_ = 512;      // bytes per tree page (MDX: a block)
    uint64_t end_ = 0;          // where the next new page goes
    uint64_t firstNew_ = 0;
    bool grew_ = false;
    std::map<uint64_t, Node> pages_;
    std::map<uint64_t, uint64_t> roots_;  // tag header -> new root
};

} // namespace trv::dbf
