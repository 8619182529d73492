#pragma once
// Index files beside a .DBF, read only: dBase IV-7 production indexes
// (.MDX), FoxPro compound indexes (.CDX), dBase III single indexes (.NDX) and
// Clipper indexes (.NTX). They give the tags (names, key and FOR
// expressions, flags) and can walk a tag's keys in the file's order.
//
// These files are often old and sometimes damaged: every page number and
// count is checked against the file before it is used, every walk is
// bounded by the number of pages the file can hold, and a page that cannot
// be sound ends the walk with a problem naming it instead of a crash or a loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/store.h"
#include "fileio.h"

namespace trv::dbf {

enum class IndexKind { Mdx, Cdx, Ndx, Ntx };

struct IndexTag {
    std::string name;           // tag name; the file name without extension for NDX/NTX
    std::string expression;     // key expression as stored
    std::string forExpression;  // FOR condition; empty when none
    char keyType = 0;           // 'C', 'N' or 'D' when the file records it; 0 when not (CDX)
    int keyLength = 0;          // bytes of a stored key
    bool descending = false;
    bool unique = false;
    uint64_t header = 0;        // where the tag's header lies in the file
    uint64_t root = 0;          // byte offset of the root page
    uint32_t itemLength = 0;    // bytes per key entry (MDX, NDX, NTX)
};

// Called for each key in the file's order with its record number (0-based);
// returning false stops the walk.
using IndexVisitor = std::function<bool(const std::string& key, uint32_t recno)>;

class IndexFile {
public:
    virtual ~IndexFile() = default;

    // Opens an index file and reads its tags; the kind comes from the
    // extension. Throws EngineError (NotFound, or Damaged naming the file and
    // what is wrong) when the file cannot be read as an index at all.
    static std::unique_ptr<IndexFile> open(const std::string& path);
    static std::unique_ptr<IndexFile> open(const std::string& path, IndexKind kind);
    static bool kindOfExtension(const std::string& path, IndexKind& kind);

    IndexKind kind() const { return kind_; }
    const std::string& path() const { return file_.path(); }
    const std::vector<IndexTag>& tags() const { return tags_; }
    // Notes about tags that were skipped because their header is damaged.
    const std::vector<std::string>& problems() const { return problems_; }

    // Walks every key of tags()[tag] in the file's order. False, with
    // `problem` saying what and where, when a page cannot be trusted; the
    // keys visited before it were sound.
    bool scan(size_t tag, const IndexVisitor& visit, std::string& problem) const;

protected:
    IndexFile(File file, IndexKind kind) : file_(std::move(file)), kind_(kind) { size_ = file_.size(); }

    // Reads n bytes at offset; false when the file is shorter.
    bool read(uint64_t offset, void* buf, size_t n) const { return offset <= size_ && file_.readAt(offset, buf, n) == n; }
    virtual bool walk(const IndexTag& tag, const IndexVisitor& visit, std::string& problem) const = 0;
    [[noreturn]] void damaged(const std::string& what) const;
    std::string name() const { return baseName(file_.path()); }

    File file_;
    IndexKind kind_;
    uint64_t size_ = 0;
    std::vector<IndexTag> tags_;
    std::vector<std::string> problems_;
};

// The readers behind IndexFile::open.
std::unique_ptr<IndexFile> openMdx(File file);
std::unique_ptr<IndexFile> openCdx(File file);
std::unique_ptr<IndexFile> openNdx(File file);
std::unique_ptr<IndexFile> openNtx(File file);

// A NUL-terminated text of at most `max` bytes at `p`, blanks trimmed at the end.
std::string fixedText(const uint8_t* p, size_t max);

} // namespace trv::dbf

namespace trv {
class CodePage;
}

namespace trv::dbf {

// The indexes a table's engine keeps up to date by itself, as IndexDefs: the
// tags of its production index (.MDX for dBase, .CDX for FoxPro, the one that
// exists when the family's own is missing) and the single .NDX/.NTX files
// named like the table. Each key and FOR expression is compiled against
// `fields`; one that cannot be is listed with usable = false and the reason.
// What could not be read goes to `problems` (file name first).
std::vector<IndexDef> tableIndexes(const std::string& tablePath, bool foxPro, const std::vector<FieldDef>& fields,
                                   const std::shared_ptr<const CodePage>& cp, std::vector<std::string>& problems);

} // namespace trv::dbf
