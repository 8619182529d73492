#include "index_update.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "engine/error.h"

namespace trv::dbf {

namespace {

constexpr uint32_t Page = 512;
constexpr size_t MaxDepth = 32;

int bitsFor(uint64_t v) { return v == 0 ? 1 : int(std::bit_width(v)); }

// dBase's 12-byte decimal key back to a number: an exponent byte, a byte of
// sign and digit count, then the digits packed two to a byte.
double mdxNumber(const std::string& k) {
    const auto* p = reinterpret_cast<const uint8_t*>(k.data());
    const int exponent = int(p[0]) - 0x34;
    const int digits = std::min((p[1] >> 2) & 0x1F, 20);
    if (digits == 0) return 0;
    std::string text = "0.";
    for (int i = 0; i < digits; ++i) text += char('0' + ((p[2 + i / 2] >> (i % 2 ? 0 : 4)) & 0x0F));
    text += "e" + std::to_string(exponent);
    const double v = std::strtod(text.c_str(), nullptr);
    return p[1] & 0x80 ? -v : v;
}

double mdxDate(const std::string& k) { return std::bit_cast<double>(le64(reinterpret_cast<const uint8_t*>(k.data()))); }

} // namespace

TreeEditor::TreeEditor(File& file, IndexKind kind) : file_(file), kind_(kind) {
    const uint64_t size = file_.size();
    if (kind_ == IndexKind::Mdx) {
        uint8_t h[40] = {};
        if (file_.readAt(0, h, sizeof h) != sizeof h) throw EngineError(baseName(file_.path()) + " is damaged", EngineError::Damaged);
        block_ = le16(h + 22);
        if (block_ < Page || block_ % Page || block_ > 32768) throw EngineError(baseName(file_.path()) + " is damaged", EngineError::Damaged);
        end_ = std::max<uint64_t>(uint64_t(le32(h + 32)) * Page, (size + Page - 1) / Page * Page);
    } else {
        end_ = (size + Page - 1) / Page * Page;
    }
    firstNew_ = end_;
}

int TreeEditor::keyCompare(const Tag& t, const std::string& a, const std::string& b) const {
    int c;
    if (kind_ == IndexKind::Mdx && t.keyType != 'C') {
        const double x = t.keyType == 'N' ? mdxNumber(a) : mdxDate(a), y = t.keyType == 'N' ? mdxNumber(b) : mdxDate(b);
        c = x < y ? -1 : (x > y ? 1 : 0);
    } else {
        c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
        if (c == 0) c = a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
        c = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    // equal keys stay in record order in both directions
    return kind_ == IndexKind::Mdx && t.descending ? -c : c;
}

int TreeEditor::entryCompare(const Tag& t, const Entry& e, const std::string& key, uint32_t rec) const {
    const int c = keyCompare(t, e.key, key);
    if (c) return c;
    return e.rec < rec ? -1 : (e.rec > rec ? 1 : 0);
}

TreeEditor::Node& TreeEditor::node(const Tag& t, uint64_t off) {
    auto it = pages_.find(off);
    if (it != pages_.end()) return it->second;
    if (off < Page || off % Page || off >= end_) throw Malformed{};
    std::vector<uint8_t> buf(block_, 0);
    if (file_.readAt(off, buf.data(), buf.size()) < 8) throw Malformed{};
    Node n = decode(t, buf.data());
    n.tag = t;
    return pages_.emplace(off, std::move(n)).first->second;
}

TreeEditor::Node TreeEditor::decode(const Tag& t, const uint8_t* p) const {
    Node n;
    const size_t klen = size_t(t.keyLength);
    if (kind_ == IndexKind::Mdx) {
        const uint32_t count = le32(p), item = t.item;
        if (item < klen + 4 || 8 + uint64_t(count) * item + 4 > block_) throw Malformed{};
        const size_t tail = 8 + size_t(count) * item;
        n.leaf = le32(p + tail) == 0;
        for (uint32_t i = 0; i < count + (n.leaf ? 0 : 1); ++i) {
            const uint8_t* e = p + 8 + size_t(i) * item;
            Entry en;
            if (n.leaf) {
                en.rec = le32(e);
                if (en.rec == 0) throw Malformed{};
            } else {
                en.child = uint64_t(le32(e)) * Page;
                if (en.child == 0) throw Malformed{};
            }
            if (i < count) en.key.assign(reinterpret_cast<const char*>(e + 4), klen);
            n.e.push_back(std::move(en));
        }
        return n;
    }
    const uint16_t attr = le16(p);
    const uint32_t count = le16(p + 2);
    if (attr > 7) throw Malformed{};
    n.root = attr & 1;
    n.leaf = attr & 2;
    n.left = le32(p + 4);
    n.right = le32(p + 8);
    if (!n.leaf) {
        const size_t entry = klen + 8;
        if (12 + count * entry > Page) throw Malformed{};
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* e = p + 12 + i * entry;
            n.e.push_back({std::string(reinterpret_cast<const char*>(e), klen), be32(e + klen), be32(e + klen + 4)});
        }
        return n;
    }
    const uint32_t recMask = le32(p + 14);
    const uint8_t dupMask = p[18], trailMask = p[19], recBits = p[20], dupBits = p[21], bytes = p[23];
    if (bytes < 1 || bytes > 8 || recBits > 32 || 24 + size_t(count) * bytes > Page) throw Malformed{};
    const char fill = t.keyType == 'C' ? ' ' : '\0';
    size_t keyEnd = Page;
    const size_t floor = 24 + size_t(count) * bytes;
    std::string prev;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t v = 0;
        for (int b = bytes - 1; b >= 0; --b) v = v << 8 | p[24 + i * bytes + size_t(b)];
        const uint32_t rec = uint32_t(v) & recMask;
        const size_t dup = size_t(v >> recBits) & dupMask;
        const size_t trail = size_t(v >> (recBits + dupBits)) & trailMask;
        if (dup > prev.size() || dup + trail > klen || rec == 0) throw Malformed{};
        const size_t own = klen - dup - trail;
        if (keyEnd < floor + own) throw Malformed{};
        keyEnd -= own;
        Entry en;
        en.key.assign(prev, 0, dup);
        en.key.append(reinterpret_cast<const char*>(p + keyEnd), own);
        en.key.append(trail, fill);
        en.rec = rec;
        prev = en.key;
        n.e.push_back(std::move(en));
    }
    return n;
}

