// Every dBase/FoxPro table in testdata, read by the engine and by an
// independent reader: same record count, fields and values. Damaged sets open
// with what is sound and say what they skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "dbfcheck.h"
#include "engine/error.h"
#include "engine/store.h"
#include "engine/value.h"
#include "testutil.h"

using namespace trv;
using trvtest::testdata;
namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> allTables() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(TRV_TESTDATA)) {
        std::string ext = lower(e.path().extension().string());
        if (e.is_regular_file() && (ext == ".dbf" || ext == ".dbc")) out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += "\n  " + x;
    return s;
}

// Sets the independent reader cannot open; their cases are checked by hand below.
const std::set<std::string> kOwnChecks = {
    "infused-dbf/dbase_02.dbf",                              // dBase II layout
    "infused-dbf/dbase_83_missing_memo.dbf",                 // memo file missing
    "infused-dbf/broken/dbase_8b_incorrect_record_count.dbf",  // header claims 15 of 10
    "infused-dbf/foxprodb/FOXPRO-DB-TEST.DBC",               // database container (.DCT memo)
    "javadbf/misc/books.dbf",                                // memo file missing
};

// Where the reader is wrong, checked by hand: a memo pointer of 0 means "no
// memo", but the reader returns the memo file's header block as its text.
const std::map<std::string, std::string> kReaderFaults = {
    {"alltek/BOMB1.DBF", "record 2 field ANALYSIS: expected text (engine 'null'"},
};

} // namespace

TEST(DbfFiles, EveryTableReadsAsTheIndependentReaderReadsIt) {
    auto tables = allTables();
    ASSERT_GT(tables.size(), 50u);
    for (const auto& path : tables) {
        std::string rel = path.substr(std::string(TRV_TESTDATA).size() + 1);
        if (kOwnChecks.count(rel)) continue;
        SCOPED_TRACE(rel);
        auto dump = trvtest::perlDump(path);
        ASSERT_TRUE(dump.ok) << dump.error;
        std::vector<std::string> diffs;
        try {
            diffs = trvtest::compareWithEngine(path, dump);
        } catch (const EngineError& e) {
            diffs.push_back(std::string("engine: ") + e.what());
        }
        if (auto it = kReaderFaults.find(rel); it != kReaderFaults.end())
            std::erase_if(diffs, [&](const std::string& d) { return d.rfind(it->second, 0) == 0; });
        EXPECT_TRUE(diffs.empty()) << joined(diffs);
    }
}

TEST(DbfFiles, DamagedSetsOpenWithTheSoundPartAndSaySo) {
    // The header claims 15 records; 10 are there. The 10 read as the reader reads them.
    {
        std::string path = testdata("infused-dbf/broken/dbase_8b_incorrect_record_count.dbf");
        auto s = openTableStore(path, TableType::Default, OpenOptions{false, true});
        EXPECT_EQ(s->recordCount(), 10u);
        ASSERT_FALSE(s->warnings().empty());
        EXPECT_NE(s->warnings()[0].find("10 whole records"), std::string::npos) << s->warnings()[0];
        auto diffs = trvtest::compareWithEngine(path, trvtest::perlDump(path), 10);
        EXPECT_TRUE(diffs.empty()) << joined(diffs);
    }
    // Memo file missing: every record and non-memo value is there, memos are null.
    for (const char* rel : {"infused-dbf/dbase_83_missing_memo.dbf", "javadbf/misc/books.dbf"}) {
        SCOPED_TRACE(rel);
        auto s = openTableStore(testdata(rel), TableType::Default, OpenOptions{false, true});
        ASSERT_FALSE(s->warnings().empty());
        EXPECT_NE(s->warnings()[0].find("memo"), std::string::npos) << s->warnings()[0];
        std::vector<Value> row;
        for (uint32_t r = 0; r < s->recordCount(); ++r) {
            s->readRecord(r, row);
            for (size_t i = 0; i < row.size(); ++i) {
                if (isBlobType(s->fields()[i].type)) {
                    EXPECT_TRUE(row[i].isNull());
                }
            }
        }
    }
    {
        // Same records as the complete set, memos aside.
        auto whole = trvtest::perlDump(testdata("infused-dbf/dbase_83.dbf"));
        auto s = openTableStore(testdata("infused-dbf/dbase_83_missing_memo.dbf"), TableType::Default,
                                OpenOptions{false, true});
        EXPECT_EQ(long(s->recordCount()), whole.count);
    }
}

TEST(DbfFiles, LayoutsTheReaderCannotOpen) {
    // dBase II: 0x02 header, 16-byte field descriptors.
    auto s = openTableStore(testdata("infused-dbf/dbase_02.dbf"), TableType::Default, OpenOptions{false, true});
    EXPECT_EQ(s->recordCount(), 9u);
    std::string names;
    for (const auto& f : s->fields()) names += f.name + ":" + std::string(1, f.nativeType) + std::to_string(f.size) + " ";
    EXPECT_EQ(names, "EMP:NMBR:N3 LAST:C10 FIRST:C10 ADDR:C20 CITY:C15 ZIP:CODE:C10 PHONE:C9 SSN:C11 HIREDATE:C8 "
                     "TERMDATE:C8 CLASS:C3 DEPT:C3 PAYRATE:N8 START:PAY:N8 ");
    std::vector<Value> row;
    s->readRecord(0, row);
    EXPECT_EQ(row[1].toText(), "Stegman");
    EXPECT_EQ(row[12].toText(), "6.000");
    EXPECT_TRUE(s->readOnly());

    // VFP varchar, stored without code page translation: still text.
    auto v = openTableStore(testdata("infused-dbf/dbase_32.dbf"), TableType::Default, OpenOptions{false, true});
    v->readRecord(0, row);
    EXPECT_EQ(row[0], Value::text("Bad Meets Evil"));

    // A database container is a VFP table whose memos live in .DCT.
    auto dbc = openTableStore(testdata("infused-dbf/foxprodb/FOXPRO-DB-TEST.DBC"), TableType::Default,
                              OpenOptions{false, true});
    EXPECT_GT(dbc->recordCount(), 0u);
    EXPECT_TRUE(dbc->warnings().empty()) << joined(dbc->warnings());
    dbc->readRecord(0, row);
    EXPECT_EQ(row[3].toText().substr(0, 8), "Database") << row[3].toText();
}
