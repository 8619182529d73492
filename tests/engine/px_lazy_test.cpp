// Big Paradox tables open without walking their block chain; a chain damaged
// past what was walked, or a header count that is wrong, still ends in a
// clean error or a corrected count. The primary index written in place after
// each change is the one a rebuild writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "engine/error.h"
#include "engine/px/format.h"
#include "engine/px/index.h"
#include "engine/px/px.h"
#include "engine/store.h"
#include "engine/value.h"
#include "px_oracle.h"
#include "testutil.h"

using namespace trv;
using trvtest::field;
using trvtest::TempDir;
namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void spit(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

uint16_t get16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }
uint32_t get32(const std::string& b, size_t at) { return uint32_t(get16(b, at)) | uint32_t(get16(b, at + 2)) << 16; }
void put16(std::string& b, size_t at, uint16_t v) {
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
}
void put32(std::string& b, size_t at, uint32_t v) {
    put16(b, at, uint16_t(v));
    put16(b, at + 2, uint16_t(v >> 16));
}

// Read system calls and bytes of this process so far.
struct IoCount {
    long calls = 0, bytes = 0;
    static IoCount now() {
        std::ifstream f("/proc/self/io");
        IoCount c;
        std::string key;
        long v = 0;
        while (f >> key >> v) {
            if (key == "syscr:") c.calls = v;
            if (key == "rchar:") c.bytes = v;
        }
        return c;
    }
};

// An unkeyed table of `blocks` full blocks, the last one holding `lastCount`
// records, written directly (appending that many records would take long).
// Record i has Id i. Returns the file's bytes.
struct Big {
    std::string bytes;
    size_t hs = 0, bs = 0, rs = 0, per = 0;
    uint32_t total = 0;
    size_t blockAt(uint32_t n) const { return hs + size_t(n - 1) * bs; }
};

Big makeBig(const std::string& path, uint32_t blocks, uint32_t lastCount) {
    px::create(path, {field("Id", FieldType::Integer, 'I', 0), field("Name", FieldType::String, 'A', 40)}, 0, {});
    {
        auto s = openTableStore(path, TableType::Paradox, {});
        s->appendRecord({Value::integer(0), Value::text("a name")});
    }
    Big b;
    const std::string one = slurp(path);
    b.hs = get16(one, 2);
    b.bs = size_t(uint8_t(one[5])) * 1024;
    b.rs = get16(one, 0);
    b.per = (b.bs - 6) / b.rs;
    const std::string rec = one.substr(b.hs + 6, b.rs);
    b.bytes = one.substr(0, b.hs);
    b.bytes.resize(b.hs + size_t(blocks) * b.bs, '\0');
    for (uint32_t n = 1; n <= blocks; ++n) {
        const size_t at = b.blockAt(n);
        const uint32_t cnt = n == blocks ? lastCount : uint32_t(b.per);
        put16(b.bytes, at, uint16_t(n < blocks ? n + 1 : 0));
        put16(b.bytes, at + 2, uint16_t(n - 1));
        put16(b.bytes, at + 4, uint16_t((cnt - 1) * b.rs));
        for (uint32_t i = 0; i < cnt; ++i) {
            std::string r = rec;
            px::putLong(reinterpret_cast<uint8_t*>(r.data()), int32_t(b.total++));
            b.bytes.replace(at + 6 + i * b.rs, b.rs, r);
        }
    }
    put32(b.bytes, px::kOffRecordCount, b.total);
    for (size_t at : {px::kOffUsedBlocks, px::kOffFileBlocks, px::kOffLastBlock, px::kOffMaxBlocks}) put16(b.bytes, at, uint16_t(blocks));
    put16(b.bytes, px::kOffFirstBlock, 1);
    put16(b.bytes, px::kOffChangeCount, 8);
    spit(path, b.bytes);
    return b;
}

} // namespace

TEST(PxLazyChain, OpeningABigTableReadsAFewBlocksOnly) {
    TempDir dir;
    const std::string path = dir.file("BIG.DB");
    const Big big = makeBig(path, 3000, 50);
    ASSERT_GT(big.total, 250000u);

    const IoCount before = IoCount::now();
    auto s = openTableStore(path, TableType::Paradox, {});
    std::vector<Value> v;
    for (uint32_t r = 0; r < 50; ++r) s->readRecord(r, v);
    const IoCount after = IoCount::now();
    // A walk of the chain would be one read per block: 3,000 here.
    EXPECT_LT(after.calls - before.calls, 64);
    EXPECT_LT(after.bytes - before.bytes, 128 * 1024);
    EXPECT_EQ(s->recordCount(), big.total);
    EXPECT_TRUE(s->warnings().empty());

    // Later records are reached on demand, and a write sees the whole chain.
    s->readRecord(big.total - 1, v);
    EXPECT_EQ(v[0].toInt(), int64_t(big.total) - 1);
    EXPECT_EQ(s->appendRecord({Value::integer(-1), Value::text("new")}), big.total);
    auto again = openTableStore(path, TableType::Paradox, {});
    EXPECT_EQ(again->recordCount(), big.total + 1);
    again->readRecord(big.total, v);
    EXPECT_EQ(v[0].toInt(), -1);
    EXPECT_TRUE(again->warnings().empty());
}