// Same layouts as the whole-file writer (index_write.cpp) produces.
bool TreeEditor::encode(const Tag& t, const Node& n, uint8_t* p) const {
    std::memset(p, 0, block_);
    const size_t klen = size_t(t.keyLength);
    if (kind_ == IndexKind::Mdx) {
        const uint32_t item = t.item;
        const size_t keys = n.leaf ? n.e.size() : n.e.size() - 1;
        if (8 + keys * item + 4 > block_) return false;
        putLe32(p, uint32_t(keys));
        if (!n.leaf) putLe32(p + 4, uint32_t(n.e.back().child / Page));
        for (size_t i = 0; i < n.e.size(); ++i) {
            uint8_t* e = p + 8 + i * item;
            putLe32(e, n.leaf ? n.e[i].rec : uint32_t(n.e[i].child / Page));
            if (i < keys) std::memcpy(e + 4, n.e[i].key.data(), klen);
        }
        return true;
    }
    putLe16(p, uint16_t((n.leaf ? 2 : 0) | (n.root ? 1 : 0)));
    putLe16(p + 2, uint16_t(n.e.size()));
    putLe32(p + 4, uint32_t(n.left));
    putLe32(p + 8, uint32_t(n.right));
    if (!n.leaf) {
        const size_t entry = klen + 8;
        if (12 + n.e.size() * entry > Page) return false;
        for (size_t i = 0; i < n.e.size(); ++i) {
            uint8_t* e = p + 12 + i * entry;
            std::memcpy(e, n.e[i].key.data(), klen);
            putBe32(e + klen, n.e[i].rec);
            putBe32(e + klen + 4, uint32_t(n.e[i].child));
        }
        return true;
    }
    uint32_t maxRec = 1;
    for (const auto& e : n.e) maxRec = std::max(maxRec, e.rec);
    const int countBits = bitsFor(klen);
    const int bytes = (bitsFor(maxRec) + 2 * countBits + 7) / 8;
    const int recBits = std::min(32, bytes * 8 - 2 * countBits);
    const uint32_t recMask = recBits == 32 ? 0xFFFFFFFFu : (1u << recBits) - 1;
    const char fill = t.keyType == 'C' ? ' ' : '\0';
    size_t used = 24, keyEnd = Page;
    const std::string* prev = nullptr;
    for (size_t i = 0; i < n.e.size(); ++i) {
        const std::string& key = n.e[i].key;
        size_t tr = 0;
        while (tr < klen && key[klen - 1 - tr] == fill) ++tr;
        size_t dup = 0;
        if (prev)
            while (dup < klen - tr && (*prev)[dup] == key[dup]) ++dup;
        const size_t own = klen - dup - tr;
        if (used + size_t(bytes) + own > Page) return false;
        const uint64_t v = (n.e[i].rec & recMask) | uint64_t(dup) << recBits | uint64_t(tr) << (recBits + countBits);
        for (int b = 0; b < bytes; ++b) p[24 + i * size_t(bytes) + size_t(b)] = uint8_t(v >> (8 * b));
        keyEnd -= own;
        std::memcpy(p + keyEnd, key.data() + dup, own);
        used += size_t(bytes) + own;
        prev = &key;
    }
    putLe16(p + 12, uint16_t(Page - used));
    putLe32(p + 14, recMask);
    p[18] = uint8_t((1u << countBits) - 1);
    p[19] = uint8_t((1u << countBits) - 1);
    p[20] = uint8_t(recBits);
    p[21] = uint8_t(countBits);
    p[22] = uint8_t(countBits);
    p[23] = uint8_t(bytes);
    return true;
}

