// Paradox and text table benchmarks. Compare ratios within one run.
//   px_open_first50/1000 vs px_open_first50/1000000   (opening must not depend on size)
//   px_scan vs raw_read_px                            (decoding cost over plain reading)
//   px_keyed_append/N/0 vs /N/1 vs /N/2               (one append to a keyed table of N records:
//                                                      past the last key, or before the first
//                                                      keys in random order; 2: past the last
//                                                      key with a secondary index on NAME)
#include <benchmark/benchmark.h>

#include "benchutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/session.h"
#include "engine/store.h"
#include "engine/table.h"

namespace fs = std::filesystem;
using namespace trv;
using bench::benchDir;

namespace {

FieldDef fd(const char* name, FieldType t, int size = 0, int dec = 0) {
    FieldDef d;
    d.name = name;
    d.type = t;
    d.size = size;
    d.decimals = dec;
    return d;
}

// A Paradox table of n customer-like records (~90 bytes each), made once and
// kept. Unkeyed: the benchmark is about reading, and a keyed bulk load
// rebuilds its primary index after every record.
std::string pxTable(int n) {
    std::string path = benchDir() + "/pxbench" + std::to_string(n) + ".db";
    if (fs::exists(path)) return path;
    std::string tmp = benchDir() + "/pxpart" + std::to_string(n) + ".db";
    for (const char* ext : {".db", ".px", ".mb"}) fs::remove(benchDir() + "/pxpart" + std::to_string(n) + ext);
    createTableStore(tmp, TableType::Paradox,
                     {fd("ID", FieldType::Integer), fd("NAME", FieldType::String, 30), fd("CITY", FieldType::String, 20),
                      fd("AMOUNT", FieldType::Float), fd("SOLD", FieldType::Date), fd("PAID", FieldType::Boolean),
                      fd("NOTE", FieldType::String, 20)},
                     {}, CreateOptions{0, "CP1252"});
    {
        auto s = openTableStore(tmp, TableType::Paradox, OpenOptions{true, false});
        std::vector<Value> v(7);
        for (int i = 0; i < n; ++i) {
            v[0] = Value::integer(i);
            v[1] = Value::text("Customer " + std::to_string(i * 7919 % 100000));
            v[2] = Value::text(i % 3 ? "Kapaa Kauai" : "Freeport");
            v[3] = Value::real(i % 100000 + 0.25);
            v[4] = Value::date(Date{2450000 + i % 5000});
            v[5] = Value::boolean(i % 2);
            v[6] = Value::text("note");
            s->appendRecord(v);
        }
    }
    for (const char* ext : {".db", ".px", ".mb"}) {
        std::error_code ec;
        fs::rename(benchDir() + "/pxpart" + std::to_string(n) + ext, benchDir() + "/pxbench" + std::to_string(n) + ext, ec);
    }
    return path;
}

void px_open_first50(benchmark::State& state) {
    std::string path = pxTable(int(state.range(0)));
    Session session(benchDir() + "/none.cfg");
    std::vector<Value> row;
    for (auto _ : state) {
        Table t(session);
        t.setDatabaseName(benchDir());
        t.setTableName(fs::path(path).filename().string());
        t.open();
        for (int r = 0; r < 50 && t.hasRow(r); ++r) t.readRow(r, row);
        benchmark::DoNotOptimize(row);
    }
}
BENCHMARK(px_open_first50)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void px_scan(benchmark::State& state) {
    std::string path = pxTable(1000000);
    auto bytes = int64_t(fs::file_size(path));
    std::vector<Value> row;
    for (auto _ : state) {
        auto s = openTableStore(path, TableType::Paradox, OpenOptions{});
        uint32_t n = s->recordCount();
        for (uint32_t i = 0; i < n; ++i) s->readRecord(i, row);
        benchmark::DoNotOptimize(row);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(px_scan)->Unit(benchmark::kMillisecond);

void raw_read_px(benchmark::State& state) {
    std::string path = pxTable(1000000);
    auto bytes = int64_t(fs::file_size(path));
    std::vector<char> buf(1 << 17);
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDONLY);
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
        ::close(fd);
        benchmark::DoNotOptimize(buf);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(raw_read_px)->Unit(benchmark::kMillisecond);

// A keyed copy of a table of n records, made by keying the unkeyed bench
// table of that size (one sorting rewrite) and kept.
std::string pxKeyedTable(int n) {
    const std::string path = benchDir() + "/pxkeyed" + std::to_string(n) + ".db";
    if (fs::exists(path)) return path;
    const std::string src = pxTable(n), tmp = benchDir() + "/pxkeypart" + std::to_string(n);
    for (const char* ext : {".db", ".px"}) fs::remove(tmp + ext);
    fs::copy_file(src, tmp + ".db");
    {
        auto s = openTableStore(tmp + ".db", TableType::Paradox, OpenOptions{true, false});
        IndexDef key;
        key.primary = true;
        key.fields = "ID";
        s->addIndex(key, {});
    }
    fs::rename(tmp + ".px", benchDir() + "/pxkeyed" + std::to_string(n) + ".px");
    fs::rename(tmp + ".db", path);
    return path;
}

// Appends to a fresh copy of a keyed table: mode 0 adds keys past the last
// one (a bulk load in key order), mode 1 keys below the existing ones in a
// random order, so that blocks near the front split.
void px_keyed_append(benchmark::State& state) {
    const int n = int(state.range(0));
    const bool between = state.range(1) == 1;
    const std::string src = pxKeyedTable(n), work = benchDir() + "/pxappend";
    for (const char* ext : {".db", ".px", ".x02", ".y02"}) fs::remove(work + ext);
    fs::copy_file(src, work + ".db");
    fs::copy_file(fs::path(src).replace_extension(".px"), work + ".px");
    auto s = openTableStore(work + ".db", TableType::Paradox, OpenOptions{true, false});
    if (state.range(1) == 2) {
        IndexDef byName;
        byName.fields = "NAME";
        s->addIndex(byName, {});
    }
    std::vector<Value> v{Value::integer(0), Value::text("Customer"), Value::text("Freeport"), Value::real(1.5),
                         Value::date(Date{2450000}), Value::boolean(true), Value::text("appended")};
    uint64_t k = 0;
    for (auto _ : state) {
        // Existing keys are 0..n-1.
        v[0] = Value::integer(between ? -int64_t(++k * 7919 % uint64_t(n)) - 1 : int64_t(n) + int64_t(k++));
        s->appendRecord(v);
    }
    s.reset();
    for (const char* ext : {".db", ".px", ".x02", ".y02"}) fs::remove(work + ext);
}
// Each run starts with a rebuild of the indexes, counted in the mean.
BENCHMARK(px_keyed_append)->Args({10000, 0})->Args({100000, 0})->Args({10000, 1})->Args({100000, 1})
    ->Args({10000, 2})->Args({100000, 2})->Iterations(2000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
