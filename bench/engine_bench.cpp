// Engine benchmarks. Compare ratios within one run: these machines are noisy.
//   open_first50/1000 vs open_first50/1000000   (opening must not depend on size)
//   scan_table vs scan_raw_file                 (decoding cost over plain reading)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/store.h"
#include "engine/table.h"
#include "engine/session.h"

namespace fs = std::filesystem;
using namespace trv;

namespace {

std::string benchDir() {
    static std::string dir = [] {
        const char* env = std::getenv("TRV_BENCH_DIR");
        std::string d = env && *env ? env : (fs::temp_directory_path() / "trv40-bench").string();
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

FieldDef fd(const char* name, FieldType t, char native, int size, int dec = 0) {
    FieldDef d;
    d.name = name;
    d.type = t;
    d.nativeType = native;
    d.size = size;
    d.decimals = dec;
    return d;
}

// A customer-like table of n records (~100 bytes each), made once and kept.
std::string table(int n) {
    std::string path = benchDir() + "/bench" + std::to_string(n) + ".dbf";
    if (fs::exists(path)) return path;
    std::string tmp = path + ".part";
    fs::remove(tmp);
    createTableStore(tmp, TableType::DBase,
                     {fd("ID", FieldType::Integer, 'N', 8), fd("NAME", FieldType::String, 'C', 30),
                      fd("CITY", FieldType::String, 'C', 20), fd("AMOUNT", FieldType::Float, 'N', 12, 2),
                      fd("SOLD", FieldType::Date, 'D', 8), fd("PAID", FieldType::Boolean, 'L', 1),
                      fd("NOTE", FieldType::String, 'C', 20)},
                     {}, CreateOptions{0x03, "CP1252"});
    {
        auto s = openTableStore(tmp, TableType::DBase, OpenOptions{true, false});
        std::vector<Value> v(7);
        for (int i = 0; i < n; ++i) {
            v[0] = Value::integer(i);
            v[1] = Value::text("Customer " + std::to_string(i * 7919 % 100000));
            v[2] = Value::text(i % 3 ? "Kapaa Kauai" : "Freeport");
            v[3] = Value::decimal(std::to_string(i % 100000) + ".25");
            v[4] = Value::date(Date{2450000 + i % 5000});
            v[5] = Value::boolean(i % 2);
            v[6] = Value::text("note");
            s->appendRecord(v);
        }
    }
    fs::rename(tmp, path);
    return path;
}

void open_first50(benchmark::State& state) {
    std::string path = table(int(state.range(0)));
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
BENCHMARK(open_first50)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void scan_table(benchmark::State& state) {
    std::string path = table(1000000);
    auto bytes = int64_t(fs::file_size(path));
    std::vector<Value> row;
    for (auto _ : state) {
        auto s = openTableStore(path, TableType::DBase, OpenOptions{});
        uint32_t n = s->recordCount();
        for (uint32_t i = 0; i < n; ++i) s->readRecord(i, row);
        benchmark::DoNotOptimize(row);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(scan_table)->Unit(benchmark::kMillisecond);

void scan_raw_file(benchmark::State& state) {
    std::string path = table(1000000);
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
BENCHMARK(scan_raw_file)->Unit(benchmark::kMillisecond);

void filter_1m(benchmark::State& state) {
    std::string path = table(1000000);
    Session session(benchDir() + "/none.cfg");
    for (auto _ : state) {
        Table t(session);
        t.setDatabaseName(benchDir());
        t.setTableName(fs::path(path).filename().string());
        t.setFilterText("[CITY] = 'Free*' and [AMOUNT] > 50000");
        t.setFiltered(true);
        t.open();
        benchmark::DoNotOptimize(t.recordCount());
    }
}
BENCHMARK(filter_1m)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
