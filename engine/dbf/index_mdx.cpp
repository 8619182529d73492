// dBase IV-7 production index (.MDX): a tag table in the first block, one
// header block per tag, and a B+-tree per tag made of blocks of a few
// 512-byte pages. A block holds a key count, then entries of a 4-byte
// pointer and the key; a branch block has one pointer more than keys, a
// leaf block's pointers are record numbers.
#include <unordered_set>

#include "index_file.h"

namespace trv::dbf {

namespace {

constexpr int MaxDepth = 32;
constexpr uint32_t TagTable = 544;

class MdxFile final : public IndexFile {
public:
    explicit MdxFile(File f) : IndexFile(std::move(f), IndexKind::Mdx) {
        uint8_t h[48] = {};
        if (size_ < 1024 || !read(0, h, 48)) damaged("it is shorter than its header");
        uint32_t pages = le16(h + 20);
        block_ = le16(h + 22);
        if (block_ == 0) block_ = pages * 512;
        if (block_ < 512 || block_ % 512 != 0 || block_ > 32768)
            damaged("its block size (" + std::to_string(block_) + " bytes) cannot be right");
        const uint32_t slots = h[25], entryLen = h[26], used = le16(h + 28);
        if (entryLen < 21 || entryLen > 64) damaged("its tag table entries are " + std::to_string(entryLen) + " bytes long");
        if (used > 48 || (slots && used > slots)) damaged("it claims " + std::to_string(used) + " tags");
        for (uint32_t i = 0; i < used; ++i) {
            uint8_t e[64] = {};
            if (!read(TagTable + uint64_t(i) * entryLen, e, entryLen)) damaged("its tag table is cut short");
            IndexTag t;
            t.name = fixedText(e + 4, 11);
            std::string label = "tag " + std::to_string(i + 1) + (t.name.empty() ? "" : " (" + t.name + ")");
            uint32_t headerPage = le32(e);
            if (t.name.empty()) {
                problems_.push_back(name() + ": " + label + " has no name; it was skipped");
                continue;
            }
            if (headerPage == 0 || uint64_t(headerPage) * 512 + 512 > size_) {
                problems_.push_back(name() + ": the header of " + label + " lies outside the file; it was skipped");
                continue;
            }
            uint8_t th[1024] = {};
            t.header = uint64_t(headerPage) * 512;
            size_t got = file_.readAt(t.header, th, sizeof th);
            if (got < 512) {
                problems_.push_back(name() + ": the header of " + label + " cannot be read; it was skipped");
                continue;
            }
            uint32_t root = le32(th);
            uint8_t format = th[8];
            t.keyType = char(th[9]);
            t.keyLength = le16(th + 12);
            t.itemLength = le16(th + 18);
            t.descending = format & 0x08;
            t.unique = (format & 0x40) || th[23];
            t.expression = fixedText(th + 24, 220);
            if (th[245] && got >= 1024) t.forExpression = fixedText(th + 762, 1024 - 762);
            std::string why;
            if (t.keyType != 'C' && t.keyType != 'N' && t.keyType != 'D' && t.keyType != 'F')
                why = "its key type is not C, N or D";
            else if (t.keyLength < 1 || t.keyLength > 255 || t.itemLength < uint32_t(t.keyLength) + 4 ||
                     8 + t.itemLength + 4 > block_)
                why = "its key length (" + std::to_string(t.keyLength) + ") or entry length (" +
                      std::to_string(t.itemLength) + ") cannot be right";
            else if (root == 0 || uint64_t(root) * 512 >= size_)
                why = "its root page " + std::to_string(root) + " lies outside the file";
            else if (t.expression.empty())
                why = "it has no key expression";
            if (!why.empty()) {
                problems_.push_back(name() + ": " + label + " is damaged (" + why + "); it was skipped");
                continue;
            }
            if (t.keyType == 'F') t.keyType = 'N';
            t.root = uint64_t(root) * 512;
            tags_.push_back(std::move(t));
        }
    }

private:
    bool walk(const IndexTag& tag, const IndexVisitor& visit, std::string& problem) const override {
        std::unordered_set<uint64_t> seen;
        std::vector<uint8_t> buf(block_);
        bool stop = false;
        return node(tag, tag.root, 0, visit, problem, seen, buf, stop);
    }

    bool node(const IndexTag& tag, uint64_t off, int depth, const IndexVisitor& visit, std::string& problem,
              std::unordered_set<uint64_t>& seen, std::vector<uint8_t>& buf, bool& stop) const {
        const std::string where = "page " + std::to_string(off / 512);
        if (depth > MaxDepth) return problem = "the tree is deeper than " + std::to_string(MaxDepth) + " levels", false;
        if (off < 512 || off >= size_) return problem = where + " lies outside the file", false;
        if (!seen.insert(off).second) return problem = where + " is reached twice", false;
        // The last block may end before a whole block; what is missing reads as zeros.
        std::fill(buf.begin(), buf.end(), 0);
        if (file_.readAt(off, buf.data(), buf.size()) < 8) return problem = where + " cannot be read", false;
        const uint8_t* p = buf.data();
        const uint32_t n = le32(p), item = tag.itemLength;
        if (uint64_t(n) * item + 8 > block_)
            return problem = where + " claims " + std::to_string(n) + " keys", false;
        const uint64_t tail = 8 + uint64_t(n) * item;
        const bool branch = tail + 4 <= block_ && le32(p + tail) != 0;
        std::vector<uint32_t> children;
        if (branch) {
            for (uint32_t i = 0; i <= n; ++i) children.push_back(le32(p + 8 + size_t(i) * item));
            for (uint32_t c : children) {
                if (c == 0) return problem = where + " mixes leaf and branch entries", false;
                if (stop) break;
                if (!node(tag, uint64_t(c) * 512, depth + 1, visit, problem, seen, buf, stop)) return false;
            }
            return true;
        }
        for (uint32_t i = 0; i < n && !stop; ++i) {
            const uint8_t* e = p + 8 + size_t(i) * item;
            uint32_t rec = le32(e);
            if (rec == 0) return problem = where + " holds record number 0", false;
            if (!visit(std::string(reinterpret_cast<const char*>(e + 4), size_t(tag.keyLength)), rec - 1)) stop = true;
        }
        return true;
    }

    uint32_t block_ = 1024;
};

} // namespace

std::unique_ptr<IndexFile> openMdx(File file) { return std::make_unique<MdxFile>(std::move(file)); }

} // namespace trv::dbf
