// FoxPro compound index (.CDX, also .DCX and single compact .IDX): a
// directory tree whose keys are tag names and whose "record numbers" are
// the offsets of the tags' headers, then one compact tree per tag. Pages are
// 512 bytes addressed by byte offset. Branch entries are key, record and
// child (big-endian); leaf entries pack record, duplicate and trailing
// counts into a few bytes at the front while the key bytes, minus what they
// share with the key before and their trailing blanks, fill the page from
// its end backwards.
#include <algorithm>
#include <unordered_set>

#include "index_file.h"

namespace trv::dbf {

namespace {

constexpr int MaxDepth = 32;
constexpr uint32_t Page = 512;

struct TreeInfo {
    uint64_t root = 0;
    int keyLength = 0;
    char trail = ' ';
};

class CdxFile final : public IndexFile {
public:
    explicit CdxFile(File f) : IndexFile(std::move(f), IndexKind::Cdx) {
        uint8_t h[1024] = {};
        if (size_ < 1024 || !read(0, h, 1024)) damaged("it is shorter than its 1024-byte header");
        const uint32_t root = le32(h);
        const int keyLength = le16(h + 12);
        const uint8_t options = h[14];
        if (root < 1024 || root % Page != 0 || uint64_t(root) + Page > size_)
            damaged("its root page at offset " + std::to_string(root) + " lies outside the file");
        if (keyLength < 1 || keyLength > 240) damaged("its key length " + std::to_string(keyLength) + " cannot be right");
        if (!(options & 0x40)) {
            // a single compact index: the file is one tag
            IndexTag t;
            std::string why = readTagHeader(0, t);
            if (!why.empty()) damaged(why);
            std::string b = baseName(path());
            t.name = b.substr(0, b.rfind('.'));
            tags_.push_back(std::move(t));
            return;
        }
        std::vector<std::pair<std::string, uint32_t>> dir;
        std::string problem;
        TreeInfo info{root, keyLength, ' '};
        bool ok = walkTree(info, [&](const std::string& key, uint32_t offset) {
            dir.emplace_back(key, offset);
            return dir.size() < 4096;
        }, problem, false);
        if (!ok) damaged("its tag directory: " + problem);
        for (auto& [key, offset] : dir) {
            IndexTag t;
            t.name = fixedText(reinterpret_cast<const uint8_t*>(key.data()), key.size());
            if (t.name.empty() || offset % Page != 0 || uint64_t(offset) + 1024 > size_) {
                problems_.push_back(name() + ": the header of tag " + (t.name.empty() ? "(no name)" : t.name) +
                                    " lies outside the file; it was skipped");
                continue;
            }
            std::string why = readTagHeader(offset, t);
            if (!why.empty()) {
                problems_.push_back(name() + ": tag " + t.name + " is damaged (" + why + "); it was skipped");
                continue;
            }
            tags_.push_back(std::move(t));
        }
    }

private:
    std::string readTagHeader(uint64_t offset, IndexTag& t) {
        uint8_t h[1024] = {};
        if (!read(offset, h, 1024)) return "its header cannot be read";
        uint32_t root = le32(h);
        t.header = offset;
        t.keyLength = le16(h + 12);
        const uint8_t options = h[14];
        t.unique = options & 0x05;  // unique or candidate
        t.descending = le16(h + 502) != 0;
        const uint32_t forLen = le16(h + 506), keyLen = le16(h + 510);
        // key expression, NUL, FOR expression, NUL in the second half
        t.expression = fixedText(h + 512, std::min<uint32_t>(keyLen ? keyLen : 512, 512));
        if (options & 0x08) {
            size_t at = 0;
            while (at < 512 && h[512 + at]) ++at;
            if (at + 1 < 512) t.forExpression = fixedText(h + 512 + at + 1, std::min<size_t>(forLen ? forLen : 512, 511 - at));
        }
        if (t.keyLength < 1 || t.keyLength > 240) return "its key length " + std::to_string(t.keyLength) + " cannot be right";
        if (root < 512 || root % Page != 0 || uint64_t(root) + Page > size_)
            return "its root page at offset " + std::to_string(root) + " lies outside the file";
        if (t.expression.empty()) return "it has no key expression";
        t.root = root;
        return {};
    }