TEST(PxLazyChain, DamageOrAWrongCountPastTheWalkedBlocksEndsCleanly) {
    TempDir dir;
    struct Case {
        const char* what;
        std::function<void(Big&)> damage;
        bool opensWithHeaderCount;  // the damage is found only when reads get there
        long records;               // the count once the chain is walked; -1: the table's
        const char* warning;
        bool damaged;               // read-only and never written
    };
    const uint32_t blocks = 400, lastCount = 30;
    const Case cases[] = {
        {"link past the end deep in the chain", [](Big& b) { put16(b.bytes, b.blockAt(300), 60000); }, true, 300, "past the end", true},
        {"chain loops back deep in the chain", [](Big& b) { put16(b.bytes, b.blockAt(300), 5); }, true, 300, "returns to block", true},
        {"the header counts records the blocks lack",
         [](Big& b) { put32(b.bytes, px::kOffRecordCount, b.total + 5); }, true, -1, "the header counts", false},
        {"the header counts fewer records than the blocks hold",
         [](Big& b) { put32(b.bytes, px::kOffRecordCount, b.total - 5); }, true, -1, "the header counts", false},
        // The chain is walked at open, and a writable open puts its count in the header.
        {"a count the file cannot hold is not trusted",
         [](Big& b) { put32(b.bytes, px::kOffRecordCount, b.total + 1000000); }, false, -1, "", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("D" + std::to_string(n++) + ".DB");
        Big big = makeBig(path, blocks, lastCount);
        c.damage(big);
        spit(path, big.bytes);
        const uint32_t header = get32(big.bytes, px::kOffRecordCount);
        const uint32_t real = c.records < 0 ? big.total : uint32_t(c.records) * uint32_t(big.per);

        auto s = openTableStore(path, TableType::Paradox, {});
        EXPECT_EQ(s->recordCount(), c.opensWithHeaderCount ? header : real);
        std::vector<Value> v;
        s->readRecord(0, v);
        // What a grid that took the header's count reads at the end.
        for (uint32_t r = std::min(header, real) - 3; r < std::min(std::max(header, real), real + 200); ++r) {
            try {
                s->readRecord(r, v);
                EXPECT_EQ(v[0].toInt(), int64_t(r));
                EXPECT_LT(r, real);
            } catch (const EngineError& e) {
                EXPECT_GE(r, real) << e.what();
                EXPECT_TRUE(e.code() == EngineError::Damaged || e.code() == EngineError::NotFound) << e.what();
            }
        }
        EXPECT_EQ(s->recordCount(), real);
        std::string all;
        for (const auto& w : s->warnings()) all += w + "\n";
        EXPECT_NE(all.find(c.warning), std::string::npos) << all;
        EXPECT_EQ(s->readOnly(), c.damaged);
        if (c.damaged) {
            EXPECT_THROW(s->appendRecord({Value::integer(1), Value::text("x")}), EngineError);
            EXPECT_EQ(slurp(path), big.bytes);
        } else {
            // The next write puts the chain's count into the header.
            s->appendRecord({Value::integer(int64_t(real)), Value::text("x")});
            EXPECT_EQ(get32(slurp(path), px::kOffRecordCount), real + 1);
        }
    }
}

TEST(PxLazyChain, AWriteCutShortMakesTheNextOpenWalkAndRepair) {
    TempDir dir;
    const std::string path = dir.file("CUT.DB");
    Big big = makeBig(path, 400, 30);
    // What a writer killed after switching the chain leaves: the change count
    // it made odd, and a header count it did not get to write.
    put16(big.bytes, px::kOffChangeCount, 9);
    put32(big.bytes, px::kOffRecordCount, big.total - 1);
    spit(path, big.bytes);
    {
        auto ro = openTableStore(path, TableType::Paradox, OpenOptions{false, true});
        EXPECT_EQ(ro->recordCount(), big.total);
        EXPECT_EQ(slurp(path), big.bytes);  // read-only: noted, not repaired
    }
    auto s = openTableStore(path, TableType::Paradox, {});
    EXPECT_EQ(s->recordCount(), big.total);
    EXPECT_TRUE(s->warnings().empty());
    const std::string now = slurp(path);
    EXPECT_EQ(get32(now, px::kOffRecordCount), big.total);
    EXPECT_EQ(get16(now, px::kOffChangeCount) % 2, 0);
}

TEST(PxPrimaryIndex, WrittenInPlaceItIsWhatARebuildWrites) {
    struct Shape {
        const char* what;
        std::vector<FieldDef> fields;
        int keyFields;
        std::function<std::vector<Value>(int64_t)> record;
    };
    const Shape shapes[] = {
        {"integer key",
         {field("Id", FieldType::Integer, 'I', 0), field("Name", FieldType::String, 'A', 60)},
         1,
         [](int64_t id) { return std::vector<Value>{Value::integer(id), Value::text("name " + std::to_string(id))}; }},
        // A key longer than 512 bytes, read back from the blocks when the table reopens.
        {"long key",
         {field("A", FieldType::String, 'A', 255), field("B", FieldType::String, 'A', 255), field("C", FieldType::String, 'A', 40),
          field("N", FieldType::Integer, 'I', 0)},
         3,
         [](int64_t id) {
             std::string k = std::to_string(100000 + id);
             return std::vector<Value>{Value::text("a" + k), Value::text(std::string(200, 'b') + k), Value::text("c" + k),
                                       Value::integer(id)};
         }},
    };
    for (const auto& sh : shapes) {
        SCOPED_TRACE(sh.what);
        TempDir dir;
        const std::string path = dir.file("KEYED.DB"), pxPath = dir.file("KEYED.PX");
        size_t keyBytes = 0;
        px::create(path, sh.fields, sh.keyFields, {});
        {
            auto probe = openTableStore(path, TableType::Paradox, {});
            for (int i = 0; i < sh.keyFields; ++i) keyBytes += size_t(probe->fields()[size_t(i)].size);
        }
        auto expectRebuildAgrees = [&](const char* when) {
            SCOPED_TRACE(when);
            const std::string inPlace = slurp(pxPath);
            {
                auto other = openTableStore(path, TableType::Paradox, {});
                other->regenerateIndexes({});
            }
            EXPECT_TRUE(slurp(pxPath) == inPlace);
            // pxlib refuses trees of three levels, however they are written.
            if (px::readIndexHeader(pxPath).levels > 2) return;
            auto viaIndex = trvtest::pxlibReadThroughIndex(path, pxPath, keyBytes);
            ASSERT_TRUE(viaIndex.ok) << viaIndex.error;
            auto s = openTableStore(path, TableType::Paradox, OpenOptions{false, true});
            ASSERT_EQ(viaIndex.keys.size(), s->recordCount());
            std::vector<uint8_t> raw;
            s->readRawRecords(0, s->recordCount(), raw);
            for (size_t r = 0; r < viaIndex.keys.size(); ++r)
                ASSERT_EQ(viaIndex.keys[r], std::string(reinterpret_cast<const char*>(&raw[r * s->rawRecordSize()]), keyBytes)) << r;
        };
        {
            auto s = openTableStore(path, TableType::Paradox, {});
            for (int64_t id = 0; id < 300; id += 2) s->appendRecord(sh.record(id));  // in key order
            expectRebuildAgrees("loaded in key order");
        }
        {
            // A new handle walks the chain the first one wrote.
            auto s = openTableStore(path, TableType::Paradox, {});
            std::vector<Value> v;
            for (int64_t id = 1; id < 200; id += 6) s->appendRecord(sh.record(id));  // between, splitting blocks
            EXPECT_GT(px::readIndexHeader(pxPath).levels, sh.keyFields > 1 ? 1 : 0);
            for (uint32_t r = 0; r < 40; r += 3) {
                s->readRecord(r, v);
                v.back() = sh.record(-1).back();
                s->updateRecord(r, v);  // in place
            }
            s->updateRecord(5, sh.record(999));  // the record moves to the end
            s->updateRecord(s->recordCount() - 1, sh.record(-7));  // and to the front
            for (int i = 0; i < 30; ++i) s->deleteRecord(uint32_t(i * 7 % s->recordCount()));
            for (int i = 0; i < 20; ++i) s->deleteRecord(0);  // the first blocks empty out
            expectRebuildAgrees("edited");
        }
    }
}

namespace {

// The blocks of an index file in chain order: number and record count.
std::vector<std::pair<uint16_t, uint32_t>> chainOf(const std::string& path) {
    const std::string b = slurp(path);
    const size_t hs = get16(b, 2), bs = size_t(uint8_t(b[5])) * 1024, rs = get16(b, 0);
    std::vector<std::pair<uint16_t, uint32_t>> out;
    for (uint16_t n = get16(b, px::kOffFirstBlock); n != 0 && out.size() < 70000;) {
        const size_t at = hs + size_t(n - 1) * bs;
        out.emplace_back(n, uint32_t(int16_t(get16(b, at + 4))) / rs + 1);
        n = get16(b, at);
    }
    return out;
}

uint16_t indexShort(const std::vector<uint8_t>& r, size_t at) { return uint16_t((r[at] << 8 | r[at + 1]) ^ 0x8000); }

// The .X holds `records` entries in the order a rebuild gives them, and the
// level 1 of its .Y names each .X block with its count and first entry.
void expectSecondarySound(const std::string& xPath, const std::string& yPath, const std::vector<std::vector<uint8_t>>& rebuilt) {
    SCOPED_TRACE(xPath);
    const auto xh = px::readIndexHeader(xPath);
    const auto entries = px::readIndexRecords(xPath, xh);
    EXPECT_TRUE(entries == rebuilt);
    EXPECT_EQ(xh.recordCount, entries.size());
    auto pxl = trvtest::pxlibRead(xPath);
    ASSERT_TRUE(pxl.ok) << pxl.error;
    EXPECT_EQ(pxl.rows.size(), entries.size());

    const auto chain = chainOf(xPath);
    const auto yh = px::readIndexHeader(yPath);
    const auto y = px::readIndexRecords(yPath, yh);
    ASSERT_GE(y.size(), chain.size());
    const size_t keyLen = yh.recordSize - 6u, base = y.size() - chain.size();
    size_t first = 0;
    for (size_t i = 0; i < chain.size(); ++i) {
        const auto& e = y[base + i];
        EXPECT_EQ(indexShort(e, keyLen), chain[i].first) << i;
        EXPECT_EQ(indexShort(e, keyLen + 2), chain[i].second) << i;
        ASSERT_LT(first, entries.size());
        EXPECT_TRUE(std::equal(e.begin(), e.begin() + long(keyLen), entries[first].begin())) << i;
        first += chain[i].second;
    }
    EXPECT_EQ(first, entries.size());
}

} // namespace

TEST(PxSecondaryIndex, AppendsPastTheLastKeyGoInPlaceAndMatchARebuild) {
    TempDir dir;
    const std::string path = dir.file("PEOPLE.DB");
    px::create(path, {field("Id", FieldType::Integer, 'I', 0), field("Name", FieldType::String, 'A', 24), field("City", FieldType::String, 'A', 16)},
               1, {});
    const char* names[] = {"smith", "Smith", "ABEL", "abel", "Zorn", "baker", "", "Ode", "ode", "Quist"};
    auto rec = [&](int id) {
        return std::vector<Value>{Value::integer(id), Value::text(std::string(names[id % 10]) + std::to_string(id * 7 % 13)),
                                  Value::text(id % 3 ? "Kapaa" : "freeport")};
    };
    auto s = openTableStore(path, TableType::Paradox, {});
    for (int id = 0; id < 50; ++id) s->appendRecord(rec(id));
    IndexDef byName;
    byName.fields = "Name";
    s->addIndex(byName, {});
    IndexDef byCity;
    byCity.name = "ByCity";
    byCity.fields = "City;Name";
    byCity.caseInsensitive = true;
    s->addIndex(byCity, {});
    const std::string x[] = {dir.file("PEOPLE.X02"), dir.file("PEOPLE.XG0")}, y[] = {dir.file("PEOPLE.Y02"), dir.file("PEOPLE.YG0")};

    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        std::vector<std::vector<uint8_t>> inPlace[2];
        for (int i = 0; i < 2; ++i) inPlace[i] = px::readIndexRecords(x[i], px::readIndexHeader(x[i]));
        for (int i = 0; i < 2; ++i) expectSecondarySound(x[i], y[i], inPlace[i]);
        {
            auto other = openTableStore(path, TableType::Paradox, {});
            other->regenerateIndexes({});
        }
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(px::readIndexRecords(x[i], px::readIndexHeader(x[i])) == inPlace[i]) << x[i];
    };
    for (int id = 50; id < 700; ++id) s->appendRecord(rec(id));  // in key order: .X blocks fill and split
    {
        // Blocks split in place are left part full; a rebuild fills them.
        const auto xh = px::readIndexHeader(x[0]);
        const uint32_t cap = (uint32_t(xh.blockKb) * 1024 - 6) / xh.recordSize;
        const auto chain = chainOf(x[0]);
        EXPECT_GT(std::count_if(chain.begin(), chain.end(), [&](const auto& b) { return b.second < cap; }), 1);
    }
    check("appended");

    // A change elsewhere, and appends by another handle, send this one back to a rebuild first.
    std::vector<Value> v;
    s->readRecord(3, v);
    v[1] = Value::text("Moved");
    s->updateRecord(3, v);
    for (int id = 700; id < 760; ++id) s->appendRecord(rec(id));
    openTableStore(path, TableType::Paradox, {})->appendRecord(rec(760));
    for (int id = 761; id < 800; ++id) s->appendRecord(rec(id));
    check("edited");
}
