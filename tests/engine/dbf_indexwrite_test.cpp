// Index tags the engine writes: read back by Perl's XBase in the engine's
// order for every key type, kept true through appends, edits, deletes and
// pack; unique keys refused without a byte written; trvtool's index
// commands; a reindex killed at any moment.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "engine/dbf/index_file.h"
#include "engine/error.h"
#include "engine/session.h"
#include "engine/table.h"
#include "testutil.h"

using namespace trv;
using trvtest::field;
using trvtest::TempDir;
namespace fs = std::filesystem;

namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::vector<uint32_t> perlOrder(const std::string& dbf, const std::string& index, const std::string& tag,
                                const std::string& type = "") {
    std::istringstream in(run("perl " TRV_TEST_TOOLS "/ndx_order.pl '" + dbf + "' '" + index + "' '" + tag + "' " + type +
                              " 2>&1"));
    std::vector<uint32_t> r;
    for (uint32_t n; in >> n;) r.push_back(n);
    return r;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

uint8_t tableFlags(const std::string& dbf) { return uint8_t(slurp(dbf).at(28)); }

ino_t inode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

// Overwrites bytes of a record as a program that keeps no index would.
void pokeRecord(const std::string& dbf, uint32_t recno, size_t offset, const std::string& bytes) {
    std::fstream f(dbf, std::ios::in | std::ios::out | std::ios::binary);
    uint8_t h[12];
    f.read(reinterpret_cast<char*>(h), 12);
    const size_t headerLength = size_t(h[8] | h[9] << 8), recordLength = size_t(h[10] | h[11] << 8);
    f.seekp(std::streamoff(headerLength + recno * recordLength + offset));
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

std::vector<FieldDef> fields() {
    return {field("ID", FieldType::Integer, 'N', 6), field("NAME", FieldType::String, 'C', 40),
            field("AMOUNT", FieldType::Float, 'N', 9, 2), field("BORN", FieldType::Date, 'D', 8),
            field("CITY", FieldType::String, 'C', 8), field("NOTES", FieldType::Memo, 'M', 10)};
}

const char* const Cities[] = {"Paris", "Köln", "Oslo", "Lima", "Quito", "Malmö", "Bern"};

std::vector<Value> record(int id, std::mt19937& rng) {
    std::string name = std::string(1, char('A' + rng() % 26)) + char('a' + rng() % 26) + " " + std::to_string(rng() % 500);
    Value born = rng() % 10 == 0 ? Value::null() : Value::date(Date::fromYmd(1950 + int(rng() % 60), 1 + int(rng() % 12), 1 + int(rng() % 28)));
    std::string amount = std::to_string(int(rng() % 200000) - 100000);
    amount.insert(amount.size() - 2 + (amount.size() < 3 ? 1 : 0), ".");
    return {Value::integer(id), Value::text(name), Value::decimal(amount), born, Value::text(Cities[rng() % 7]),
            Value::text("note " + std::to_string(id))};
}

// Record numbers of the rows of a table in an index order (live records only).
std::vector<uint32_t> engineOrder(Session& s, const std::string& dir, const std::string& table, const std::string& index) {
    Table t(s);
    t.setDatabaseName(dir);
    t.setTableName(table);
    t.setReadOnly(true);
    t.setIndexName(index);
    t.open();
    std::vector<uint32_t> r;
    if (t.isEmpty()) return r;
    t.first();
    do r.push_back(uint32_t(t.bookmark().id));
    while (t.moveBy(1) == 1);
    return r;
}

// The tag's record numbers as the file keeps them, live records only.
std::vector<uint32_t> fileOrder(const std::string& dbf, const std::string& index, const std::string& tag) {
    auto store = openTableStore(dbf, TableType::Default, OpenOptions{false, true});
    auto f = dbf::IndexFile::open(index);
    std::vector<uint32_t> r;
    for (size_t i = 0; i < f->tags().size(); ++i) {
        if (f->tags()[i].name != tag) continue;
        std::string problem;
        EXPECT_TRUE(f->scan(i, [&](const std::string&, uint32_t rec) {
            if (rec < store->recordCount() && !store->isDeleted(rec)) r.push_back(rec);
            return true;
        }, problem)) << problem;
    }
    return r;
}

struct TagCase {
    const char* name;
    const char* key;
    bool expression, unique, descending;
    const char* perlType;  // what XBase needs told of an expression key in a CDX
};

const TagCase Tags[] = {
    {"NAME", "NAME", false, false, false, ""},
    {"AMOUNT", "AMOUNT", false, false, false, ""},
    // dates as numbers: XBase's date decoding needs a module the order does not
    {"BORN", "BORN", false, false, false, "num"},
    {"CITYAMT", "UPPER(CITY)+STR(AMOUNT,9,2)", true, false, false, "char"},
    {"IDDESC", "ID", false, false, true, ""},
    {"CITY", "CITY", false, true, false, ""},
};

class DbfIndexWrite : public ::testing::TestWithParam<int> {
protected:
    DbfIndexWrite() : session(dir.file("engine.cfg")) {}
    bool fox() const { return GetParam() == 0xF5; }
    std::string dbf() const { return dir.file("T.DBF"); }
    std::string index() const { return dir.file(fox() ? "T.CDX" : "T.MDX"); }

    void create() {
        createTableStore(dbf(), fox() ? TableType::FoxPro : TableType::DBase, fields(), {}, CreateOptions{GetParam(), "CP1252"});
    }

    void addTags() {
        for (const auto& c : Tags) {
            IndexDef d;
            d.name = c.name;
            (c.expression ? d.expression : d.fields) = c.key;
            d.isExpression = c.expression;
            d.unique = c.unique;
            d.descending = c.descending;
            Table t(session);
            t.setDatabaseName(dir.path());
            t.setTableName("T.DBF");
            t.addIndex(d);
        }
    }

    // Every tag: Perl's reading of the file gives the engine's order. FoxPro
    // keeps descending tags ascending in the file and reads them backwards.
    void checkAgainstPerl(const char* stage, bool withUnique = true) {
        SCOPED_TRACE(stage);
        for (const auto& c : Tags) {
            if (c.unique && !withUnique) continue;
            SCOPED_TRACE(c.name);
            auto ours = engineOrder(session, dir.path(), "T.DBF", c.name);
            auto perl = perlOrder(dbf(), index(), c.name, fox() ? c.perlType : "");
            ASSERT_GT(ours.size(), 5u);
            if (c.descending && fox()) std::reverse(perl.begin(), perl.end());
            EXPECT_EQ(perl, ours);
            EXPECT_EQ(fileOrder(dbf(), index(), c.name).size(), perl.size());
        }
    }

    TempDir dir;
    Session session;
};

} // namespace

TEST_P(DbfIndexWrite, TagsReadByPerlInOurOrderThroughEveryChange) {
    create();
    std::mt19937 rng(GetParam());
    {
        auto s = openTableStore(dbf(), TableType::Default, OpenOptions{});
        for (int i = 0; i < 2500; ++i) s->appendRecord(record(i, rng));
    }
    addTags();
    EXPECT_TRUE(tableFlags(dbf()) & 0x01);
    ASSERT_TRUE(fs::exists(index()));
    checkAgainstPerl("built");

    {
        auto s = openTableStore(dbf(), TableType::Default, OpenOptions{});
        for (int i = 2500; i < 2540; ++i) {
            auto v = record(i, rng);
            v[4] = Value::text("C" + std::to_string(i));  // a key of its own for the unique tag
            s->appendRecord(v);
        }
        std::vector<Value> v;
        for (uint32_t r = 3; r < 2540; r += 97) {
            s->readRecord(r, v);
            auto fresh = record(int(v[0].toInt()), rng);
            fresh[4] = v[4];  // keep the unique CITY key where it is
            s->updateRecord(r, fresh);
        }
    }
    checkAgainstPerl("appended and edited");

    {
        auto s = openTableStore(dbf(), TableType::Default, OpenOptions{});
        for (uint32_t r = 1; r < 2540; r += 13) s->deleteRecord(r);
    }
    // a unique tag holds the first record of each key even when it is deleted,
    // so readers that skip deleted records see fewer keys there than the engine
    checkAgainstPerl("deleted", false);

    {
        auto s = openTableStore(dbf(), TableType::Default, OpenOptions{true, false});
        s->pack({});
    }
    checkAgainstPerl("packed");
}

INSTANTIATE_TEST_SUITE_P(Kinds, DbfIndexWrite, ::testing::Values(0x8B, 0xF5),
                         [](const auto& info) { return info.param == 0xF5 ? "FoxProCdx" : "DBaseMdx"; });

// Writes change the tags' pages in place (the file keeps its inode): appends
// in random key order split leaves and roots, edits move keys and empty whole
// leaves, and Perl still reads our order.
TEST_P(DbfIndexWrite, PagesChangedInPlaceKeepPerlsOrder) {
    create();
    std::mt19937 rng(GetParam() + 1);
    {
        auto s = openTableStore(dbf(), TableType::Default, OpenOptions{});
        for (int i = 0; i < 40; ++i) s->appendRecord(record(i, rng));
    }
    addTags();
    const ino_t built = inode(index());
    std::vector<int> ids(3000);
    std::iota(ids.begin(), ids.end(), 1000);
    std::shuffle(ids.begin(), ids.end(), rng);
    {
        auto s = openTableStore(dbf(), TableType::Default, OpenOptions{});
        for (int id : ids) {
            auto v = record(id, rng);
            v[4] = Value::text("C" + std::to_string(id));  // unique tag: a key of its own
            s->appendRecord(v);
        }
        std::vector<Value> v;
        for (int i = 0; i < 600; ++i) {
            const uint32_t r = uint32_t(rng() % 3040);
            s->readRecord(r, v);
            auto fresh = record(int(v[0].toInt()), rng);
            fresh[4] = v[4];
            s->updateRecord(r, fresh);
        }
        // every key from A to F leaves: whole leaves empty and go
        for (uint32_t r = 0; r < 3040; ++r) {
            s->readRecord(r, v);
            const std::string name = v[1].toText();
            if (name[0] >= 'A' && name[0] <= 'F') {
                v[1] = Value::text("z" + name);
                s->updateRecord(r, v);
            }
        }
        std::vector<uint32_t> order;
        EXPECT_TRUE(s->indexOrder("NAME", order));
        EXPECT_EQ(order.size(), 3040u);
    }
    EXPECT_EQ(inode(index()), built) << "rewritten instead of changed in place";
    checkAgainstPerl("changed in place");

    {
        auto s = openTableStore(dbf(), TableType::Default, OpenOptions{});
        for (uint32_t r = 2; r < 3040; r += 17) s->deleteRecord(r);
    }
    EXPECT_EQ(inode(index()), built);
    checkAgainstPerl("deleted", false);
}

// The order comes from the file only while the file's stamp matches the
// data: a record changed by a program that keeps no index makes the engine
// evaluate keys, and our next write rebuilds the file.
TEST_P(DbfIndexWrite, StaleFileIsNotTrustedAndIsRebuilt) {
    create();
    std::mt19937 rng(GetParam() + 2);
    {
        auto s = openTableStore(dbf(), TableType::Default, OpenOptions{});
        for (int i = 0; i < 300; ++i) s->appendRecord(record(i, rng));
    }
    addTags();
    auto s = openTableStore(dbf(), TableType::Default, OpenOptions{});
    std::vector<uint32_t> order;
    ASSERT_TRUE(s->indexOrder("NAME", order));
    EXPECT_EQ(order, fileOrder(dbf(), index(), "NAME"));
    EXPECT_FALSE(s->indexOrder("CITY", order));  // unique: its holder of a key may be a deleted record
    const auto ours = engineOrder(session, dir.path(), "T.DBF", "NAME");
    EXPECT_EQ(ours, perlOrder(dbf(), index(), "NAME"));

    pokeRecord(dbf(), ours.back(), 7, "AAAA");  // NAME starts at byte 7
    EXPECT_FALSE(s->indexOrder("NAME", order));
    auto evaluated = engineOrder(session, dir.path(), "T.DBF", "NAME");
    EXPECT_EQ(evaluated.front(), ours.back());
    EXPECT_NE(evaluated, fileOrder(dbf(), index(), "NAME"));

    const ino_t before = inode(index());
    auto v = record(300, rng);
    v[4] = Value::text("C300");
    s->appendRecord(v);
    EXPECT_NE(inode(index()), before) << "a stale file must be rebuilt, not patched";
    ASSERT_TRUE(s->indexOrder("NAME", order));
    EXPECT_EQ(perlOrder(dbf(), index(), "NAME"), engineOrder(session, dir.path(), "T.DBF", "NAME"));
}

TEST_P(DbfIndexWrite, UniqueKeyViolationWritesNothing) {
    create();
    std::mt19937 rng(7);
    {
        auto s = openTableStore(dbf(), TableType::Default, OpenOptions{});
        for (int i = 0; i < 30; ++i) s->appendRecord(record(i, rng));
    }
    IndexDef d;
    d.name = "ID";
    d.fields = "ID";
    d.unique = true;
    {
        auto s = openTableStore(dbf(), TableType::Default, OpenOptions{});
        s->addIndex(d, {});
    }
    const std::string memo = dir.file(fox() ? "T.FPT" : "T.DBT");
    const std::string before[] = {slurp(dbf()), slurp(memo), slurp(index())};
    auto s = openTableStore(dbf(), TableType::Default, OpenOptions{});
    auto expectViolation = [&](auto&& write) {
        try {
            write();
            ADD_FAILURE() << "written";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.code(), EngineError::KeyViolation) << e.what();
            EXPECT_NE(std::string(e.what()).find("record 13"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(slurp(dbf()) == before[0]);
        EXPECT_TRUE(slurp(memo) == before[1]);
        EXPECT_TRUE(slurp(index()) == before[2]);
    };
    expectViolation([&] { s->appendRecord(record(12, rng)); });
    auto dup = record(12, rng);
    expectViolation([&] { s->updateRecord(20, dup); });
    EXPECT_EQ(s->recordCount(true), 30u);

    // a key of its own goes through, and a record keeping its key may change the rest
    s->appendRecord(record(30, rng));
    s->updateRecord(12, record(12, rng));
    EXPECT_EQ(perlOrder(dbf(), index(), "ID").size(), 31u);
}

TEST_P(DbfIndexWrite, AddDeleteAndRegenerate) {
    create();
    std::mt19937 rng(3);
    {
        auto s = openTableStore(dbf(), TableType::Default, OpenOptions{});
        for (int i = 0; i < 200; ++i) s->appendRecord(record(i, rng));
    }
    auto s = openTableStore(dbf(), TableType::Default, OpenOptions{});
    auto def = [](const char* name, const char* fields, const char* expr = "") {
        IndexDef d;
        d.name = name;
        d.fields = fields;
        d.expression = expr;
        d.isExpression = *expr != 0;
        return d;
    };
    // definitions that cannot become a tag change nothing
    const std::pair<IndexDef, const char*> bad[] = {
        {def("1ST", "NAME"), "not possible"},
        {def("TOOLONGNAME1", "NAME"), "not possible"},
        {def("X", "NOSUCH"), "unknown field"},
        {def("X", "NOTES"), "cannot be indexed"},
        {def("X", "", "AMOUNT > 0"), "logical"},
        {def("X", "", "UPPER(AMOUNT)"), "UPPER needs"},
    };
    for (const auto& [d, says] : bad) {
        SCOPED_TRACE(says);
        try {
            s->addIndex(d, {});
            ADD_FAILURE() << "added";
        } catch (const EngineError& e) {
            EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fs::exists(index()));
        EXPECT_FALSE(tableFlags(dbf()) & 0x01);
    }

    IndexDef ci = def("CITYNAME", "CITY;NAME");
    ci.caseInsensitive = true;
    s->addIndex(ci, {});
    s->addIndex(def("BORN", "BORN"), {});
    EXPECT_THROW(s->addIndex(def("born", "NAME"), {}), EngineError);  // names are not case-sensitive
    auto defs = s->indexes();
    ASSERT_EQ(defs.size(), 2u);
    auto cityName = std::find_if(defs.begin(), defs.end(), [](const IndexDef& d) { return d.name == "CITYNAME"; });
    ASSERT_NE(cityName, defs.end());
    EXPECT_EQ(cityName->expression, "UPPER(CITY)+UPPER(NAME)");

    // a stopped regenerate leaves the index as it was
    const std::string built = slurp(index());
    try {
        s->regenerateIndexes([](int, const std::string&) { return false; });
        ADD_FAILURE() << "not stopped";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.code(), EngineError::Aborted);
    }
    EXPECT_TRUE(slurp(index()) == built);
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();

    // an index left stale by another program is made true again
    for (int i = 0; i < 20; ++i) s->appendRecord(record(200 + i, rng));
    std::ofstream(index(), std::ios::binary | std::ios::trunc) << built;
    EXPECT_NE(fileOrder(dbf(), index(), "BORN").size(), engineOrder(session, dir.path(), "T.DBF", "BORN").size());
    s->regenerateIndexes({});
    EXPECT_EQ(fileOrder(dbf(), index(), "BORN"), engineOrder(session, dir.path(), "T.DBF", "BORN"));

    EXPECT_THROW(s->deleteIndex("NOSUCH"), EngineError);
    s->deleteIndex("cityname");
    ASSERT_EQ(s->indexes().size(), 1u);
    EXPECT_TRUE(tableFlags(dbf()) & 0x01);
    s->deleteIndex("BORN");
    EXPECT_TRUE(s->indexes().empty());
    EXPECT_FALSE(fs::exists(index()));
    EXPECT_FALSE(tableFlags(dbf()) & 0x01);
    s->appendRecord(record(999, rng));  // no index to keep any more
}

TEST(DbfIndexWriteTool, IndexCommands) {
    TempDir dir;
    auto tool = [&](const std::string& args) { return run(std::string(TRV_TRVTOOL) + " " + args + " 2>&1"); };
    ASSERT_NE(tool("sample " + dir.path()).find("written"), std::string::npos);
    const std::string db = dir.path();

    EXPECT_EQ(tool("indexes " + db + " orders.dbf"),
              "ORDERNO\tORDERNO\tunique\nCUSTDATE\tSTR(CUSTNO,6,0)+DTOS(SALEDATE)\texpression\n"
              "BIGORDERS\tITEMSTOTAL\tdescending\n");
    EXPECT_EQ(tool("addindex " + db + " customer.dbf byCity CITY --descending --case-insensitive"), "index byCity added\n");
    EXPECT_EQ(tool("addindex " + db + " customer.dbf STZIP \"STATE+ZIP\" --expression --unique"), "index STZIP added\n");
    const std::string list = tool("indexes " + db + " customer.dbf");
    EXPECT_NE(list.find("BYCITY\tUPPER(CITY)\texpression,descending\n"), std::string::npos) << list;
    EXPECT_NE(list.find("STZIP\tSTATE+ZIP\texpression,unique\n"), std::string::npos) << list;
    EXPECT_NE(tool("addindex " + db + " customer.dbf X NOSUCH").find("unknown field: NOSUCH"), std::string::npos);

    // cat --index gives the order Perl reads from the file (the sample numbers
    // customers 1221, 1231, ... in record order)
    std::istringstream cat(tool("cat " + db + " customer.dbf --index BYCITY"));
    std::vector<uint32_t> catOrder;
    for (std::string line; std::getline(cat, line);)
        if (!line.empty() && std::isdigit(uint8_t(line[0]))) catOrder.push_back(uint32_t(std::stoi(line) - 1221) / 10);
    const auto perl = perlOrder(db + "/customer.dbf", db + "/customer.mdx", "BYCITY");
    EXPECT_EQ(catOrder.size(), 120u);
    EXPECT_EQ(catOrder, perl);
    Session s(dir.file("engine.cfg"));
    EXPECT_EQ(perlOrder(db + "/orders.dbf", db + "/orders.mdx", "CUSTDATE"), engineOrder(s, db, "orders.dbf", "CUSTDATE"));
    EXPECT_EQ(perlOrder(db + "/vendors.dbf", db + "/vendors.cdx", "NAME"), engineOrder(s, db, "vendors.dbf", "NAME"));

    EXPECT_EQ(tool("reindex " + db + " customer.dbf"), "5 indexes rebuilt\n");
    EXPECT_EQ(tool("dropindex " + db + " customer.dbf BYCITY"), "index BYCITY deleted\n");
    EXPECT_NE(tool("dropindex " + db + " customer.dbf BYCITY").find("does not exist"), std::string::npos);
    EXPECT_EQ(tool("indexes " + db + " customer.dbf").find("BYCITY"), std::string::npos);
}

TEST(DbfIndexWriteSafety, AReindexKilledAtAnyMomentLeavesTrueTags) {
    TempDir dir;
    Session session(dir.file("engine.cfg"));
    const std::string path = dir.file("T.DBF");
    const uint32_t total = 40000;
    createTableStore(path, TableType::DBase, fields(), {}, CreateOptions{0x8B, "CP1252"});
    std::mt19937 rng(11);
    {
        auto s = openTableStore(path, TableType::Default, OpenOptions{true, false});
        for (uint32_t i = 0; i < total; ++i) s->appendRecord(record(int(i), rng));
        IndexDef name, amount;
        name.name = name.fields = "NAME";
        amount.name = amount.fields = "AMOUNT";
        s->addIndex(name, {});
        s->addIndex(amount, {});
    }
    auto reindexInChild = [&] {
        pid_t pid = ::fork();
        if (pid == 0) {
            try {
                auto s = openTableStore(path, TableType::Default, OpenOptions{true, false});
                s->regenerateIndexes({});
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        return pid;
    };
    auto wait = [](pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    };
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(wait(reindexInChild()), 0);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();

    const auto wantName = engineOrder(session, dir.path(), "T.DBF", "NAME");
    const auto wantAmount = engineOrder(session, dir.path(), "T.DBF", "AMOUNT");
    for (int trial = 0; trial < 10; ++trial) {
        SCOPED_TRACE(trial);
        pid_t pid = reindexInChild();
        ::usleep(useconds_t(rng() % uint64_t(micros + 1)));
        ::kill(pid, SIGKILL);
        wait(pid);

        auto s = openTableStore(path, TableType::Default, OpenOptions{});
        ASSERT_EQ(s->recordCount(), total);
        std::set<int64_t> ids;
        for (uint32_t r = 0; r < total; r += 1) ids.insert(s->readValue(r, 0).toInt());
        EXPECT_EQ(ids.size(), size_t(total));
        EXPECT_EQ(fileOrder(path, dir.file("T.MDX"), "NAME"), wantName);
        EXPECT_EQ(fileOrder(path, dir.file("T.MDX"), "AMOUNT"), wantAmount);
    }
    // the tags of the last state are what Perl reads too
    EXPECT_EQ(perlOrder(path, dir.file("T.MDX"), "NAME"), wantName);
}

TEST(DbfIndexWriteSafety, AppendsKilledAtAnyMomentLeaveTheTableSoundAndTheOrderTrue) {
    TempDir dir;
    Session session(dir.file("engine.cfg"));
    const std::string path = dir.file("T.DBF");
    createTableStore(path, TableType::DBase, fields(), {}, CreateOptions{0x8B, "CP1252"});
    std::mt19937 rng(5);
    {
        auto s = openTableStore(path, TableType::Default, OpenOptions{});
        for (int i = 0; i < 100; ++i) s->appendRecord(record(i, rng));
        IndexDef name;
        name.name = name.fields = "NAME";
        s->addIndex(name, {});
    }
    for (int trial = 0; trial < 12; ++trial) {
        SCOPED_TRACE(trial);
        const uint32_t start = openTableStore(path, TableType::Default, OpenOptions{})->recordCount();
        pid_t pid = ::fork();
        if (pid == 0) {
            try {
                std::mt19937 r{unsigned(trial)};
                auto s = openTableStore(path, TableType::Default, OpenOptions{});
                for (int i = 0; i < 5000; ++i) s->appendRecord(record(int(start) + i, r));
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        ::usleep(useconds_t(2000 + rng() % 30000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);

        // every record whole and once; the order (from the file or evaluated) true
        auto s = openTableStore(path, TableType::Default, OpenOptions{});
        const uint32_t n = s->recordCount();
        std::vector<std::pair<std::string, uint32_t>> want;
        for (uint32_t r = 0; r < n; ++r) {
            ASSERT_EQ(s->readValue(r, 0).toInt(), int64_t(r));
            std::string k = s->readValue(r, 1).toText();
            k.resize(40, ' ');
            want.emplace_back(k, r);
        }
        std::sort(want.begin(), want.end());
        std::vector<uint32_t> wantOrder;
        for (const auto& w : want) wantOrder.push_back(w.second);
        EXPECT_EQ(engineOrder(session, dir.path(), "T.DBF", "NAME"), wantOrder);
    }
    {
        auto s = openTableStore(path, TableType::Default, OpenOptions{});
        s->appendRecord(record(int(s->recordCount()), rng));
    }
    EXPECT_EQ(perlOrder(path, dir.file("T.MDX"), "NAME"), engineOrder(session, dir.path(), "T.DBF", "NAME"));
}
