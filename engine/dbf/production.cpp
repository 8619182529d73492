#include "production.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "engine/codepage.h"
#include "engine/error.h"
#include "engine/keyexpr.h"
#include "record.h"

namespace trv::dbf {

namespace {

constexpr size_t kBlockBytes = 1024 * 1024;

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    return s;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return s;
}

std::vector<std::string> splitFields(const std::string& s) {
    std::vector<std::string> r;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = std::min(s.find(';', start), s.size());
        std::string part = s.substr(start, end - start);
        auto b = part.find_first_not_of(' '), e = part.find_last_not_of(' ');
        if (b != std::string::npos) r.push_back(part.substr(b, e - b + 1));
        start = end + 1;
    }
    return r;
}

double unsortable(const std::string& k) {
    uint64_t bits = be64(reinterpret_cast<const uint8_t*>(k.data()));
    bits = (bits & 0x8000000000000000ull) ? bits & ~0x8000000000000000ull : ~bits;
    return std::bit_cast<double>(bits);
}

bool mentionsDeleted(const std::string& text) { return upper(text).find("DELE") != std::string::npos; }

// Where the data stamp lies: bytes the formats leave unused in the file header.
constexpr size_t kStampBytes = 32;
uint64_t stampOffset(IndexKind kind) { return kind == IndexKind::Mdx ? 480 : 32; }
constexpr char kStampMagic[4] = {'T', 'R', 'V', '1'};

void encodeStamp(const DataStamp& s, uint8_t* p) {
    std::memcpy(p, kStampMagic, 4);
    putLe32(p + 4, s.count);
    putLe64(p + 8, s.size);
    putLe64(p + 16, uint64_t(s.mtimeNs));
    putLe64(p + 24, s.inode);
}

bool decodeStamp(const uint8_t* p, DataStamp& s) {
    if (std::memcmp(p, kStampMagic, 4) != 0) return false;
    s.count = le32(p + 4);
    s.size = le64(p + 8);
    s.mtimeNs = int64_t(le64(p + 16));
    s.inode = le64(p + 24);
    return true;
}

} // namespace

DataStamp stampOf(const File& data, uint32_t count) {
    DataStamp s;
    s.count = count;
    struct stat st{};
    if (::fstat(data.fd(), &st) == 0) {
        s.size = uint64_t(st.st_size);
        s.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        s.inode = uint64_t(st.st_ino);
    }
    return s;
}

ProductionIndex::ProductionIndex(const std::string& tablePath, const Header& header, const std::vector<size_t>& fieldIndex,
                                 const std::vector<FieldDef>& defs, std::shared_ptr<const CodePage> cp)
    : tablePath_(tablePath), header_(header), fieldIndex_(fieldIndex), defs_(defs), cp_(std::move(cp)) {
    const std::string ext = lower(extensionOf(tablePath));
    std::vector<std::string> candidates = ext == "dbc" ? std::vector<std::string>{"dcx"}
                                          : header.foxPro ? std::vector<std::string>{"cdx", "mdx"}
                                                          : std::vector<std::string>{"mdx", "cdx"};
    for (const auto& e : candidates) {
        std::string p = findCompanion(tablePath, e);
        if (p.empty()) continue;
        path_ = p;
        kind_ = e == "mdx" ? IndexKind::Mdx : IndexKind::Cdx;
        exists_ = true;
        return;
    }
    path_ = companionName(tablePath, candidates[0]);
    kind_ = candidates[0] == "mdx" ? IndexKind::Mdx : IndexKind::Cdx;
}

void ProductionIndex::load() {
    tags_.clear();
    if (!exists_) return;
    std::unique_ptr<IndexFile> file;
    try {
        file = IndexFile::open(path_, kind_);
    } catch (const EngineError& e) {
        throw EngineError(std::string("The index cannot be kept up to date: ") + e.what(), EngineError::Damaged);
    }
    {
        File f;
        uint8_t st[kStampBytes];
        hasStamp_ = f.open(path_, File::Mode::ReadOnly) && f.readAt(stampOffset(kind_), st, kStampBytes) == kStampBytes &&
                    decodeStamp(st, stamp_);
    }
    for (size_t i = 0; i < file->tags().size(); ++i) {
        const IndexTag& tag = file->tags()[i];
        IndexDef def;
        def.name = tag.name;
        def.expression = tag.expression;
        def.isExpression = true;
        def.forExpression = tag.forExpression;
        def.descending = tag.descending;
        def.unique = tag.unique;
        try {
            ProductionTag t = define(def);
            t.image.name = upper(tag.name);
            t.image.expression = tag.expression;  // as the file spells it
            t.file = tag;
            tags_.push_back(std::move(t));
        } catch (const EngineError&) {
            ProductionTag t;
            t.carried = true;
            t.image.name = upper(tag.name);
            t.image.expression = tag.expression;
            t.image.forExpression = tag.forExpression;
            t.image.descending = tag.descending;
            t.image.unique = tag.unique;
            t.image.keyType = tag.keyType ? tag.keyType : 'C';
            t.image.keyLength = tag.keyLength;
            std::string problem;
            file->scan(i, [&](const std::string& key, uint32_t rec) {
                t.image.keys.emplace_back(key, rec);
                return true;
            }, problem);
            t.file = tag;
            tags_.push_back(std::move(t));
        }
    }
    reader_ = std::move(file);
}

