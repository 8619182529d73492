#pragma once
// Writers of production index files (.MDX for dBase, .CDX for FoxPro). A file
// is always written whole, from each tag's keys already in the order the file
// keeps them, into a new file that the caller renames into place: a tag is
// never patched in place, so a crash leaves the old file or the new one.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fileio.h"

namespace trv::dbf {

struct TagImage {
    std::string name;           // upper case, at most 10 bytes
    std::string expression;     // as stored in the file
    std::string forExpression;  // empty when none
    char keyType = 'C';         // 'C', 'N' or 'D'
    int keyLength = 0;          // bytes of each stored key
    bool descending = false;
    bool unique = false;
    // Stored key bytes (keyLength each) and 0-based record numbers, in the
    // order the file keeps them.
    std::vector<std::pair<std::string, uint32_t>> keys;
};

// The whole file image; `tableStem` is the table's name without extension
// (an MDX header records it).
std::vector<uint8_t> buildMdx(const std::string& tableStem, const std::vector<TagImage>& tags);
std::vector<uint8_t> buildCdx(const std::vector<TagImage>& tags);

// Stored forms of keys that are not simply the key's bytes.
std::string mdxNumberKey(double v);   // dBase's 12-byte decimal form
std::string mdxDateKey(double jdn);   // day number as a little-endian double

constexpr int kMdxMaxTags = 47;
constexpr int kMdxMaxKey = 100;
constexpr int kCdxMaxKey = 240;
constexpr size_t kMdxMaxExpression = 219;
constexpr size_t kCdxMaxExpressions = 510;  // key and FOR expression with their NULs

} // namespace trv::dbf
