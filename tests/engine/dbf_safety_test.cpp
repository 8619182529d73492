// Nothing is ever damaged: concurrent writers, writers killed at random
// moments, and damaged files that must open with what is sound.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "engine/error.h"
#include "engine/store.h"
#include "engine/value.h"
#include "testutil.h"

using namespace trv;
using trvtest::field;
using trvtest::TempDir;
namespace fs = std::filesystem;

namespace {

std::vector<FieldDef> fields() {
    return {field("ID", FieldType::Integer, 'N', 9), field("NAME", FieldType::String, 'C', 20),
            field("NOTES", FieldType::Memo, 'M', 10)};
}

std::string memoText(int64_t id) { return "memo of " + std::to_string(id) + std::string(size_t(id % 9) * 70, '.'); }

std::vector<Value> record(int64_t id) {
    return {Value::integer(id), Value::text("name " + std::to_string(id)), Value::text(memoText(id))};
}

// Every record is whole: its three values belong to one id.
int64_t checkedId(TableStore& s, uint32_t r) {
    std::vector<Value> v;
    s.readRecord(r, v);
    int64_t id = v[0].toInt();
    EXPECT_EQ(v[1].toText(), "name " + std::to_string(id)) << "record " << r;
    EXPECT_EQ(v[2].toText(), memoText(id)) << "record " << r;
    return id;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void spit(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

pid_t spawn(const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        try {
            body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child %d: %s\n", int(::getpid()), e.what());
            ::_exit(3);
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

TEST(DbfSafety, TwoProcessesAppendingLoseNothing) {
    TempDir dir;
    std::string path = dir.file("T.DBF");
    createTableStore(path, TableType::DBase, fields(), {}, CreateOptions{0x8B, "CP1252"});
    const int each = 10000;
    std::vector<pid_t> kids;
    for (int k = 1; k <= 2; ++k)
        kids.push_back(spawn([&, k] {
            auto s = openTableStore(path, TableType::Default, OpenOptions{});
            for (int i = 0; i < each; ++i) s->appendRecord(record(k * 100000 + i));
        }));
    for (pid_t p : kids) EXPECT_EQ(waitFor(p), 0);

    auto s = openTableStore(path, TableType::Default, OpenOptions{false, true});
    ASSERT_EQ(s->recordCount(), uint32_t(2 * each));
    std::set<int64_t> seen;
    int64_t last[3] = {-1, -1, -1};
    for (uint32_t r = 0; r < s->recordCount(); ++r) {
        int64_t id = checkedId(*s, r);
        EXPECT_TRUE(seen.insert(id).second) << "id " << id << " twice";
        int k = int(id / 100000);
        EXPECT_GT(id, last[k]);  // each writer's records in its own order
        last[k] = id;
    }
}

TEST(DbfSafety, AnAppenderKilledAtAnyMomentLeavesWholeRecords) {
    TempDir dir;
    std::string path = dir.file("T.DBF");
    createTableStore(path, TableType::DBase, fields(), {}, CreateOptions{0x8B, "CP1252"});
    std::mt19937 rng(20261212);
    uint32_t before = 0;
    for (int trial = 0; trial < 15; ++trial) {
        pid_t pid = spawn([&] {
            auto s = openTableStore(path, TableType::Default, OpenOptions{});
            for (int64_t id = s->recordCount(true);; ++id) s->appendRecord(record(id));
        });
        ::usleep(useconds_t(2000 + rng() % 30000));
        ::kill(pid, SIGKILL);
        waitFor(pid);

        auto s = openTableStore(path, TableType::Default, OpenOptions{});
        uint32_t n = s->recordCount();
        EXPECT_GE(n, before) << "trial " << trial;
        for (uint32_t r = 0; r < n; ++r) ASSERT_EQ(checkedId(*s, r), int64_t(r)) << "trial " << trial;
        before = n;
    }
    EXPECT_GT(before, 0u);
}

TEST(DbfSafety, APackKilledAtAnyMomentLeavesTheOldTableOrTheNew) {
    TempDir dir;
    std::string path = dir.file("T.DBF");
    const uint32_t total = 6000;
    createTableStore(path, TableType::DBase, fields(), {}, CreateOptions{0x8B, "CP1252"});
    {
        auto s = openTableStore(path, TableType::Default, OpenOptions{});
        for (uint32_t i = 0; i < total; ++i) s->appendRecord(record(i));
        for (uint32_t i = 0; i < total; i += 3) s->deleteRecord(i);
    }
    const std::string dbf = slurp(path), dbt = slurp(dir.file("T.DBT"));

    auto packInChild = [&] {
        return spawn([&] {
            auto s = openTableStore(path, TableType::Default, OpenOptions{true, false});
            s->pack({});
        });
    };
    // How long a packing process takes here, to spread the kills over it.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(waitFor(packInChild()), 0);
    auto packMicros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();

    std::mt19937 rng(7);
    int sawOld = 0, sawNew = 0;
    for (int trial = 0; trial < 12; ++trial) {
        spit(path, dbf);
        spit(dir.file("T.DBT"), dbt);
        pid_t pid = packInChild();
        ::usleep(useconds_t(rng() % uint64_t(packMicros + 1)));
        ::kill(pid, SIGKILL);
        waitFor(pid);

        auto s = openTableStore(path, TableType::Default, OpenOptions{});
        EXPECT_TRUE(s->warnings().empty()) << s->warnings()[0];
        uint32_t n = s->recordCount();
        if (n == total) {
            ++sawOld;
            for (uint32_t r = 0; r < n; r += 7) {
                ASSERT_EQ(checkedId(*s, r), int64_t(r));
                EXPECT_EQ(s->isDeleted(r), r % 3 == 0);
            }
        } else {
            ASSERT_EQ(n, total - total / 3) << "trial " << trial;
            ++sawNew;
            for (uint32_t r = 0; r < n; r += 7) ASSERT_EQ(checkedId(*s, r), int64_t(r / 2 * 3 + 1 + r % 2));
        }
    }
    EXPECT_EQ(sawOld + sawNew, 12);
    RecordProperty("old", sawOld);
    RecordProperty("new", sawNew);
}

TEST(DbfSafety, APackCutBetweenItsRenamesIsFinishedByTheNextOpen) {
    // The window between replacing the memo file and the table is too short to
    // hit by chance: build that state by hand from a real pack's files.
    TempDir dir;
    std::string path = dir.file("T.DBF"), memo = dir.file("T.DBT");
    createTableStore(path, TableType::DBase, fields(), {}, CreateOptions{0x8B, "CP1252"});
    {
        auto s = openTableStore(path, TableType::Default, OpenOptions{});
        for (int i = 0; i < 50; ++i) s->appendRecord(record(i));
        for (uint32_t i = 0; i < 50; i += 2) s->deleteRecord(i);
    }
    const std::string oldDbf = slurp(path);
    {
        auto s = openTableStore(path, TableType::Default, OpenOptions{true, false});
        s->pack({});
    }
    spit(path + ".tmp-1", slurp(path));
    spit(path, oldDbf);  // the table not yet replaced, the memo file already
    spit(path + ".trv-pack", memo + ".tmp-1\t" + memo + "\n" + path + ".tmp-1\t" + path + "\n");

    auto s = openTableStore(path, TableType::Default, OpenOptions{});
    ASSERT_EQ(s->recordCount(), 25u);
    for (uint32_t r = 0; r < 25; ++r) EXPECT_EQ(checkedId(*s, r), int64_t(2 * r + 1));
    EXPECT_FALSE(fs::exists(path + ".trv-pack"));
    EXPECT_FALSE(fs::exists(path + ".tmp-1"));
}

TEST(DbfSafety, DamagedFilesOpenWithTheSoundPartAndAreNeverWritten) {
    TempDir dir;
    std::string good = dir.file("GOOD.DBF");
    createTableStore(good, TableType::DBase, fields(), {}, CreateOptions{0x8B, "CP1252"});
    {
        auto s = openTableStore(good, TableType::Default, OpenOptions{});
        for (int i = 0; i < 20; ++i) s->appendRecord(record(i));
    }
    const std::string dbf = slurp(good), dbt = slurp(dir.file("GOOD.DBT"));
    const uint16_t headerLen = uint16_t(uint8_t(dbf[8]) | uint8_t(dbf[9]) << 8);
    const uint16_t recLen = uint16_t(uint8_t(dbf[10]) | uint8_t(dbf[11]) << 8);
    auto put32 = [](std::string& s, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char(v >> (8 * i));
    };
    auto memoPointerAt = [&](int rec) { return size_t(headerLen) + size_t(rec) * recLen + 1 + 9 + 20; };

    struct Case {
        const char* name;
        std::function<void(std::string& dbf, std::string& dbt)> damage;
        int records;         // -1: opening must fail
        const char* says;    // in the error or the first warning
    };
    const Case cases[] = {
        {"cut in the middle of a record", [&](std::string& d, std::string&) { d.resize(headerLen + 10 * recLen + 7); }, 10,
         "10 whole records"},
        {"count far beyond the file", [&](std::string& d, std::string&) { put32(d, 4, 1000000000); }, 20, "whole records"},
        {"header longer than the file", [&](std::string& d, std::string&) { d[8] = char(0xFF); d[9] = char(0x7F); }, -1,
         "header"},
        {"record length 0", [&](std::string& d, std::string&) { d[10] = d[11] = 0; }, -1, "record length"},
        {"not a table at all", [&](std::string& d, std::string&) { d[0] = 'P'; }, -1, "not a dBase"},
        {"empty file", [&](std::string& d, std::string&) { d.clear(); }, -1, "empty"},
        {"memo pointer past the end",
         [&](std::string& d, std::string&) { std::memcpy(&d[memoPointerAt(3)], "    999999", 10); }, 20, "memo"},
        {"memo block claiming 2 GB", [&](std::string& d, std::string& m) {
             std::string ptr = d.substr(memoPointerAt(4), 10);
             size_t block = size_t(std::stoul(ptr));
             put32(m, block * 512 + 4, 0x7FFFFFF0);
         }, 20, "memo"},
        {"memo file cut short", [&](std::string&, std::string& m) { m.resize(1024); }, 20, "memo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string d = dbf, m = dbt;
        c.damage(d, m);
        std::string path = dir.file("BAD.DBF"), memo = dir.file("BAD.DBT");
        spit(path, d);
        spit(memo, m);
        try {
            auto s = openTableStore(path, TableType::Default, OpenOptions{});
            ASSERT_GE(c.records, 0) << "opened";
            EXPECT_EQ(s->recordCount(), uint32_t(c.records));
            std::vector<Value> v;
            int bad = 0;
            for (uint32_t r = 0; r < s->recordCount(); ++r) {
                s->readRecord(r, v);
                if (v[2].isNull()) ++bad;
                else EXPECT_EQ(v[2].toText(), memoText(v[0].toInt()));
            }
            ASSERT_FALSE(s->warnings().empty());
            std::string all;
            for (const auto& w : s->warnings()) all += w + "\n";
            EXPECT_NE(all.find(c.says), std::string::npos) << all;
            if (std::string(c.says) == "memo") {
                EXPECT_GE(bad, 1);
            }
            // Reading never writes; a file found short is not written to at all.
            if (c.records < 20) {
                EXPECT_THROW(s->appendRecord(record(99)), EngineError);
            }
        } catch (const EngineError& e) {
            ASSERT_LT(c.records, 0) << e.what();
            EXPECT_EQ(e.code(), EngineError::Damaged) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        if (c.records < 20) {
            EXPECT_EQ(slurp(path), d);
            EXPECT_EQ(slurp(memo), m);
        }
    }
}
