// Delimited text import and export against the sqlite3 shell doing the same.
// Compare ratios within one run: these machines are noisy.
//   import_csv/0 (dBase), /1 (Paradox)   vs sqlite3_import   (analyse + create + load 1,000,000 lines)
//   export_csv                           vs sqlite3_export   (1,000,000 records written as CSV)
#include <benchmark/benchmark.h>

#include "benchutil.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/dataset.h"
#include "engine/delimited.h"
#include "engine/session.h"
#include "engine/table.h"

namespace fs = std::filesystem;
using namespace trv;

namespace {

// Line count of the generated CSV; each import and export iteration checks its record count
// against it.
constexpr int Lines = 1000000;

// The directory is created once, on the first call, by the static initialiser.
std::string dir() {
    static std::string d = [] {
        std::string p = bench::benchDir() + "/text";
        fs::create_directories(p);
        return p;
    }();
    return d;
}

// Five columns like an orders export: a number, quoted text with commas now
// and then, a city, an amount, a date.
std::string csv() {
    // Cached like the tables: written to ".part" and renamed only when complete, so a partial file
    // is never taken as the CSV.
    std::string path = dir() + "/orders.csv";
    if (fs::exists(path)) return path;
    std::ofstream out(path + ".part", std::ios::binary);
    static const char* cities[] = {"Kapaa Kauai", "Freeport", "Kato Paphos", "Christiansted", "Grand Cayman"};
    for (int i = 1; i <= Lines; ++i) {
        // Lines end in CR LF, and month and day are not zero-padded; e.g. i = 7 writes 7,"Customer
        // 7, Ltd",Kato Paphos,0.07,1996-8-8, the comma inside the quotes coming from i % 7 == 0.
        out << i << ",\"Customer " << i % 9973 << (i % 7 == 0 ? ", Ltd" : "") << "\"," << cities[i % 5] << ','
            << (i % 100000) / 100.0 << ",1996-" << 1 + i % 12 << '-' << 1 + i % 28 << "\r\n";
    }
    out.close();
    fs::rename(path + ".part", path);
    return path;
}

// A non-zero status from the shell command becomes an exception carrying the command text.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void import_csv(benchmark::State& state) {
    // Argument 0 imports into dBase and 1 into Paradox.
    const TableType type = state.range(0) ? TableType::Paradox : TableType::DBase;
    const std::string file = csv(), table = dir() + (state.range(0) ? "/IMPORTED.DB" : "/IMPORTED.DBF");
    for (auto _ : state) {
        // Each iteration starts without the table, and the analysis of the file is timed together
        // with the import.
        if (fs::exists(table)) deleteTableFiles(table, type);
        auto a = delimited::analyse(file, {});
        // The first column holds unique numbers: a Paradox key of it holds.
        int64_t n = delimited::importFile(file, {}, table, type, delimited::proposedFields(a, type));
        // A count other than Lines marks the benchmark as failed.
        if (n != Lines) state.SkipWithError("wrong record count");
    }
    state.SetItemsProcessed(state.iterations() * Lines);
}
BENCHMARK(import_csv)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

void sqlite3_import(benchmark::State& state) {
    const std::string file = csv(), db = dir() + "/imported.sqlite";
    for (auto _ : state) {
        // The database is removed each iteration so that .import creates table t afresh.
        fs::remove(db);
        run("sqlite3 '" + db + "' \".import --csv '" + file + "' t\"");
    }
    state.SetItemsProcessed(state.iterations() * Lines);
}
BENCHMARK(sqlite3_import)->Unit(benchmark::kMillisecond)->Iterations(2);

void export_csv(benchmark::State& state) {
    const std::string table = dir() + "/EXPORTED.DBF";
    // The table to export is imported from the same CSV once and kept.
    if (!fs::exists(table)) {
        auto a = delimited::analyse(csv(), {});
        delimited::importFile(csv(), {}, table, TableType::DBase, delimited::proposedFields(a, TableType::DBase));
    }
    Session s(dir() + "/engine.cfg");
    Table t(s);
    t.setDatabaseName(dir());
    t.setTableName("EXPORTED.DBF");
    t.open();
    std::vector<const Field*> fields;
    for (const Field* f : t.fields()) fields.push_back(f);
    for (auto _ : state) {
        // Each iteration rewrites out.txt with every field of every record.
        int64_t n = delimited::exportDataSet(t, fields, dir() + "/out.txt", {});
        if (n != Lines) state.SkipWithError("wrong record count");
    }
    state.SetItemsProcessed(state.iterations() * Lines);
}
BENCHMARK(export_csv)->Unit(benchmark::kMillisecond)->Iterations(3);

void sqlite3_export(benchmark::State& state) {
    const std::string db = dir() + "/exported.sqlite";
    // The sqlite database is loaded once and kept; only the query and its CSV output through the
    // shell are timed.
    if (!fs::exists(db)) run("sqlite3 '" + db + "' \".import --csv '" + csv() + "' t\"");
    for (auto _ : state) run("sqlite3 -csv '" + db + "' 'SELECT * FROM t' > '" + dir() + "/out.sqlite.txt'");
    state.SetItemsProcessed(state.iterations() * Lines);
}
BENCHMARK(sqlite3_export)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