bool TreeEditor::fits(const Tag& t, const Node& n) const {
    std::vector<uint8_t> buf(block_);
    return encode(t, n, buf.data());
}

uint64_t TreeEditor::allocate(const Tag& t, Node n) {
    const uint64_t off = end_;
    end_ += block_;
    grew_ = true;
    n.dirty = true;
    n.tag = t;
    pages_[off] = std::move(n);
    return off;
}

// The last entry of a subtree: what its parent keeps as its separator.
const TreeEditor::Entry& TreeEditor::last(const Tag& t, uint64_t off, int depth) {
    if (size_t(depth) > MaxDepth) throw Malformed{};
    Node& n = node(t, off);
    if (n.e.empty()) throw Malformed{};
    if (n.leaf || kind_ == IndexKind::Cdx) return n.e.back();
    return last(t, n.e.back().child, depth + 1);
}

std::vector<TreeEditor::Step> TreeEditor::descend(const Tag& t, const std::string& key, uint32_t rec) {
    std::vector<Step> path;
    uint64_t off = t.root;
    for (;;) {
        if (path.size() > MaxDepth) throw Malformed{};
        Node& n = node(t, off);
        if (n.leaf) {
            size_t lo = 0, hi = n.e.size();
            while (lo < hi) {
                const size_t mid = (lo + hi) / 2;
                if (entryCompare(t, n.e[mid], key, rec) < 0) lo = mid + 1;
                else hi = mid;
            }
            path.push_back({off, lo});
            return path;
        }
        if (n.e.empty()) throw Malformed{};
        // the first child whose last entry is not before (key, rec)
        auto atOrAfter = [&](size_t i) {
            if (kind_ == IndexKind::Cdx) return entryCompare(t, n.e[i], key, rec) >= 0;
            const int c = keyCompare(t, n.e[i].key, key);
            if (c) return c > 0;
            return last(t, n.e[i].child).rec >= rec;  // MDX separators carry no record
        };
        size_t lo = 0, hi = n.e.size() - 1;
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (atOrAfter(mid)) hi = mid;
            else lo = mid + 1;
        }
        path.push_back({off, lo});
        off = n.e[lo].child;
    }
}