int ProductionIndex::find(const std::string& name) const {
    for (size_t i = 0; i < tags_.size(); ++i)
        if (iequals(tags_[i].image.name, name)) return int(i);
    return -1;
}

bool ProductionIndex::usesDeleted() const {
    return std::any_of(tags_.begin(), tags_.end(), [](const ProductionTag& t) { return t.usesDeleted; });
}

ProductionTag ProductionIndex::define(const IndexDef& def) const {
    const bool cdx = kind_ == IndexKind::Cdx;
    std::string name = upper(def.name);
    std::vector<std::string> fields = splitFields(def.fields);
    if (name.empty() && !fields.empty()) name = upper(fields[0]).substr(0, 10);
    const bool nameOk = !name.empty() && name.size() <= 10 && ((name[0] >= 'A' && name[0] <= 'Z') || name[0] == '_') &&
                        std::all_of(name.begin(), name.end(), [](char c) {
                            return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                        });
    if (!nameOk)
        throw EngineError("Index name \"" + def.name + "\" is not possible: up to 10 letters, digits or _, starting with a letter",
                          EngineError::InvalidValue);

    std::string expr;
    if (def.isExpression || (fields.empty() && !def.expression.empty())) {
        expr = def.expression;
    } else {
        if (fields.empty()) throw EngineError("Index " + name + " names no field and no expression", EngineError::InvalidValue);
        for (const auto& f : fields) {
            auto it = std::find_if(defs_.begin(), defs_.end(), [&](const FieldDef& d) { return iequals(d.name, f); });
            if (it == defs_.end()) throw EngineError("Index " + name + " names an unknown field: " + f, EngineError::NotFound);
            const bool single = fields.size() == 1;
            std::string part;
            switch (it->type) {
            case FieldType::String:
                part = def.caseInsensitive ? "UPPER(" + it->name + ")" : it->name;
                break;
            case FieldType::Date: part = single ? it->name : "DTOS(" + it->name + ")"; break;
            case FieldType::SmallInt: case FieldType::Integer: case FieldType::Word: case FieldType::Float:
            case FieldType::Currency: case FieldType::BCD: case FieldType::AutoInc:
                part = single ? it->name
                              : "STR(" + it->name + "," + std::to_string(it->size > 0 ? it->size : 20) + "," +
                                    std::to_string(it->decimals) + ")";
                break;
            default:
                throw EngineError("Field " + it->name + " (" + engineTypeName(it->type) + ") cannot be indexed",
                                  EngineError::NotSupported);
            }
            expr += (expr.empty() ? "" : "+") + part;
        }
    }

    ProductionTag t;
    t.image.name = name;
    t.image.descending = def.descending;
    t.image.unique = def.unique || def.primary;
    t.image.forExpression = def.forExpression;
    auto compile = [&](const std::string& text) {
        try {
            return std::make_shared<const KeyExpr>(KeyExpr::compile(text, defs_, cp_));
        } catch (const EngineError& e) {
            throw EngineError("Index " + name + ": " + e.what(), EngineError::BadExpression);
        }
    };
    t.key = compile(expr);
    if (def.isExpression && def.caseInsensitive && t.key->type() == KeyType::Character) {
        expr = "UPPER(" + expr + ")";
        t.key = compile(expr);
    }
    t.image.expression = expr;
    switch (t.key->type()) {
    case KeyType::Character:
        t.image.keyType = 'C';
        t.image.keyLength = t.key->width();
        break;
    case KeyType::Numeric:
        t.image.keyType = 'N';
        t.image.keyLength = cdx ? 8 : 12;
        break;
    case KeyType::Date:
        t.image.keyType = 'D';
        t.image.keyLength = 8;
        break;
    case KeyType::Logical:
        throw EngineError("Index " + name + ": the key \"" + expr + "\" is a logical value; keys are text, numbers or dates",
                          EngineError::BadExpression);
    }
    const int maxKey = cdx ? kCdxMaxKey : kMdxMaxKey;
    if (t.image.keyLength < 1 || t.image.keyLength > maxKey)
        throw EngineError("Index " + name + ": its keys would be " + std::to_string(t.image.keyLength) +
                              " bytes long; at most " + std::to_string(maxKey) + " are possible",
                          EngineError::InvalidValue);
    if (!def.forExpression.empty()) {
        t.condition = compile(def.forExpression);
        if (t.condition->type() != KeyType::Logical)
            throw EngineError("Index " + name + ": the FOR condition \"" + def.forExpression + "\" is not a condition",
                              EngineError::BadExpression);
    }
    const size_t exprBytes = cdx ? expr.size() + def.forExpression.size() + 2 : expr.size();
    if (exprBytes > (cdx ? kCdxMaxExpressions : kMdxMaxExpression) || (!cdx && def.forExpression.size() > 250))
        throw EngineError("Index " + name + ": the expression is too long for the index file", EngineError::InvalidValue);
    t.usesDeleted = mentionsDeleted(expr) || mentionsDeleted(def.forExpression);
    return t;
}

