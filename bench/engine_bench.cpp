// Engine benchmarks. Compare ratios within one run: these machines are noisy.
//   open_first50/1000 vs open_first50/1000000   (opening must not depend on size)
//   scan_table vs scan_raw_file                 (decoding cost over plain reading)
//   append_with_tag/100000 vs /1000000          (an append changes a tag's pages, not the file)
//   open_in_order/0 vs /1 vs /2                 (order from a fresh tag file, from a stale one, none)
//   master_step_by_key vs master_step_scan      (a detail range found in the order vs a scan)
//   batch_copy/0 (Paradox), /1 (SQLite), /2 (dBase) (a batch move of the million-record dBase table)
//     vs sqlite_insert_select and sqlite_import_csv (SQLite copying the same rows on its own)
#include <benchmark/benchmark.h>

#include "benchutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "engine/batchmove.h"
#include "engine/store.h"
#include "engine/table.h"
#include "engine/session.h"

namespace fs = std::filesystem;
using namespace trv;
using bench::benchDir;
using bench::fd;

namespace {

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

// A copy of table(n) with a production index tagged NAME, made once and kept.
std::string indexedTable(int n) {
    std::string path = benchDir() + "/benchix" + std::to_string(n) + ".dbf";
    std::string mdx = benchDir() + "/benchix" + std::to_string(n) + ".mdx";
    if (fs::exists(path) && fs::exists(mdx)) return path;
    fs::copy_file(table(n), path, fs::copy_options::overwrite_existing);
    fs::remove(mdx);
    auto s = openTableStore(path, TableType::DBase, OpenOptions{true, false});
    IndexDef d;
    d.name = d.fields = "NAME";
    s->addIndex(d, {});
    return path;
}

// A working copy of a table with its index, named `as`.
std::string copyTable(const std::string& from, const std::string& as) {
    std::string to = benchDir() + "/" + as + ".dbf";
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::copy_file(fs::path(from).replace_extension(".mdx"), fs::path(to).replace_extension(".mdx"),
                  fs::copy_options::overwrite_existing);
    return to;
}

void append_with_tag(benchmark::State& state) {
    const int n = int(state.range(0));
    std::string path = copyTable(indexedTable(n), "work-append");
    auto s = openTableStore(path, TableType::DBase, OpenOptions{});
    std::vector<Value> v(7);
    uint32_t i = 0;
    // A copied file is a new file: the first write finds the index stamped
    // for the original and rebuilds it, after which writes change pages.
    auto append = [&] {
        v[0] = Value::integer(n + i);
        v[1] = Value::text("Appended " + std::to_string(i * 104729u % 1000003u));
        v[2] = Value::text("Freeport");
        v[3] = Value::decimal("1.25");
        v[4] = Value::date(Date{2450000});
        v[5] = Value::boolean(false);
        v[6] = Value::text("note");
        s->appendRecord(v);
        ++i;
    };
    append();
    for (auto _ : state) append();
    std::vector<uint32_t> order;
    if (!s->indexOrder("NAME", order)) state.SkipWithError("the tag was not kept in place");
}
BENCHMARK(append_with_tag)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// 0: the tag's file matches the data; 1: the data changed after it (the
// keys are evaluated); 2: no order.
void open_in_order(benchmark::State& state) {
    const int mode = int(state.range(0));
    std::string path = indexedTable(1000000);
    if (mode == 1) {
        static const std::string stale = [&] {
            std::string p = copyTable(path, "work-stale");
            fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
            return p;
        }();
        path = stale;
    }
    Session session(benchDir() + "/none.cfg");
    std::vector<Value> row;
    for (auto _ : state) {
        Table t(session);
        t.setDatabaseName(benchDir());
        t.setTableName(fs::path(path).filename().string());
        if (mode != 2) t.setIndexName("NAME");
        t.open();
        for (int r = 0; r < 50 && t.hasRow(r); ++r) t.readRow(r, row);
        benchmark::DoNotOptimize(row);
    }
}
BENCHMARK(open_in_order)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// One step of a master over 1000 customers whose detail is the
// million-record table ranged on NAME.
void masterStep(benchmark::State& state, bool byKey) {
    std::string detailPath = indexedTable(1000000);
    std::string masterPath = benchDir() + "/master.dbf";
    if (!fs::exists(masterPath)) {
        createTableStore(masterPath, TableType::DBase, {fd("NAME", FieldType::String, 'C', 30)}, {}, CreateOptions{0x03, "CP1252"});
        auto s = openTableStore(masterPath, TableType::DBase, OpenOptions{});
        for (int i = 0; i < 1000; ++i) s->appendRecord({Value::text("Customer " + std::to_string(i))});
    }
    Session session(benchDir() + "/none.cfg");
    Table master(session), detail(session);
    master.setDatabaseName(benchDir());
    master.setTableName("master.dbf");
    master.open();
    detail.setDatabaseName(benchDir());
    detail.setTableName(fs::path(detailPath).filename().string());
    if (byKey) detail.setIndexName("NAME");
    detail.setMasterSource(&master);
    detail.setMasterFields("NAME");
    detail.open();
    int64_t rows = 0;
    for (auto _ : state) {
        if (master.moveBy(1) != 1) master.first();
        rows += detail.recordCount();
    }
    if (rows == 0) state.SkipWithError("the detail showed nothing");
}
void master_step_by_key(benchmark::State& state) { masterStep(state, true); }
void master_step_scan(benchmark::State& state) { masterStep(state, false); }
BENCHMARK(master_step_by_key)->Unit(benchmark::kMicrosecond);
BENCHMARK(master_step_scan)->Iterations(3)->Unit(benchmark::kMillisecond);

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

// Batch copy of the million-record dBase table into a new Paradox table (0),
// a new table of a SQLite database file (1) or a new dBase table (2), fresh
// each time.
void batch_copy(benchmark::State& state) {
    const bool toSqlite = state.range(0) == 1;
    const char* file = state.range(0) == 2 ? "COPY.DBF" : "COPY.DB";
    std::string path = table(1000000);
    std::string out = benchDir() + "/copy-out", lite = benchDir() + "/copy.sqlite";
    Session session(benchDir() + "/none.cfg");
    session.addAlias("LITE", "SQLITE", {{"PATH", lite}});
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        session.dropInactiveConnections();
        fs::remove(lite);
        sqlite3* db = nullptr;
        sqlite3_open(lite.c_str(), &db);
        sqlite3_close(db);
        Table src(session), dst(session);
        src.setDatabaseName(benchDir());
        src.setTableName(fs::path(path).filename().string());
        src.setReadOnly(true);
        src.open();
        dst.setDatabaseName(toSqlite ? "LITE" : out);
        dst.setTableName(toSqlite ? "copy" : file);
        state.ResumeTiming();
        BatchMove m(session);
        m.setSource(&src);
        m.setDestination(&dst);
        m.setMode(BatchMode::Copy);
        if (m.execute() != 1000000) state.SkipWithError("records went missing");
    }
    state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(batch_copy)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

// The million records in a SQLite table, made once: the source of the SQLite-only copies.
std::string sqliteSource() {
    std::string lite = benchDir() + "/source.sqlite";
    if (fs::exists(lite)) return lite;
    Session session(benchDir() + "/none.cfg");
    session.addAlias("SRC", "SQLITE", {{"PATH", lite + ".part"}});
    fs::remove(lite + ".part");
    sqlite3* db = nullptr;
    sqlite3_open((lite + ".part").c_str(), &db);
    sqlite3_close(db);
    {
        Table src(session), dst(session);
        src.setDatabaseName(benchDir());
        src.setTableName(fs::path(table(1000000)).filename().string());
        src.open();
        dst.setDatabaseName("SRC");
        dst.setTableName("bench");
        BatchMove m(session);
        m.setSource(&src);
        m.setDestination(&dst);
        m.setMode(BatchMode::Copy);
        m.execute();
    }
    session.dropInactiveConnections();
    fs::rename(lite + ".part", lite);
    return lite;
}

// SQLite copying the rows from one of its tables into a new one, in one
// statement and one transaction: the floor for the SQLite side of a copy.
void sqlite_insert_select(benchmark::State& state) {
    std::string src = sqliteSource(), lite = benchDir() + "/copy2.sqlite";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(lite);
        sqlite3* db = nullptr;
        sqlite3_open(lite.c_str(), &db);
        sqlite3_exec(db, ("ATTACH '" + src + "' AS src").c_str(), nullptr, nullptr, nullptr);
        state.ResumeTiming();
        sqlite3_exec(db, "CREATE TABLE copy AS SELECT * FROM src.bench", nullptr, nullptr, nullptr);
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(sqlite_insert_select)->Iterations(1)->Unit(benchmark::kMillisecond);

// The sqlite3 shell importing the same rows from CSV (the file written once).
void sqlite_import_csv(benchmark::State& state) {
    std::string src = sqliteSource(), csv = benchDir() + "/bench.csv", lite = benchDir() + "/copy3.sqlite";
    if (!fs::exists(csv)) {
        std::string cmd = "sqlite3 -csv -header '" + src + "' 'SELECT * FROM bench' > '" + csv + "'";
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("no sqlite3 shell");
    }
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(lite);
        state.ResumeTiming();
        std::string cmd = "sqlite3 '" + lite + "' '.import --csv " + csv + " copy'";
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("the import failed");
    }
    state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(sqlite_import_csv)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