void TreeEditor::setSeparator(const Tag& t, Node& parent, size_t ci, uint64_t child) {
    const Entry& l = last(t, child);
    parent.e[ci].key = l.key;
    if (kind_ == IndexKind::Cdx) parent.e[ci].rec = l.rec;
    parent.dirty = true;
}

// The node at `level` got a new last entry: its separator above changes, and
// so on up while it is its parent's last child.
void TreeEditor::fixSeparators(const Tag& t, const std::vector<Step>& path, size_t level) {
    for (size_t l = level; l > 0; --l) {
        Node& parent = node(t, path[l - 1].off);
        const size_t ci = path[l - 1].idx;
        const bool lastChild = ci + 1 == parent.e.size();
        if (kind_ == IndexKind::Cdx || !lastChild) setSeparator(t, parent, ci, path[l].off);
        if (!lastChild) return;
    }
}

void TreeEditor::settle(Tag& t, const std::vector<Step>& path, size_t level) {
    const uint64_t off = path[level].off;
    if (fits(t, node(t, off))) return;
    Node right;
    {
        Node& n = node(t, off);
        right.leaf = n.leaf;
        size_t mid = n.e.size() / 2;
        if (mid == 0) throw Malformed{};
        right.e.assign(std::make_move_iterator(n.e.begin() + long(mid)), std::make_move_iterator(n.e.end()));
        n.e.resize(mid);
        n.dirty = true;
    }
    const bool wasRoot = level == 0;
    const uint64_t roff = allocate(t, std::move(right));
    Node& n = node(t, off);
    Node& r = node(t, roff);
    if (kind_ == IndexKind::Cdx) {
        r.left = off;
        r.right = n.right;
        if (n.right != kNone) {
            Node& after = node(t, n.right);
            after.left = roff;
            after.dirty = true;
        }
        n.right = roff;
        n.root = r.root = false;
    }
    if (!fits(t, n) || !fits(t, r)) throw Malformed{};
    if (wasRoot) {
        Node top;
        top.leaf = false;
        top.root = true;
        top.e.resize(2);
        top.e[0].child = off;
        top.e[1].child = roff;
        const uint64_t topOff = allocate(t, std::move(top));
        Node& tp = node(t, topOff);
        setSeparator(t, tp, 0, off);
        setSeparator(t, tp, 1, roff);
        t.root = topOff;
        roots_[t.header] = topOff;
        return;
    }
    Node& parent = node(t, path[level - 1].off);
    const size_t ci = path[level - 1].idx;
    Entry moved;
    moved.key = parent.e[ci].key;  // the old separator now closes the right half
    moved.rec = parent.e[ci].rec;
    moved.child = roff;
    parent.e.insert(parent.e.begin() + long(ci) + 1, std::move(moved));
    if (kind_ == IndexKind::Cdx) setSeparator(t, parent, ci + 1, roff);
    setSeparator(t, parent, ci, off);
    settle(t, path, level - 1);
}