std::string ProductionIndex::sortKeyOf(const ProductionTag& t, uint32_t recno, const uint8_t* rec, bool& in) const {
    DecodeContext ctx;
    ctx.header = &header_;
    ctx.codePage = cp_.get();
    ctx.recno = recno;
    ctx.warn = [](const std::string&) {};
    KeyRecord kr{[&](int f) { return decodeField(rec, header_.fields[fieldIndex_[size_t(f)]], ctx); }, recno,
                 [rec] { return rec[0] == '*'; }};
    in = !t.condition || t.condition->test(kr);
    return in ? t.key->sortKey(kr) : std::string();
}

std::string ProductionIndex::stored(const ProductionTag& t, const std::string& sortKey) const {
    if (t.image.keyType == 'C' || kind_ == IndexKind::Cdx) return sortKey;
    return t.image.keyType == 'N' ? mdxNumberKey(unsortable(sortKey)) : mdxDateKey(unsortable(sortKey));
}

bool ProductionIndex::keysDiffer(uint32_t recno, const uint8_t* before, const uint8_t* after) const {
    for (const auto& t : tags_) {
        if (t.carried) continue;
        bool inA, inB;
        std::string a = sortKeyOf(t, recno, before, inA), b = sortKeyOf(t, recno, after, inB);
        if (inA != inB || a != b) return true;
    }
    return false;
}

