// dBase III .NDX (512-byte pages; keys and records in the leaves, interior
// entries only lead down) and Clipper .NTX (1024-byte pages addressed by
// byte offset; a B-tree whose interior entries are records too).
#include <unordered_set>

#include "index_file.h"

namespace trv::dbf {

namespace {

constexpr int MaxDepth = 32;

std::string stem(const std::string& path) {
    std::string b = baseName(path);
    auto dot = b.rfind('.');
    return dot == std::string::npos ? b : b.substr(0, dot);
}

class NdxFile final : public IndexFile {
public:
    explicit NdxFile(File f) : IndexFile(std::move(f), IndexKind::Ndx) {
        uint8_t h[512] = {};
        if (size_ < 512 || !read(0, h, 512)) damaged("it is shorter than its 512-byte header");
        IndexTag t;
        t.name = stem(path());
        uint32_t root = le32(h);
        t.keyLength = le16(h + 12);
        t.itemLength = le16(h + 18);
        t.keyType = le16(h + 16) == 0 ? 'C' : 'N';
        t.unique = h[23] != 0;
        t.expression = fixedText(h + 24, 512 - 24);
        if (t.keyLength < 1 || t.keyLength > 488 || t.itemLength < uint32_t(t.keyLength) + 8 || t.itemLength > 508)
            damaged("its key length (" + std::to_string(t.keyLength) + ") or entry length (" +
                    std::to_string(t.itemLength) + ") cannot be right");
        if (root == 0 || uint64_t(root) * 512 >= size_)
            damaged("its root page " + std::to_string(root) + " lies outside the file");
        if (t.expression.empty()) damaged("it has no key expression");
        t.root = uint64_t(root) * 512;
        tags_.push_back(std::move(t));
    }

private:
    bool walk(const IndexTag& tag, const IndexVisitor& visit, std::string& problem) const override {
        std::unordered_set<uint64_t> seen;
        bool stop = false;
        return page(tag, tag.root, 0, visit, problem, seen, stop);
    }

    bool page(const IndexTag& tag, uint64_t off, int depth, const IndexVisitor& visit, std::string& problem,
              std::unordered_set<uint64_t>& seen, bool& stop) const {
        const uint64_t no = off / 512;
        if (depth > MaxDepth) return problem = "the tree is deeper than " + std::to_string(MaxDepth) + " levels", false;
        if (off == 0 || off + 512 > size_) return problem = "page " + std::to_string(no) + " lies outside the file", false;
        if (!seen.insert(off).second) return problem = "page " + std::to_string(no) + " is reached twice", false;
        uint8_t p[512];
        if (!read(off, p, 512)) return problem = "page " + std::to_string(no) + " cannot be read", false;
        const uint32_t n = le32(p), item = tag.itemLength;
        const uint32_t capacity = (512 - 4) / item;
        if (n > capacity)
            return problem = "page " + std::to_string(no) + " claims " + std::to_string(n) + " keys", false;
        const bool interior = le32(p + 4) != 0;
        const uint32_t entries = interior ? n + 1 : n;
        if (entries > capacity)
            return problem = "page " + std::to_string(no) + " has no room for its last pointer", false;
        for (uint32_t i = 0; i < entries && !stop; ++i) {
            const uint8_t* e = p + 4 + size_t(i) * item;
            uint32_t child = le32(e), rec = le32(e + 4);
            if (interior) {
                if (child == 0) return problem = "page " + std::to_string(no) + " mixes leaf and branch entries", false;
                if (!page(tag, uint64_t(child) * 512, depth + 1, visit, problem, seen, stop)) return false;
            } else {
                if (rec == 0) return problem = "page " + std::to_string(no) + " holds record number 0", false;
                if (!visit(std::string(reinterpret_cast<const char*>(e + 8), size_t(tag.keyLength)), rec - 1)) stop = true;
            }
        }
        return true;
    }
};

class NtxFile final : public IndexFile {
public:
    explicit NtxFile(File f) : IndexFile(std::move(f), IndexKind::Ntx) {
        uint8_t h[1024] = {};
        if (size_ < 1024 || !read(0, h, 1024)) damaged("it is shorter than its 1024-byte header");
        IndexTag t;
        t.name = stem(path());
        uint32_t root = le32(h + 4);
        t.itemLength = le16(h + 12);
        t.keyLength = le16(h + 14);
        maxItems_ = le16(h + 18);
        t.expression = fixedText(h + 22, 256);
        t.unique = h[278] != 0;
        t.descending = h[280] == 1;
        if (t.keyLength < 1 || t.keyLength > 256 || t.itemLength != uint32_t(t.keyLength) + 8)
            damaged("its key length (" + std::to_string(t.keyLength) + ") or entry length (" +
                    std::to_string(t.itemLength) + ") cannot be right");
        if (maxItems_ < 1 || 2 + 2 * uint64_t(maxItems_ + 1) + uint64_t(maxItems_ + 1) * t.itemLength > 1024)
            damaged("its page capacity (" + std::to_string(maxItems_) + " keys) does not fit a page");
        if (root < 1024 || root % 1024 != 0 || uint64_t(root) + 1024 > size_)
            damaged("its root page at offset " + std::to_string(root) + " lies outside the file");
        if (t.expression.empty()) damaged("it has no key expression");
        t.root = root;
        tags_.push_back(std::move(t));
    }

private:
    bool walk(const IndexTag& tag, const IndexVisitor& visit, std::string& problem) const override {
        std::unordered_set<uint64_t> seen;
        bool stop = false;
        return page(tag, tag.root, 0, visit, problem, seen, stop);
    }

    bool page(const IndexTag& tag, uint64_t off, int depth, const IndexVisitor& visit, std::string& problem,
              std::unordered_set<uint64_t>& seen, bool& stop) const {
        const std::string where = "the page at offset " + std::to_string(off);
        if (depth > MaxDepth) return problem = "the tree is deeper than " + std::to_string(MaxDepth) + " levels", false;
        if (off < 1024 || off % 1024 != 0 || off + 1024 > size_) return problem = where + " lies outside the file", false;
        if (!seen.insert(off).second) return problem = where + " is reached twice", false;
        uint8_t p[1024];
        if (!read(off, p, 1024)) return problem = where + " cannot be read", false;
        const uint32_t n = le16(p);
        if (n > maxItems_) return problem = where + " claims " + std::to_string(n) + " keys", false;
        for (uint32_t i = 0; i <= n && !stop; ++i) {
            uint32_t at = le16(p + 2 + 2 * i);
            if (at < 2 + 2 * (maxItems_ + 1) || at + tag.itemLength > 1024)
                return problem = where + " points outside itself", false;
            uint32_t child = le32(p + at), rec = le32(p + at + 4);
            if (child && !page(tag, child, depth + 1, visit, problem, seen, stop)) return false;
            if (i == n || stop) break;
            if (rec == 0) return problem = where + " holds record number 0", false;
            if (!visit(std::string(reinterpret_cast<const char*>(p + at + 8), size_t(tag.keyLength)), rec - 1)) stop = true;
        }
        return true;
    }

    uint32_t maxItems_ = 0;
};

} // namespace

std::unique_ptr<IndexFile> openNdx(File file) { return std::make_unique<NdxFile>(std::move(file)); }
std::unique_ptr<IndexFile> openNtx(File file) { return std::make_unique<NtxFile>(std::move(file)); }

} // namespace trv::dbf