void TreeEditor::removeChild(Tag& t, const std::vector<Step>& path, size_t level) {
    const size_t ci = path[level].idx;
    node(t, node(t, path[level].off).e[ci].child).dirty = false;  // unreachable from now on
    if (kind_ == IndexKind::Cdx) {
        const Node& gone = node(t, node(t, path[level].off).e[ci].child);
        const uint64_t l = gone.left, r = gone.right;
        if (l != kNone) {
            Node& ln = node(t, l);
            ln.right = r;
            ln.dirty = true;
        }
        if (r != kNone) {
            Node& rn = node(t, r);
            rn.left = l;
            rn.dirty = true;
        }
    }
    Node& self = node(t, path[level].off);
    const bool wasLast = ci + 1 == self.e.size();
    self.e.erase(self.e.begin() + long(ci));
    self.dirty = true;
    if (self.e.empty()) {
        if (level == 0) {  // the tag is empty: its root becomes an empty leaf
            self.leaf = true;
            self.left = self.right = kNone;
            return;
        }
        removeChild(t, path, level - 1);
        return;
    }
    if (wasLast) fixSeparators(t, path, level);
}

bool TreeEditor::insert(Tag& t, const std::string& key, uint32_t recno) {
    if (key.size() != size_t(t.keyLength)) return false;
    try {
        const uint32_t rec = recno + 1;
        auto path = descend(t, key, rec);
        Node& leaf = node(t, path.back().off);
        const size_t at = path.back().idx;
        if (at < leaf.e.size() && entryCompare(t, leaf.e[at], key, rec) == 0) return true;
        leaf.e.insert(leaf.e.begin() + long(at), Entry{key, rec, 0});
        leaf.dirty = true;
        if (at + 1 == leaf.e.size()) fixSeparators(t, path, path.size() - 1);
        settle(t, path, path.size() - 1);
        return true;
    } catch (const Malformed&) {
        return false;
    }
}

bool TreeEditor::erase(Tag& t, const std::string& key, uint32_t recno) {
    if (key.size() != size_t(t.keyLength)) return false;
    try {
        const uint32_t rec = recno + 1;
        auto path = descend(t, key, rec);
        Node& leaf = node(t, path.back().off);
        const size_t at = path.back().idx;
        if (at >= leaf.e.size() || entryCompare(t, leaf.e[at], key, rec) != 0) return false;
        const bool wasLast = at + 1 == leaf.e.size();
        leaf.e.erase(leaf.e.begin() + long(at));
        leaf.dirty = true;
        if (leaf.e.empty() && path.size() > 1) removeChild(t, path, path.size() - 2);
        else if (wasLast && !leaf.e.empty()) fixSeparators(t, path, path.size() - 1);
        return true;
    } catch (const Malformed&) {
        return false;
    }
}

int64_t TreeEditor::holder(Tag& t, const std::string& key) {
    try {
        auto path = descend(t, key, 0);
        const Node& leaf = node(t, path.back().off);
        const size_t at = path.back().idx;
        if (at < leaf.e.size() && keyCompare(t, leaf.e[at].key, key) == 0) return int64_t(leaf.e[at].rec) - 1;
        return -1;
    } catch (const Malformed&) {
        return -2;
    }
}

void TreeEditor::flush() {
    std::vector<uint8_t> buf(block_);
    auto write = [&](bool fresh) {
        for (auto& [off, n] : pages_) {
            if (!n.dirty || (off >= firstNew_) != fresh) continue;
            if (!encode(n.tag, n, buf.data())) throw EngineError(baseName(file_.path()) + ": a page overflowed", EngineError::General);
            file_.writeAt(off, buf.data(), buf.size());
            n.dirty = false;
        }
    };
    write(true);
    write(false);
    for (auto [header, root] : roots_) {
        uint8_t b[4];
        if (kind_ == IndexKind::Mdx) {
            putLe32(b, uint32_t(root / Page));
            file_.writeAt(header, b, 4);
            file_.writeAt(header + 252, b, 4);
        } else {
            putLe32(b, uint32_t(root));
            file_.writeAt(header, b, 4);
        }
    }
    roots_.clear();
    if (grew_ && kind_ == IndexKind::Mdx) {
        uint8_t b[8];
        putLe32(b, uint32_t(end_ / Page));
        putLe32(b + 4, uint32_t(end_ / Page));
        file_.writeAt(32, b, 8);
    }
    grew_ = false;
    firstNew_ = end_;
}

} // namespace trv::dbf