void ProductionIndex::collect(const File& data, uint32_t count, int64_t changed, const uint8_t* changedBytes,
                              const ProgressFn& progress, const std::vector<uint32_t>* renumber,
                              const uint8_t* previousBytes) {
    const std::string table = baseName(tablePath_);
    for (auto& t : tags_) {
        t.sortKeys.clear();
        if (!t.carried || !renumber) continue;
        std::vector<std::pair<std::string, uint32_t>> kept;
        for (auto& [key, rec] : t.image.keys)
            if (rec < renumber->size() && (*renumber)[rec] != UINT32_MAX) kept.emplace_back(std::move(key), (*renumber)[rec]);
        t.image.keys = std::move(kept);
    }
    auto add = [&](uint32_t recno, const uint8_t* rec) {
        for (auto& t : tags_) {
            if (t.carried) continue;
            bool in;
            std::string k = sortKeyOf(t, recno, rec, in);
            if (in) t.sortKeys.emplace_back(std::move(k), recno);
        }
    };
    const uint32_t len = header_.recordLength;
    const uint32_t per = uint32_t(std::max<size_t>(1, kBlockBytes / len));
    std::vector<uint8_t> buf(size_t(std::min(per, std::max<uint32_t>(count, 1))) * len);
    for (uint32_t done = 0; done < count;) {
        if (progress && !progress(int(uint64_t(done) * 100 / count), "Indexing " + table))
            throw EngineError("Indexing " + table + " was cancelled", EngineError::Aborted);
        const uint32_t k = std::min(per, count - done);
        if (data.readAt(header_.headerLength + uint64_t(done) * len, buf.data(), size_t(k) * len) != size_t(k) * len)
            throw EngineError(table + ": the file ends before record " + std::to_string(uint64_t(done) + k), EngineError::Damaged);
        for (uint32_t r = 0; r < k; ++r) {
            const uint32_t recno = done + r;
            add(recno, int64_t(recno) == changed ? changedBytes : &buf[size_t(r) * len]);
        }
        done += k;
    }
    if (changed >= int64_t(count)) add(uint32_t(changed), changedBytes);

    for (auto& t : tags_) {
        if (t.carried) continue;
        auto& keys = t.sortKeys;
        std::sort(keys.begin(), keys.end());
        bool newKey = changed >= 0;
        if (newKey && previousBytes) {
            bool inBefore, inAfter;
            newKey = sortKeyOf(t, uint32_t(changed), previousBytes, inBefore) !=
                         sortKeyOf(t, uint32_t(changed), changedBytes, inAfter) ||
                     inBefore != inAfter;
        }
        if (t.image.unique && newKey) {
            for (size_t i = 0; i + 1 < keys.size(); ++i) {
                if (keys[i].first != keys[i + 1].first) continue;
                if (keys[i].second != changed && keys[i + 1].second != changed) continue;
                const uint32_t holder = keys[i].second == changed ? keys[i + 1].second : keys[i].second;
                throw EngineError("Key violation: record " + std::to_string(uint64_t(holder) + 1) + " of " + table +
                                      " already has this key of the unique index " + t.image.name,
                                  EngineError::KeyViolation);
            }
        }
        if (t.image.unique)  // the first record of each key stands for it
            keys.erase(std::unique(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                       keys.end());
        auto& out = t.image.keys;
        out.clear();
        out.reserve(keys.size());
        auto put = [&](size_t i) { out.emplace_back(stored(t, keys[i].first), keys[i].second); };
        if (t.image.descending && kind_ == IndexKind::Mdx) {
            // dBase keeps a descending tag in descending order; FoxPro keeps the
            // keys ascending and reads the tag backwards. Equal keys stay in
            // record order either way.
            for (size_t end = keys.size(); end > 0;) {
                size_t begin = end - 1;
                while (begin > 0 && keys[begin - 1].first == keys[end - 1].first) --begin;
                for (size_t i = begin; i < end; ++i) put(i);
                end = begin;
            }
        } else {
            for (size_t i = 0; i < keys.size(); ++i) put(i);
        }
        std::vector<std::pair<std::string, uint32_t>>().swap(keys);
    }
}

std::string ProductionIndex::writeNew(const std::string& suffix, bool sync, const DataStamp* stamp) const {
    std::vector<TagImage> images;
    for (const auto& t : tags_) images.push_back(t.image);
    std::string stem = baseName(tablePath_);
    stem = stem.substr(0, stem.rfind('.'));
    std::vector<uint8_t> bytes = kind_ == IndexKind::Mdx ? buildMdx(stem, images) : buildCdx(images);
    if (stamp) encodeStamp(*stamp, &bytes[stampOffset(kind_)]);
    const std::string tmp = path_ + suffix;
    ::unlink(tmp.c_str());
    File f;
    if (!f.open(tmp, File::Mode::CreateNew)) throw EngineError("Cannot create " + tmp + ": " + std::strerror(errno));
    try {
        f.writeAt(0, bytes.data(), bytes.size());
        if (sync) f.sync();
    } catch (...) {
        f.close();
        ::unlink(tmp.c_str());
        throw;
    }
    return tmp;
}

// ---------------------------------------------------------------- in place

bool ProductionIndex::openForWrite() {
    if (editor_) return true;
    if (!exists_ || (!rw_.isOpen() && !rw_.open(path_, File::Mode::ReadWrite))) return false;
    try {
        editor_ = std::make_unique<TreeEditor>(rw_, kind_);
    } catch (const EngineError&) {
        return false;
    }
    trees_.clear();
    for (const auto& t : tags_) {
        TreeEditor::Tag tree;
        tree.header = t.file.header;
        tree.root = t.file.root;
        tree.keyLength = t.file.keyLength;
        tree.item = t.file.itemLength;
        tree.keyType = t.image.keyType;
        tree.descending = t.file.descending;
        trees_.push_back(tree);
    }
    return true;
}

bool ProductionIndex::planChange(uint32_t recno, const uint8_t* before, const uint8_t* after, std::vector<KeyChange>& plan) {
    plan.clear();
    for (size_t i = 0; i < tags_.size(); ++i) {
        const ProductionTag& t = tags_[i];
        if (t.carried) continue;
        KeyChange c;
        c.tag = i;
        c.recno = recno;
        if (before) {
            std::string k = sortKeyOf(t, recno, before, c.had);
            if (c.had) c.before = stored(t, k);
        }
        std::string k = sortKeyOf(t, recno, after, c.has);
        if (c.has) c.after = stored(t, k);
        if (c.had == c.has && c.before == c.after) continue;
        // The tag's key length may differ from what the expression gives now
        // (a file written elsewhere); such a tag is rebuilt.
        if ((c.had && c.before.size() != size_t(t.file.keyLength)) || (c.has && c.after.size() != size_t(t.file.keyLength)))
            return false;
        if (t.image.unique) {
            // Another record may hold the key given up without being in the tag.
            if (c.had) return false;
            if (!openForWrite()) return false;
            const int64_t holder = editor_->holder(trees_[i], c.after);
            if (holder == -2) return false;
            if (holder >= 0)
                throw EngineError("Key violation: record " + std::to_string(holder + 1) + " of " + baseName(tablePath_) +
                                      " already has this key of the unique index " + t.image.name,
                                  EngineError::KeyViolation);
        }
        plan.push_back(std::move(c));
    }
    return openForWrite();
}

bool ProductionIndex::applyChanges(const std::vector<KeyChange>& plan, const DataStamp& now) {
    if (!openForWrite()) return false;
    const uint8_t blank[kStampBytes] = {};
    rw_.writeAt(stampOffset(kind_), blank, kStampBytes);
    hasStamp_ = false;
    for (const auto& c : plan) {
        TreeEditor::Tag& tree = trees_[c.tag];
        if (c.had && !editor_->erase(tree, c.before, c.recno)) return false;
        if (c.has && !editor_->insert(tree, c.after, c.recno)) return false;
    }
    editor_->flush();
    writeStamp(now);
    return true;
}

void ProductionIndex::writeStamp(const DataStamp& now) {
    if (!rw_.isOpen() && !rw_.open(path_, File::Mode::ReadWrite))
        throw EngineError("Cannot open " + path_ + ": " + std::strerror(errno));
    uint8_t b[kStampBytes];
    encodeStamp(now, b);
    rw_.writeAt(stampOffset(kind_), b, kStampBytes);
    stamp_ = now;
    hasStamp_ = true;
}

bool ProductionIndex::fileOrder(const std::string& name, const DataStamp& now, const File& data, uint32_t count,
                                std::vector<uint32_t>& out) const {
    out.clear();
    const int at = find(name);
    if (at < 0 || !reader_ || !matches(now)) return false;
    const ProductionTag& t = tags_[size_t(at)];
    if (t.carried || t.image.unique) return false;
    // Keys at a few positions, to hold against keys evaluated from the data.
    const size_t step = std::max<size_t>(1, count / 32);
    std::vector<std::pair<size_t, std::string>> samples;
    std::vector<uint8_t> seen(size_t(count) / 8 + 1, 0);
    std::vector<bool> sameAsBefore;  // CDX descending: equal keys are reversed back to record order
    const bool reverse = kind_ == IndexKind::Cdx && t.image.descending;
    std::string prev;
    out.reserve(count);
    bool sound = true;
    std::string problem;
    const bool walked = reader_->scan(size_t(at), [&](const std::string& key, uint32_t rec) {
        if (rec >= count || (seen[rec / 8] >> (rec % 8) & 1)) return sound = false;
        seen[rec / 8] |= uint8_t(1u << (rec % 8));
        const size_t i = out.size();
        if (i < 32 || i % step == 0) samples.emplace_back(i, key);
        if (reverse) {
            sameAsBefore.push_back(i > 0 && key == prev);
            prev = key;
        }
        out.push_back(rec);
        return true;
    }, problem);
    if (!walked || !sound || (!t.condition && out.size() != count)) return false;
    const uint32_t len = header_.recordLength;
    std::vector<uint8_t> rec(len);
    for (const auto& [i, key] : samples) {
        if (data.readAt(header_.headerLength + uint64_t(out[i]) * len, rec.data(), len) != len) return false;
        bool in;
        std::string k;
        try {
            k = sortKeyOf(t, out[i], rec.data(), in);
        } catch (const EngineError&) {
            return false;
        }
        if (!in || stored(t, k) != key) return false;
    }
    if (reverse) {
        std::reverse(out.begin(), out.end());
        // runs of equal keys are now in falling record order
        const size_t n = out.size();
        for (size_t end = n; end > 0;) {
            size_t begin = end - 1;
            while (begin > 0 && sameAsBefore[begin]) --begin;
            std::reverse(out.begin() + long(n - end), out.begin() + long(n - begin));
            end = begin;
        }
    }
    return true;
}

} // namespace trv::dbf
