#include "index_write.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace trv::dbf {

namespace {

constexpr uint32_t Page = 512;

void dateBytes(uint8_t* p) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    p[0] = uint8_t(std::clamp(tm.tm_year, 0, 255));
    p[1] = uint8_t(tm.tm_mon + 1);
    p[2] = uint8_t(tm.tm_mday);
}

void putText(uint8_t* p, const std::string& s, size_t max) { std::memcpy(p, s.data(), std::min(s.size(), max)); }

// Children of one level split into parents of at most `most` children each,
// as evenly as possible, so no parent is left with a single child.
std::vector<std::pair<size_t, size_t>> groups(size_t n, size_t most) {
    std::vector<std::pair<size_t, size_t>> r;
    const size_t parts = (n + most - 1) / most;
    for (size_t i = 0, at = 0; i < parts; ++i) {
        size_t len = n / parts + (i < n % parts ? 1 : 0);
        r.emplace_back(at, len);
        at += len;
    }
    return r;
}

// ------------------------------------------------------------------ MDX

// Blocks of two pages; a block holds a key count, a spare word, then entries
// of a 4-byte pointer and the key. Leaves point at records (1-based) and end
// with a zero pointer; branches have one pointer more than keys, each key the
// last of the subtree before it.
constexpr uint32_t MdxBlock = 1024;
constexpr uint32_t MdxHeaderPages = 4;  // file header and the tag table
constexpr uint32_t MdxTagTable = 544;
constexpr uint32_t MdxTagEntry = 32;

struct MdxNode {
    uint32_t page;
    size_t lastKey;  // index into the tag's keys of the subtree's last key
};

uint32_t mdxAlloc(std::vector<uint8_t>& img) {
    uint32_t page = uint32_t(img.size() / Page);
    img.resize(img.size() + MdxBlock, 0);
    return page;
}

uint32_t mdxTree(std::vector<uint8_t>& img, const TagImage& t, uint32_t item) {
    const size_t cap = (MdxBlock - 8 - 4) / item;
    std::vector<MdxNode> level;
    const auto& keys = t.keys;
    const size_t klen = size_t(t.keyLength);
    for (auto [at, len] : groups(std::max<size_t>(keys.size(), 1), cap)) {
        uint32_t page = mdxAlloc(img);
        uint8_t* p = &img[size_t(page) * Page];
        if (keys.empty()) len = 0;
        putLe32(p, uint32_t(len));
        for (size_t i = 0; i < len; ++i) {
            uint8_t* e = p + 8 + i * item;
            putLe32(e, keys[at + i].second + 1);
            std::memcpy(e + 4, keys[at + i].first.data(), klen);
        }
        level.push_back({page, len ? at + len - 1 : 0});
    }
    while (level.size() > 1) {
        std::vector<MdxNode> up;
        for (auto [at, len] : groups(level.size(), cap + 1)) {
            uint32_t page = mdxAlloc(img);
            uint8_t* p = &img[size_t(page) * Page];
            putLe32(p, uint32_t(len - 1));
            putLe32(p + 4, level[at + len - 1].page);
            for (size_t i = 0; i < len; ++i) {
                uint8_t* e = p + 8 + i * item;
                putLe32(e, level[at + i].page);
                if (i + 1 < len) std::memcpy(e + 4, keys[level[at + i].lastKey].first.data(), klen);
            }
            up.push_back({page, level[at + len - 1].lastKey});
        }
        level = std::move(up);
    }
    return level[0].page;
}

} // namespace