    bool walk(const IndexTag& tag, const IndexVisitor& visit, std::string& problem) const override {
        // trailing bytes dropped from a leaf key are blanks for text, zeros for numbers and dates
        char trail = tag.keyType == 'N' || tag.keyType == 'D' ? '\0' : ' ';
        return walkTree(TreeInfo{tag.root, tag.keyLength, trail}, visit, problem, true);
    }

    bool walkTree(const TreeInfo& info, const IndexVisitor& visit, std::string& problem, bool recordNumbers) const {
        std::unordered_set<uint64_t> seen;
        bool stop = false;
        return node(info, info.root, 0, visit, problem, seen, stop, recordNumbers);
    }

    bool node(const TreeInfo& info, uint64_t off, int depth, const IndexVisitor& visit, std::string& problem,
              std::unordered_set<uint64_t>& seen, bool& stop, bool recordNumbers) const {
        const std::string where = "the page at offset " + std::to_string(off);
        if (depth > MaxDepth) return problem = "the tree is deeper than " + std::to_string(MaxDepth) + " levels", false;
        if (off < 512 || off % Page != 0 || off + Page > size_) return problem = where + " lies outside the file", false;
        if (!seen.insert(off).second) return problem = where + " is reached twice", false;
        uint8_t p[Page];
        if (!read(off, p, Page)) return problem = where + " cannot be read", false;
        const uint16_t attr = le16(p);
        const uint32_t n = le16(p + 2);
        const size_t klen = size_t(info.keyLength);
        if (attr > 7) return problem = where + " is not an index page", false;
        if (!(attr & 2)) {
            const size_t entry = klen + 8;
            if (12 + n * entry > Page) return problem = where + " claims " + std::to_string(n) + " keys", false;
            std::vector<uint32_t> children(n);
            for (uint32_t i = 0; i < n; ++i) children[i] = be32(p + 12 + i * entry + klen + 4);
            for (uint32_t c : children) {
                if (stop) break;
                if (!node(info, c, depth + 1, visit, problem, seen, stop, recordNumbers)) return false;
            }
            return true;
        }
        const uint32_t recMask = le32(p + 14);
        const uint8_t dupMask = p[18], trailMask = p[19], recBits = p[20], dupBits = p[21], trailBits = p[22], bytes = p[23];
        if (bytes < 1 || bytes > 8 || recBits + dupBits + trailBits > bytes * 8 || recBits > 32)
            return problem = where + " has an impossible key layout", false;
        if (24 + size_t(n) * bytes > Page) return problem = where + " claims " + std::to_string(n) + " keys", false;
        size_t keyEnd = Page;  // keys fill the page from its end
        const size_t floor = 24 + size_t(n) * bytes;
        std::string key, prev;
        for (uint32_t i = 0; i < n && !stop; ++i) {
            uint64_t v = 0;
            for (int b = bytes - 1; b >= 0; --b) v = v << 8 | p[24 + i * bytes + size_t(b)];
            const uint32_t rec = uint32_t(v) & recMask;
            const size_t dup = size_t(recBits < 64 ? v >> recBits : 0) & dupMask;
            const size_t trail = size_t(recBits + dupBits < 64 ? v >> (recBits + dupBits) : 0) & trailMask;
            if (dup > prev.size() || dup + trail > klen)
                return problem = where + " has a key that does not fit its length", false;
            const size_t own = klen - dup - trail;
            if (keyEnd < floor + own) return problem = where + " has keys overlapping their counts", false;
            keyEnd -= own;
            key.assign(prev, 0, dup);
            key.append(reinterpret_cast<const char*>(p + keyEnd), own);
            key.append(trail, info.trail);
            if (recordNumbers && rec == 0) return problem = where + " holds record number 0", false;
            if (!visit(key, recordNumbers ? rec - 1 : rec)) stop = true;
            prev = key;
        }
        return true;
    }
};

} // namespace

std::unique_ptr<IndexFile> openCdx(File file) { return std::make_unique<CdxFile>(std::move(file)); }

} // namespace trv::dbf
