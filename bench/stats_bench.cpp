// Field statistics over 1,000,000 records. Compare ratios within one run:
//   stats_block         the table file read in blocks of 128 records, one field
//                       taken out of each raw record
//   stats_rows_table    the same table's rows one by one through the dataset
//   stats_rows_query    the rows of "select AMOUNT from ..." one by one
//   stats_block_px      the block read of a Paradox table of the same size
#include <benchmark/benchmark.h>

#include "benchutil.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/statslogic.h"
#include "engine/session.h"
#include "engine/sql/query.h"
#include "engine/store.h"
#include "engine/table.h"

namespace fs = std::filesystem;
using namespace trv;
using bench::benchDir;
using bench::fd;

namespace {

// Record count shared by the generator and all four benchmarks; each benchmark reports the records
// its pass counted in counters["records"], so the runs can be checked against each other.
constexpr int kRecords = 1000000;

// A customer-like table of kRecords (about 100 bytes a record), made once
// and kept; every 50th AMOUNT is blank and every 100th record deleted.
std::string statsTable(TableType type) {
    const bool px = type == TableType::Paradox;
    // An existing table at the final path is returned as it is, so the million-record build runs
    // only when that file is absent.
    const std::string path = benchDir() + (px ? "/stats1mpx.db" : "/stats1m.dbf");
    if (fs::exists(path)) return path;
    const std::string tmp = benchDir() + (px ? "/stats1mpx-part.db" : "/stats1m-part.dbf");
    if (fs::exists(tmp)) deleteTableFiles(tmp, type);
    // Paradox fields give 0 as the size of fixed-size types, while dBase fields carry explicit
    // widths; AMOUNT is N 12,2 there so the decimal text written below fits.
    const std::vector<FieldDef> fields =
        px ? std::vector<FieldDef>{fd("ID", FieldType::Integer, 'I', 0), fd("NAME", FieldType::String, 'A', 30),
                                   fd("CITY", FieldType::String, 'A', 20), fd("AMOUNT", FieldType::Float, 'N', 0),
                                   fd("SOLD", FieldType::Date, 'D', 0), fd("NOTE", FieldType::String, 'A', 20)}
           : std::vector<FieldDef>{fd("ID", FieldType::Integer, 'N', 8), fd("NAME", FieldType::String, 'C', 30),
                                   fd("CITY", FieldType::String, 'C', 20), fd("AMOUNT", FieldType::Float, 'N', 12, 2),
                                   fd("SOLD", FieldType::Date, 'D', 8), fd("NOTE", FieldType::String, 'C', 20)};
    createTableStore(tmp, type, fields, {}, CreateOptions{px ? 0 : 0x03, "CP1252"});
    {
        auto s = openTableStore(tmp, type, OpenOptions{true, false});
        std::vector<Value> v(6);
        for (int i = 0; i < kRecords; ++i) {
            v[0] = Value::integer(i);
            // int64_t keeps the product from overflowing int: for i = 999999 the product is about
            // 7.9e9, past the int range.
            v[1] = Value::text("Customer " + std::to_string(int64_t(i) * 7919 % 100000));
            v[2] = Value::text(i % 3 ? "Kapaa Kauai" : "Freeport");
            // Blank when i % 50 == 0, so records 0, 50, 100 and so on; the others are decimal
            // text, e.g. i = 123456 gives "23456.25".
            v[3] = i % 50 ? Value::decimal(std::to_string(i % 100000) + ".25") : Value();
            v[4] = Value::date(Date{2450000 + i % 5000});
            v[5] = Value::text("note");
            s->appendRecord(v);
        }
        // Only the dBase table gets deletions: records 0, 100, 200 and so on, 10,000 in all, so
        // record 0 is both blank and deleted.
        if (!px)
            for (int i = 0; i < kRecords; i += 100) s->deleteRecord(uint32_t(i));
    }
    fs::rename(tmp, path);
    return path;
}

// statsTable runs first, so the table is built if needed before the Table is pointed at benchDir()
// and the file's name.
void openTable(Table& t, TableType type) {
    const std::string path = statsTable(type);
    t.setDatabaseName(benchDir());
    t.setTableName(fs::path(path).filename().string());
    t.open();
}

void stats_block(benchmark::State& state) {
    Session session(benchDir() + "/none.cfg");
    Table t(session);
    openTable(t, TableType::DBase);
    const Field& f = t.fieldByName("AMOUNT");
    // When the block read does not fit, the benchmark is marked skipped and the loop below runs no
    // iterations.
    if (!stats::blockPassFits(t)) state.SkipWithError("the block read does not fit the table");
    for (auto _ : state) {
        stats::Totals r = stats::collect(t, f);
        benchmark::DoNotOptimize(r.sum);
        state.counters["records"] = double(r.count);
    }
}
BENCHMARK(stats_block)->Unit(benchmark::kMillisecond);

void stats_rows_table(benchmark::State& state) {
    Session session(benchDir() + "/none.cfg");
    Table t(session);
    openTable(t, TableType::DBase);
    const Field& f = t.fieldByName("AMOUNT");
    for (auto _ : state) {
        // Reads row by row through the dataset, with blank values left out of the totals.
        stats::Totals r = stats::recordPass(t, f, stats::Blanks::Skip);
        benchmark::DoNotOptimize(r.sum);
        state.counters["records"] = double(r.count);
    }
}
BENCHMARK(stats_rows_table)->Iterations(3)->Unit(benchmark::kMillisecond);

void stats_rows_query(benchmark::State& state) {
    // Builds the table before timing starts, since the query below names stats1m and does not go
    // through statsTable.
    statsTable(TableType::DBase);
    Session session(benchDir() + "/none.cfg");
    for (auto _ : state) {
        // Building and configuring the Query stays out of the timing; only opening it and
        // collecting over its rows is measured.
        state.PauseTiming();
        Query q(session);
        q.setDatabaseName(benchDir());
        q.setSqlText("select AMOUNT from stats1m");
        state.ResumeTiming();
        q.open();
        stats::Totals r = stats::collect(q, q.fieldByName("AMOUNT"));
        benchmark::DoNotOptimize(r.sum);
        state.counters["records"] = double(r.count);
    }
}
BENCHMARK(stats_rows_query)->Iterations(1)->Unit(benchmark::kMillisecond);

// Unlike stats_block, there is no blockPassFits check here before the timed collect.
void stats_block_px(benchmark::State& state) {
    Session session(benchDir() + "/none.cfg");
    Table t(session);
    openTable(t, TableType::Paradox);
    const Field& f = t.fieldByName("AMOUNT");
    for (auto _ : state) {
        stats::Totals r = stats::collect(t, f);
        benchmark::DoNotOptimize(r.sum);
        state.counters["records"] = double(r.count);
    }
}
BENCHMARK(stats_block_px)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
