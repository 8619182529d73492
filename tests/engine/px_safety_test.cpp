// Damaged Paradox files open with what is sound or fail clearly; writers
// running at once or killed at random moments never leave a broken table.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "engine/error.h"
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

void put16(std::string& b, size_t at, uint16_t v) {
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
}

void put32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

std::string memoText(int64_t id) { return "memo of " + std::to_string(id) + std::string(size_t(id % 9) * 40, '.'); }

std::vector<Value> record(int64_t id) {
    return {Value::integer(id), Value::text("name " + std::to_string(id)), Value::text(memoText(id))};
}

std::vector<FieldDef> fields() {
    return {field("Id", FieldType::Integer, 'I', 0), field("Name", FieldType::String, 'A', 150),
            field("Notes", FieldType::Memo, 'M', 20)};
}

// Every record is whole, and (keyed) in strictly ascending order.
void checkSound(TableStore& s, bool keyed) {
    for (const auto& w : s.warnings()) EXPECT_NE(w.find("the header counts"), std::string::npos) << w;
    EXPECT_FALSE(s.readOnly());
    std::vector<Value> v;
    int64_t last = INT64_MIN;
    for (uint32_t r = 0; r < s.recordCount(); ++r) {
        s.readRecord(r, v);
        int64_t id = v[0].toInt();
        EXPECT_EQ(v[1].toText(), "name " + std::to_string(id)) << "record " << r;
        EXPECT_EQ(v[2].toText(), memoText(id)) << "record " << r;
        if (keyed) {
            EXPECT_GT(id, last) << "record " << r;
        }
        last = id;
    }
    auto px = trvtest::pxlibRead(s.path());
    ASSERT_TRUE(px.ok) << px.error;
    for (const auto& d : trvtest::compareWithPxlib(s, px)) ADD_FAILURE() << d;
}