std::string mdxNumberKey(double v) {
    std::string k(12, '\0');
    if (v == 0 || !std::isfinite(v)) {
        k[0] = 0x34;
        k[1] = 0x01;
        return k;
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.16e", std::fabs(v));
    std::string digits;
    const char* e = std::strchr(buf, 'e');
    for (const char* c = buf; c < e; ++c)
        if (*c >= '0' && *c <= '9') digits += *c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int exponent = std::atoi(e + 1) + 1;  // digits before the decimal point
    k[0] = char(0x34 + exponent);
    k[1] = char((v < 0 ? 0x80 : 0) | int(digits.size()) << 2 | 1);
    for (size_t i = 0; i < digits.size() && i < 20; ++i) {
        uint8_t d = uint8_t(digits[i] - '0');
        k[2 + i / 2] = char(uint8_t(k[2 + i / 2]) | (i % 2 ? d : d << 4));
    }
    return k;
}

std::string mdxDateKey(double jdn) {
    std::string k(8, '\0');
    putLe64(reinterpret_cast<uint8_t*>(k.data()), std::bit_cast<uint64_t>(jdn));
    return k;
}

std::vector<uint8_t> buildMdx(const std::string& tableStem, const std::vector<TagImage>& tags) {
    std::vector<uint8_t> img(MdxHeaderPages * Page, 0);
    for (size_t i = 0; i < tags.size(); ++i) {
        const TagImage& t = tags[i];
        const uint32_t item = (uint32_t(t.keyLength) + 4 + 3) & ~3u;
        const uint32_t headerPage = mdxAlloc(img);
        const uint32_t root = mdxTree(img, t, item);
        const uint32_t treePages = uint32_t(img.size() / Page) - headerPage - 2;

        uint8_t* h = &img[size_t(headerPage) * Page];
        putLe32(h, root);
        putLe32(h + 4, treePages);
        h[8] = uint8_t(0x10 | (t.descending ? 0x08 : 0) | (t.unique ? 0x40 : 0));
        h[9] = uint8_t(t.keyType);
        h[11] = 0x1b;
        putLe16(h + 12, uint16_t(t.keyLength));
        putLe16(h + 14, uint16_t((MdxBlock - 8) / item));
        putLe16(h + 18, uint16_t(item));
        h[23] = t.unique ? 1 : 0;
        putText(h + 24, t.expression, kMdxMaxExpression);
        if (!t.forExpression.empty()) {
            h[245] = 1;
            putText(h + 762, t.forExpression, MdxBlock - 762 - 1);
        }
        putLe16(h + 246, 1);
        putLe32(h + 248, headerPage + 2);
        putLe32(h + 252, root);
        dateBytes(h + 256);

        // The tag table is also a binary tree by name (1-based links).
        uint8_t* e = &img[MdxTagTable + i * MdxTagEntry];
        putLe32(e, headerPage);
        putText(e + 4, t.name, 10);
        e[15] = 0x10;
        e[19] = 0x02;
        e[20] = uint8_t(t.keyType);
        if (i > 0) {
            size_t at = 0;
            for (;;) {
                uint8_t* n = &img[MdxTagTable + at * MdxTagEntry];
                const bool left = t.name < tags[at].name;
                uint8_t& link = n[left ? 16 : 17];
                if (link == 0) {
                    link = uint8_t(i + 1);
                    e[18] = uint8_t(at + 1);
                    break;
                }
                at = size_t(link) - 1;
            }
        }
    }
    uint8_t* h = img.data();
    h[0] = 2;
    dateBytes(h + 1);
    putText(h + 4, tableStem, 16);
    putLe16(h + 20, MdxBlock / Page);
    putLe16(h + 22, MdxBlock);
    h[24] = 1;  // production index
    h[25] = 48;
    h[26] = MdxTagEntry;
    putLe16(h + 28, uint16_t(tags.size()));
    const uint32_t pages = uint32_t(img.size() / Page);
    putLe32(h + 32, pages);
    putLe32(h + 36, pages);
    dateBytes(h + 44);
    return img;
}

// ------------------------------------------------------------------ CDX

namespace {

// 512-byte pages addressed by byte offset. Leaves pack record number,
// duplicate count (bytes shared with the key before) and trailing count
// (blanks, or zeros for numbers, cut from the end) into a few bytes per
// entry, while the rest of each key fills the page from its end backwards.
// Branch entries are the whole last key of a child, its record and the
// child's offset, big-endian.
struct CdxNode {
    uint32_t offset;
    size_t lastKey;
};

int bitsFor(uint64_t v) { return v == 0 ? 1 : int(std::bit_width(v)); }

uint32_t cdxAlloc(std::vector<uint8_t>& img) {
    uint32_t off = uint32_t(img.size());
    img.resize(img.size() + Page, 0);
    return off;
}

void linkSiblings(std::vector<uint8_t>& img, const std::vector<CdxNode>& level) {
    for (size_t i = 0; i < level.size(); ++i) {
        uint8_t* p = &img[level[i].offset];
        putLe32(p + 4, i ? level[i - 1].offset : 0xFFFFFFFFu);
        putLe32(p + 8, i + 1 < level.size() ? level[i + 1].offset : 0xFFFFFFFFu);
    }
}

// Writes one tree; `keys` hold the stored values (record + 1, or a tag
// header's offset in the directory). Returns the root's offset.
uint32_t cdxTree(std::vector<uint8_t>& img, size_t klen, char trail,
                 const std::vector<std::pair<std::string, uint32_t>>& keys) {
    uint32_t maxValue = 1;
    for (const auto& k : keys) maxValue = std::max(maxValue, k.second);
    const int countBits = bitsFor(klen);
    const int bytes = (bitsFor(maxValue) + 2 * countBits + 7) / 8;
    const int recBits = std::min(32, bytes * 8 - 2 * countBits);
    const uint32_t recMask = recBits == 32 ? 0xFFFFFFFFu : (1u << recBits) - 1;
    const uint8_t countMask = uint8_t((1u << countBits) - 1);

    std::vector<CdxNode> level;
    size_t i = 0;
    do {
        const uint32_t off = cdxAlloc(img);
        uint8_t* p = &img[off];
        size_t used = 24, keyEnd = Page, n = 0;
        const std::string* prev = nullptr;
        for (; i < keys.size(); ++i) {
            const std::string& key = keys[i].first;
            size_t tr = 0;
            while (tr < klen && key[klen - 1 - tr] == trail) ++tr;
            size_t dup = 0;
            if (prev)
                while (dup < klen - tr && (*prev)[dup] == key[dup]) ++dup;
            const size_t own = klen - dup - tr;
            if (used + size_t(bytes) + own > Page) break;
            uint64_t v = (keys[i].second & recMask) | uint64_t(dup) << recBits | uint64_t(tr) << (recBits + countBits);
            for (int b = 0; b < bytes; ++b) p[24 + n * size_t(bytes) + size_t(b)] = uint8_t(v >> (8 * b));
            keyEnd -= own;
            std::memcpy(p + keyEnd, key.data() + dup, own);
            used += size_t(bytes) + own;
            prev = &key;
            ++n;
        }
        putLe16(p, 2);
        putLe16(p + 2, uint16_t(n));
        putLe16(p + 12, uint16_t(Page - used));
        putLe32(p + 14, recMask);
        p[18] = countMask;
        p[19] = countMask;
        p[20] = uint8_t(recBits);
        p[21] = uint8_t(countBits);
        p[22] = uint8_t(countBits);
        p[23] = uint8_t(bytes);
        level.push_back({off, i ? i - 1 : 0});
    } while (i < keys.size());
    linkSiblings(img, level);

    const size_t cap = (Page - 12) / (klen + 8);
    while (level.size() > 1) {
        std::vector<CdxNode> up;
        for (auto [at, len] : groups(level.size(), cap)) {
            const uint32_t off = cdxAlloc(img);
            uint8_t* p = &img[off];
            putLe16(p, 0);
            putLe16(p + 2, uint16_t(len));
            for (size_t c = 0; c < len; ++c) {
                uint8_t* e = p + 12 + c * (klen + 8);
                const auto& last = keys[level[at + c].lastKey];
                std::memcpy(e, last.first.data(), klen);
                putBe32(e + klen, last.second);
                putBe32(e + klen + 4, level[at + c].offset);
            }
            up.push_back({off, level[at + len - 1].lastKey});
        }
        linkSiblings(img, up);
        level = std::move(up);
    }
    img[level[0].offset] |= 1;  // the root
    return level[0].offset;
}

void cdxHeader(uint8_t* h, uint32_t root, int keyLength, uint8_t options, bool descending, const std::string& expr,
               const std::string& forExpr) {
    putLe32(h, root);
    putLe16(h + 12, uint16_t(keyLength));
    h[14] = options;
    h[15] = 1;
    putLe16(h + 502, descending ? 1 : 0);
    putLe16(h + 504, uint16_t(expr.size() + 1));
    putLe16(h + 506, uint16_t(forExpr.size() + 1));
    putLe16(h + 510, uint16_t(expr.size() + 1));
    std::memcpy(h + 512, expr.data(), expr.size());
    if (!forExpr.empty()) std::memcpy(h + 512 + expr.size() + 1, forExpr.data(), forExpr.size());
}

} // namespace

std::vector<uint8_t> buildCdx(const std::vector<TagImage>& tags) {
    std::vector<uint8_t> img(2 * Page, 0);
    std::vector<std::pair<std::string, uint32_t>> directory;
    for (const TagImage& t : tags) {
        const uint32_t header = uint32_t(img.size());
        img.resize(img.size() + 2 * Page, 0);
        std::vector<std::pair<std::string, uint32_t>> stored;
        stored.reserve(t.keys.size());
        for (const auto& [key, rec] : t.keys) stored.emplace_back(key, rec + 1);
        const uint32_t root = cdxTree(img, size_t(t.keyLength), t.keyType == 'C' ? ' ' : '\0', stored);
        const uint8_t options = uint8_t(0x60 | (t.unique ? 0x01 : 0) | (t.forExpression.empty() ? 0 : 0x08));
        cdxHeader(&img[header], root, t.keyLength, options, t.descending, t.expression, t.forExpression);
        std::string name = t.name;
        name.resize(10, ' ');
        directory.emplace_back(name, header);
    }
    std::sort(directory.begin(), directory.end());
    const uint32_t root = cdxTree(img, 10, ' ', directory);
    cdxHeader(img.data(), root, 10, 0xE0, false, "", "");
    return img;
}

} // namespace trv::dbf