pid_t spawn(const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        try {
            body();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

} // namespace

TEST(PxSafety, DamagedFilesOpenWithTheSoundPartOrFailClearly) {
    TempDir dir;
    const std::string good = dir.file("GOOD.DB");
    px::create(good, fields(), 0, {});
    {
        auto s = openTableStore(good, TableType::Default, {});
        for (int i = 0; i < 60; ++i) s->appendRecord(record(i));
    }
    const std::string db = slurp(good), mb = slurp(dir.file("GOOD.MB"));
    const size_t hs = 2048, bs = 4096, rs = 4 + 150 + 30;
    const size_t perBlock = (bs - 6) / rs;
    ASSERT_GT(db.size(), hs + 2 * bs);  // three blocks

    struct Case {
        const char* what;
        std::function<void(std::string& db, std::string& mb, bool& keepMb)> damage;
        EngineError::Code throws;  // General: opens
        const char* warning;
        long records;  // -1: not checked
    };
    const Case cases[] = {
        {"header cut short", [](std::string& d, std::string&, bool&) { d.resize(100); }, EngineError::Damaged, "", 0},
        {"header length past the end", [](std::string& d, std::string&, bool&) { put16(d, 2, 0xF000); }, EngineError::Damaged, "", 0},
        {"unknown field type", [&](std::string& d, std::string&, bool&) { d[0x78] = char(0x42); }, EngineError::Damaged, "", 0},
        {"record length disagrees", [](std::string& d, std::string&, bool&) { put16(d, 0, 100); }, EngineError::Damaged, "", 0},
        {"password-protected", [](std::string& d, std::string&, bool&) { put32(d, 0x5C, 0x1234); }, EngineError::NotSupported, "", 0},
        {"index file", [](std::string& d, std::string&, bool&) { d[4] = 1; }, EngineError::NotSupported, "", 0},
        {"cut inside the second block", [&](std::string& d, std::string&, bool&) { d.resize(hs + bs + 6 + 5 * rs + 7); },
         EngineError::General, "cut off", long(perBlock + 5)},
        {"link past the end", [&](std::string& d, std::string&, bool&) { put16(d, hs, 9999); }, EngineError::General,
         "past the end", long(perBlock)},
        {"chain loops back", [&](std::string& d, std::string&, bool&) { put16(d, hs + bs, 1); }, EngineError::General,
         "returns to block", long(2 * perBlock)},
        {"block count too large", [&](std::string& d, std::string&, bool&) { put16(d, hs + 4, 30000); }, EngineError::General,
         "does not fit", -1},
        {"blob pointer past the end", [&](std::string& d, std::string&, bool&) { put32(d, hs + 6 + 8 * rs + 154 + 20, 0x7FFFF0FF); },
         EngineError::General, "lies past the end of T", 60},
        {"blob block of the wrong kind", [&](std::string& d, std::string& m, bool&) { m[4096] = 4; (void)d; },
         EngineError::General, "holds no single blob", 60},
        {"blob file missing", [](std::string&, std::string&, bool& keep) { keep = false; }, EngineError::General, ".MB is missing", 60},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string d = db, m = mb;
        bool keepMb = true;
        c.damage(d, m, keepMb);
        const std::string path = dir.file("T" + std::to_string(n) + ".DB");
        spit(path, d);
        if (keepMb) spit(dir.file("T" + std::to_string(n) + ".MB"), m);
        ++n;
        if (c.throws != EngineError::General) {
            try {
                openTableStore(path, TableType::Default, {});
                ADD_FAILURE() << "opened";
            } catch (const EngineError& e) {
                EXPECT_EQ(e.code(), c.throws) << e.what();
            }
            continue;
        }
        auto s = openTableStore(path, TableType::Default, {});
        if (c.records >= 0) {
            EXPECT_EQ(s->recordCount(), uint32_t(c.records));
        }
        std::vector<Value> v;
        for (uint32_t r = 0; r < s->recordCount(); ++r) s->readRecord(r, v);  // never crashes
        std::string all;
        for (const auto& w : s->warnings()) all += w + "\n";
        EXPECT_NE(all.find(c.warning), std::string::npos) << all;
        // A damaged chain or a lost blob file is never written to.
        if (!std::string(c.what).starts_with("blob pointer") && !std::string(c.what).starts_with("blob block")) {
            EXPECT_TRUE(s->readOnly());
            EXPECT_THROW(s->appendRecord(record(99)), EngineError);
            EXPECT_EQ(slurp(path), d);
        }
    }
}

TEST(PxSafety, TwoProcessesWritingAtOnceLoseNothing) {
    TempDir dir;
    const std::string path = dir.file("shared.db");
    IndexDef key;
    key.primary = true;
    key.fields = "Id";
    createTableStore(path, TableType::Paradox, fields(), {key}, {});
    auto writer = [&](int first) {
        return spawn([&, first] {
            auto s = openTableStore(path, TableType::Default, {});
            for (int i = 0; i < 150; ++i) s->appendRecord(record(first + i * 2));
            // Edits and deletes interleave with the other process's appends.
            for (int i = 0; i < 20; ++i) s->deleteRecord(uint32_t(i * 3 % s->recordCount(true)));
        });
    };
    pid_t a = writer(0), b = writer(1);
    EXPECT_EQ(waitFor(a), 0);
    EXPECT_EQ(waitFor(b), 0);
    auto s = openTableStore(path, TableType::Default, {});
    EXPECT_EQ(s->recordCount(), 300u - 40u);
    checkSound(*s, true);
}

TEST(PxSafety, WritersKilledAtRandomMomentsLeaveASoundTable) {
    TempDir dir;
    const std::string path = dir.file("victim.db");
    IndexDef key;
    key.primary = true;
    key.fields = "Id";
    createTableStore(path, TableType::Paradox, fields(), {key}, {});
    std::mt19937 rng(3);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const unsigned seed = unsigned(rng());
        pid_t pid = spawn([&] {
            std::mt19937 r(seed);
            auto s = openTableStore(path, TableType::Default, {});
            for (int i = 0;; ++i) {
                uint32_t n = s->recordCount(true);
                int op = int(r() % 4);
                int64_t id = int64_t(r() % 100000);
                try {
                    if (op < 2 || n < 10) s->appendRecord(record(id));
                    else if (op == 2) s->deleteRecord(uint32_t(r() % n));
                    else s->updateRecord(uint32_t(r() % n), record(id));
                } catch (const EngineError& e) {
                    if (e.code() != EngineError::KeyViolation) throw;
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 60));
        ::kill(pid, SIGKILL);
        waitFor(pid);
        auto s = openTableStore(path, TableType::Default, {});
        checkSound(*s, true);
    }
}
