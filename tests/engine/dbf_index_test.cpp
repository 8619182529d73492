// dBase/FoxPro/Clipper index files and key expressions: tags and orders
// checked against Perl's XBase reader, keys evaluated by the engine, and
// damaged index files that must fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "engine/codepage.h"
#include "engine/dbf/index_file.h"
#include "engine/error.h"
#include "engine/keyexpr.h"
#include "engine/session.h"
#include "engine/table.h"
#include "testutil.h"

using namespace trv;
using trvtest::field;
using trvtest::TempDir;
using trvtest::testdata;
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

// Perl's order of the live records for one tag (or the whole file when tag is empty).
std::vector<uint32_t> perlOrder(const std::string& dbf, const std::string& index, const std::string& tag,
                                const std::string& type = "") {
    std::string cmd = "perl " TRV_TEST_TOOLS "/ndx_order.pl '" + dbf + "' '" + index + "'";
    if (!tag.empty()) cmd += " '" + tag + "'";
    if (!type.empty()) cmd += " " + type;
    std::istringstream in(run(cmd + " 2>/dev/null"));
    std::vector<uint32_t> r;
    for (uint32_t n; in >> n;) r.push_back(n);
    return r;
}

std::set<std::string> perlTags(const std::string& dbf, const std::string& index) {
    std::istringstream in(run("perl " TRV_TEST_TOOLS "/ndx_order.pl '" + dbf + "' '" + index + "' --tags 2>/dev/null"));
    std::set<std::string> r;
    std::string word;
    in >> word;  // TAGS
    while (in >> word) r.insert(word);
    return r;
}

// Record numbers of the rows of an open table, in view order.
std::vector<uint32_t> rowOrder(Table& t) {
    std::vector<uint32_t> r;
    if (t.isEmpty()) return r;
    t.first();
    do r.push_back(uint32_t(t.bookmark().id));
    while (t.moveBy(1) == 1);
    return r;
}

class DbfIndexTest : public ::testing::Test {
protected:
    DbfIndexTest() : session(dir.file("engine.cfg")) {}

    void openOrdered(Table& t, const std::string& dbf, const std::string& index) {
        t.setDatabaseName(fs::path(dbf).parent_path().string());
        t.setTableName(fs::path(dbf).filename().string());
        t.setReadOnly(true);
        t.setIndexName(index);
        t.open();
    }

    const IndexDef* findDef(const std::vector<IndexDef>& defs, const std::string& name) {
        for (const auto& d : defs)
            if (d.name == name) return &d;
        return nullptr;
    }

    TempDir dir;
    Session session;
};

std::vector<FieldDef> sampleFields() {
    return {field("NAME", FieldType::String, 'C', 10), field("CITY", FieldType::String, 'C', 6),
            field("AMOUNT", FieldType::Float, 'N', 8, 2), field("BORN", FieldType::Date, 'D', 8),
            field("OK", FieldType::Boolean, 'L', 1), field("NOTES", FieldType::Memo, 'M', 10)};
}

KeyRecord sampleRecord(const std::vector<Value>& values, uint32_t recno = 4, bool deleted = false) {
    return KeyRecord{[values](int f) { return values[size_t(f)]; }, recno, [deleted] { return deleted; }};
}

} // namespace

// ---------------------------------------------------------------- key expressions

TEST(KeyExprTest, EvaluatesAsTheDBaseEnginesBuildKeys) {
    const auto fields = sampleFields();
    const std::vector<Value> rec = {Value::text("Smith"), Value::text("Paris"), Value::decimal("-12.50"),
                                    Value::date(Date::fromYmd(1961, 7, 4)), Value::boolean(true), Value::null()};
    struct Case {
        const char* expr;
        const char* text;  // expected key text (character keys), or nullptr
        double number;     // expected number for numeric keys
        int width;
    };
    const Case cases[] = {
        {"name", "Smith     ", 0, 10},
        {"UPPER(NAME)+CITY", "SMITH     Paris ", 0, 16},
        {"test->city + name", "Paris Smith     ", 0, 16},
        {"lower(name) - city", "smithParis      ", 0, 16},
        {"TRIM(name)+city", "SmithParis      ", 0, 16},
        {"ALLTRIM('  x  ')+'|'", "x|    ", 0, 6},
        {"LTRIM(' a')+RTRIM('b ')", "ab  ", 0, 4},
        {"STR(amount,8,2)", "  -12.50", 0, 8},
        {"STR(amount)", "       -13", 0, 10},
        {"STR(2.5,3)+STR(RECNO(),4)", "  3   5", 0, 7},
        {"DTOS(born)+name", "19610704Smith     ", 0, 18},
        {"DTOC(born)", "07/04/61", 0, 8},
        {"SUBSTR(name,2,3)", "mit", 0, 3},
        {"SUBS(name,3)", "ith     ", 0, 8},
        {"LEFT(city,2)+RIGHT(name,3)", "Pa   ", 0, 5},
        {"IIF(ok, name, city)", "Smith     ", 0, 10},
        {"IIF(amount < 0 .AND. .NOT. ok, 'neg', 'other')", "other", 0, 5},
        {"DTOS(CTOD('12/31/99') + 1)", "20000101", 0, 8},
        {"amount * 2 + VAL('3.5')", nullptr, -21.5, 8},
        {"born - CTOD('07/01/1961')", nullptr, 3, 8},
        {"RECNO()", nullptr, 5, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        KeyExpr k = KeyExpr::compile(c.expr, fields);
        Value v = k.evaluate(sampleRecord(rec));
        EXPECT_EQ(k.width(), c.width);
        if (c.text) {
            EXPECT_EQ(k.type(), KeyType::Character);
            EXPECT_EQ(v.asString(), c.text);
        } else {
            EXPECT_EQ(k.type(), KeyType::Numeric);
            EXPECT_DOUBLE_EQ(v.toFloat(), c.number);
        }
    }
    EXPECT_EQ(KeyExpr::compile("test->CITY", fields).plainField(), 1);
    EXPECT_EQ(KeyExpr::compile("UPPER(CITY)", fields).plainField(), -1);
    EXPECT_EQ(KeyExpr::compile("born", fields).evaluate(sampleRecord(rec)), Value::date(Date::fromYmd(1961, 7, 4)));
}

TEST(KeyExprTest, ConditionsFollowDBaseComparisons) {
    const auto fields = sampleFields();
    const std::vector<Value> rec = {Value::text("Smith"), Value::text("Paris"), Value::decimal("-12.50"),
                                    Value::date(Date::fromYmd(1961, 7, 4)), Value::boolean(false), Value::null()};
    const std::pair<const char*, bool> cases[] = {
        {"name = 'Smi'", true},          // the right side decides the length
        {"name = 'Smith     x'", false},
        {"name == 'Smith     '", true},
        {"TRIM(UPPER(name))==\"SMITH\"", true},
        {"TRIM(name) == 'Smi'", false},
        {"'mit' $ name", true},
        {"name # 'Smith' .OR. ok", false},
        {"!ok .AND. amount < -12 .AND. born >= CTOD('1/1/1961')", true},
        {".NOT. DELETED()", false},
        {"name > 'Sm' .AND. name < 'Sn'", true},
    };
    for (const auto& [expr, want] : cases) {
        SCOPED_TRACE(expr);
        EXPECT_EQ(KeyExpr::compile(expr, fields).test(sampleRecord(rec, 0, true)), want);
    }
}

TEST(KeyExprTest, SortKeysOrderLikeTheKeys) {
    const auto fields = sampleFields();
    auto key = [&](const char* expr, Value v, int f) {
        std::vector<Value> rec(fields.size());
        rec[size_t(f)] = std::move(v);
        return KeyExpr::compile(expr, fields).sortKey(sampleRecord(rec));
    };
    EXPECT_LT(key("amount", Value::decimal("-100"), 2), key("amount", Value::decimal("-2.5"), 2));
    EXPECT_LT(key("amount", Value::decimal("-2.5"), 2), key("amount", Value::null(), 2));
    EXPECT_LT(key("amount", Value::null(), 2), key("amount", Value::decimal("0.01"), 2));
    EXPECT_LT(key("born", Value::null(), 3), key("born", Value::date(Date::fromYmd(1, 1, 1)), 3));
    EXPECT_LT(key("name", Value::text("AB"), 0), key("name", Value::text("AB!"), 0));  // blank-padded
    EXPECT_EQ(key("name", Value::text("AB"), 0), "AB        ");

    // character work happens in the table's code page
    auto cp437 = CodePage::get("CP437");
    ASSERT_TRUE(cp437);
    KeyExpr k = KeyExpr::compile("LEFT(name,2)", fields, cp437);
    std::vector<Value> rec(fields.size());
    rec[0] = Value::text("éa");
    EXPECT_EQ(k.sortKey(sampleRecord(rec)), "\x82" "a");
    EXPECT_EQ(k.evaluate(sampleRecord(rec)).asString(), "éa");
}

TEST(KeyExprTest, ErrorsNameWhatIsWrong) {
    const auto fields = sampleFields();
    const std::pair<const char*, const char*> cases[] = {
        {"NOSUCH", "unknown field NOSUCH"},
        {"FOO(name)", "unknown function FOO()"},
        {"name + amount", "'+' cannot join a character value and a numeric one"},
        {"UPPER(amount)", "UPPER needs a character value"},
        {"STR()", "STR takes 1 to 3 arguments"},
        {"SUBSTR(name, 1", "')' is missing"},
        {"name 'x'", "unexpected"},
        {"notes", "field NOTES is of type Memo"},
        {"'open", "not closed"},
        {"", "empty"},
        {"IIF(ok, name, amount)", "IIF gives a character value on one side"},
    };
    for (const auto& [expr, fragment] : cases) {
        SCOPED_TRACE(expr);
        try {
            KeyExpr::compile(expr, fields);
            ADD_FAILURE() << "compiled";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.code(), EngineError::BadExpression);
            EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(KeyExpr::compile(std::string(1000, '('), fields), EngineError);
    EXPECT_THROW(KeyExpr::compile("name", fields).test(sampleRecord({})), EngineError);
}

// ---------------------------------------------------------------- index files against Perl's reader

TEST_F(DbfIndexTest, EveryIndexFileListsItsTagsAndOrdersLikePerl) {
    struct Case {
        const char* dbf;
        const char* index;
    };
    const Case cases[] = {
        {"dbdemos/animals.dbf", "dbdemos/animals.mdx"},
        {"dbdemos/holdings.dbf", "dbdemos/holdings.mdx"},
        {"dbdemos/industry.dbf", "dbdemos/industry.mdx"},
        {"dbdemos/master.dbf", "dbdemos/master.mdx"},
        {"dbd-xbase/ndx-char.dbf", "dbd-xbase/ndx-char.ndx"},
        {"dbd-xbase/ndx-date.dbf", "dbd-xbase/ndx-date.ndx"},
        {"dbd-xbase/ndx-num.dbf", "dbd-xbase/ndx-num.ndx"},
        {"dbd-xbase/ntx-char.dbf", "dbd-xbase/ntx-char.ntx"},
        {"dbd-xbase/rooms.dbf", "dbd-xbase/rooms.cdx"},
        {"infused-dbf/foxprodb/calls.dbf", "infused-dbf/foxprodb/calls.CDX"},
        {"infused-dbf/foxprodb/contacts.dbf", "infused-dbf/foxprodb/contacts.CDX"},
        {"infused-dbf/foxprodb/setup.dbf", "infused-dbf/foxprodb/setup.CDX"},
        {"infused-dbf/foxprodb/types.dbf", "infused-dbf/foxprodb/types.CDX"},
        {"javadbf/foxpro-xsource/employees.dbf", "javadbf/foxpro-xsource/employees.cdx"},
        {"javadbf/foxpro-xsource/foxref_ref.dbf", "javadbf/foxpro-xsource/foxref_ref.cdx"},
        {"javadbf/foxpro-xsource/payments.dbf", "javadbf/foxpro-xsource/payments.cdx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        const std::string dbf = testdata(c.dbf), index = testdata(c.index);
        auto file = dbf::IndexFile::open(index);
        const bool single = file->kind() == dbf::IndexKind::Ndx || file->kind() == dbf::IndexKind::Ntx;
        EXPECT_TRUE(file->problems().empty());

        std::set<std::string> names;
        for (const auto& t : file->tags()) names.insert(t.name);
        if (!single) {
            EXPECT_EQ(names, perlTags(dbf, index));
        }
        ASSERT_FALSE(names.empty());

        auto store = openTableStore(dbf, TableType::Default, OpenOptions{false, true});
        const auto defs = store->indexes();
        ASSERT_EQ(defs.size(), file->tags().size());
        for (size_t i = 0; i < file->tags().size(); ++i) {
            const auto& tag = file->tags()[i];
            SCOPED_TRACE(tag.name);
            const std::string defName = single ? fs::path(index).filename().string() : tag.name;
            const IndexDef* def = findDef(defs, defName);
            ASSERT_TRUE(def);
            EXPECT_TRUE(def->usable) << def->unusableReason;
            // XBase finds a CDX key's type from the field the key names; a long
            // name kept in a database container needs telling
            const bool longName = def->fields.empty() ? false : !iequals(def->fields, tag.expression);
            const auto want = perlOrder(dbf, index, single ? "" : tag.name, longName ? "num" : "");
            ASSERT_FALSE(want.empty());

            // the file as it is, walked by our reader
            std::vector<uint32_t> walked;
            std::string problem;
            EXPECT_TRUE(file->scan(i, [&](const std::string&, uint32_t rec) {
                if (rec < store->recordCount() && !store->isDeleted(rec)) walked.push_back(rec);
                return true;
            }, problem)) << problem;
            EXPECT_EQ(walked, want);

            // the order the engine builds by evaluating the key itself
            Table t(session);
            openOrdered(t, dbf, defName);
            EXPECT_EQ(rowOrder(t), want);
        }
    }
}

TEST_F(DbfIndexTest, StaleIndexFileGivesWayToTheData) {
    // X1ERSAE.NDX holds "count" of a table since changed: its file order no
    // longer matches any table beside it, the engine's order follows the data.
    const std::string index = testdata("alltek/X1ERSAE.NDX"), dbf = testdata("alltek/ERASEME.DBF");
    auto file = dbf::IndexFile::open(index);
    ASSERT_EQ(file->tags().size(), 1u);
    EXPECT_EQ(file->tags()[0].expression, "count");
    std::vector<uint32_t> walked;
    std::vector<double> keys;
    std::string problem;
    ASSERT_TRUE(file->scan(0, [&](const std::string& key, uint32_t rec) {
        walked.push_back(rec);
        double d;
        std::memcpy(&d, key.data(), 8);
        keys.push_back(d);
        return true;
    }, problem)) << problem;
    EXPECT_EQ(walked, perlOrder(dbf, index, ""));
    EXPECT_EQ(walked, (std::vector<uint32_t>{0, 1, 3, 2}));
    EXPECT_EQ(keys, (std::vector<double>{1, 2, 3, 4}));

    // the same file beside a copy of the table: the order is by COUNT as it is now
    fs::copy_file(dbf, dir.file("ERASEME.DBF"));
    fs::copy_file(index, dir.file("ERASEME.NDX"));
    Table t(session);
    openOrdered(t, dir.file("ERASEME.DBF"), "ERASEME.NDX");
    EXPECT_EQ(rowOrder(t), (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST_F(DbfIndexTest, StoreDescribesTags) {
    auto master = openTableStore(testdata("dbdemos/master.dbf"), TableType::Default, OpenOptions{false, true});
    auto defs = master->indexes();
    ASSERT_EQ(defs.size(), 3u);
    const IndexDef* symbol = findDef(defs, "SYMBOL");
    const IndexDef* desc = findDef(defs, "GROWTHDESC");
    ASSERT_TRUE(symbol && desc);
    EXPECT_EQ(symbol->fields, "SYMBOL");
    EXPECT_TRUE(symbol->unique);
    EXPECT_FALSE(symbol->isExpression);
    EXPECT_EQ(desc->fields, "PROJ_GRTH");
    EXPECT_TRUE(desc->descending);

    auto rooms = openTableStore(testdata("dbd-xbase/rooms.dbf"), TableType::Default, OpenOptions{false, true});
    defs = rooms->indexes();
    const IndexDef* audio = findDef(defs, "AUDIO");
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->fields, "ROOMNAME");
    EXPECT_EQ(audio->forExpression, "TRIM(UPPER(facility))==\"AUDIO\"");

    // the database container's own index: expression keys with a FOR condition
    auto dbc = openTableStore(testdata("infused-dbf/foxprodb/FOXPRO-DB-TEST.DBC"), TableType::Default,
                              OpenOptions{false, true});
    defs = dbc->indexes();
    const IndexDef* objectName = findDef(defs, "OBJECTNAME");
    ASSERT_TRUE(objectName);
    EXPECT_TRUE(objectName->isExpression);
    EXPECT_TRUE(objectName->usable) << objectName->unusableReason;
    EXPECT_EQ(objectName->expression, "STR(parentid)+objecttype+LOWER(objectname)");
    EXPECT_EQ(objectName->forExpression, ".NOT.DELETED()");
}

TEST_F(DbfIndexTest, ExpressionTagOrdersLikeItsFile) {
    // STR(parentid)+objecttype+LOWER(objectname) FOR .NOT.DELETED(), beside a container
    // XBase cannot open: the file's own order is the reference
    const std::string dbc = testdata("infused-dbf/foxprodb/FOXPRO-DB-TEST.DBC");
    auto file = dbf::IndexFile::open(testdata("infused-dbf/foxprodb/FOXPRO-DB-TEST.DCX"));
    auto store = openTableStore(dbc, TableType::Default, OpenOptions{false, true});
    for (size_t i = 0; i < file->tags().size(); ++i) {
        SCOPED_TRACE(file->tags()[i].name);
        std::vector<uint32_t> walked;
        std::string problem;
        ASSERT_TRUE(file->scan(i, [&](const std::string&, uint32_t rec) {
            walked.push_back(rec);
            return true;
        }, problem)) << problem;
        ASSERT_GT(walked.size(), 10u);
        Table t(session);
        openOrdered(t, dbc, file->tags()[i].name);
        EXPECT_EQ(rowOrder(t), walked);
    }
}

TEST_F(DbfIndexTest, UnusableKeyIsListedAndRefusedWithItsReason) {
    fs::copy_file(testdata("dbd-xbase/ndx-char.dbf"), dir.file("CHARS.DBF"));
    fs::copy_file(testdata("dbd-xbase/ndx-char.ndx"), dir.file("CHARS.NDX"));
    {
        std::fstream f(dir.file("CHARS.NDX"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(24);
        f.write("SOUNDEX(v1)", 12);
    }
    auto store = openTableStore(dir.file("CHARS.DBF"), TableType::Default, OpenOptions{false, true});
    auto defs = store->indexes();
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_EQ(defs[0].name, "CHARS.NDX");
    EXPECT_FALSE(defs[0].usable);
    EXPECT_NE(defs[0].unusableReason.find("SOUNDEX"), std::string::npos) << defs[0].unusableReason;

    Table t(session);
    try {
        openOrdered(t, dir.file("CHARS.DBF"), "CHARS.NDX");
        ADD_FAILURE() << "opened";
    } catch (const EngineError& e) {
        EXPECT_NE(std::string(e.what()).find("unknown function SOUNDEX()"), std::string::npos) << e.what();
    }
    // the table itself still opens in its natural order
    Table plain(session);
    openOrdered(plain, dir.file("CHARS.DBF"), "");
    EXPECT_EQ(plain.recordCount(), int64_t(store->recordCount()));
}

TEST_F(DbfIndexTest, DamagedIndexFilesFailCleanly) {
    // A page that leads back to itself must end the walk, not loop.
    fs::copy_file(testdata("dbd-xbase/ndx-num.ndx"), dir.file("loop.ndx"));
    {
        std::fstream f(dir.file("loop.ndx"), std::ios::in | std::ios::out | std::ios::binary);
        uint8_t root[4];
        f.read(reinterpret_cast<char*>(root), 4);
        f.seekp(std::streamoff(dbf::le32(root)) * 512 + 4);  // first child of the root: the root
        f.write(reinterpret_cast<const char*>(root), 4);
    }
    auto loop = dbf::IndexFile::open(dir.file("loop.ndx"));
    std::string problem;
    EXPECT_FALSE(loop->scan(0, [](const std::string&, uint32_t) { return true; }, problem));
    EXPECT_NE(problem.find("reached twice"), std::string::npos) << problem;

    // Every file cut short or with bytes overwritten: each open and walk ends,
    // with tags and keys or with a message.
    const char* files[] = {"dbdemos/master.mdx",          "dbdemos/holdings.mdx",
                           "dbd-xbase/ndx-char.ndx",      "dbd-xbase/ndx-num.ndx",
                           "dbd-xbase/ntx-char.ntx",      "dbd-xbase/rooms.cdx",
                           "infused-dbf/foxprodb/FOXPRO-DB-TEST.DCX", "javadbf/foxpro-xsource/foxref_ref.cdx"};
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (const char* name : files) {
        SCOPED_TRACE(name);
        std::ifstream in(testdata(name), std::ios::binary);
        const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string path = dir.file(fs::path(name).filename().string());
        for (int trial = 0; trial < 150; ++trial) {
            std::string bytes = original;
            if (trial < 8) {
                bytes.resize(bytes.size() * size_t(trial) / 8);
            } else {
                // hit the header and the first pages more often: that is where the pointers are
                size_t span = next() % 3 == 0 ? bytes.size() : std::min<size_t>(bytes.size(), 2048);
                for (uint32_t k = 0, n = 1 + next() % 6; k < n; ++k) {
                    const uint8_t choices[] = {0x00, 0xFF, 0x01, 0x7F, 0x80, uint8_t(next())};
                    bytes[next() % span] = char(choices[next() % 6]);
                }
            }
            std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
            try {
                auto f = dbf::IndexFile::open(path);
                for (size_t t = 0; t < f->tags().size(); ++t) {
                    size_t keys = 0;
                    std::string why;
                    bool ok = f->scan(t, [&](const std::string&, uint32_t) { return ++keys < 1000000; }, why);
                    EXPECT_TRUE(ok || !why.empty());
                }
            } catch (const EngineError& e) {
                EXPECT_TRUE(e.code() == EngineError::Damaged) << e.what();
            }
        }
    }
}

TEST_F(DbfIndexTest, EditsKeepAnExpressionOrderTrue) {
    // AUDIO: key roomname FOR TRIM(UPPER(facility))=="AUDIO"
    fs::copy_file(testdata("dbd-xbase/rooms.dbf"), dir.file("rooms.dbf"));
    fs::copy_file(testdata("dbd-xbase/rooms.cdx"), dir.file("rooms.cdx"));
    auto names = [](Table& t) {
        std::vector<std::string> r;
        std::vector<Value> row;
        for (int64_t i = 0; t.hasRow(i); ++i) {
            t.readRow(i, row);
            r.push_back(row[0].isNull() ? "" : row[0].toText());
        }
        return r;
    };
    Table t(session);
    t.setDatabaseName(dir.path());
    t.setTableName("rooms.dbf");
    t.setIndexName("AUDIO");
    t.open();
    const size_t before = names(t).size();
    ASSERT_GT(before, 3u);

    t.first();
    t.edit();
    t.fieldByName("ROOMNAME").setAsString("Zz last");
    t.post();
    t.first();
    t.edit();
    t.fieldByName("FACILITY").setAsString("Main");  // leaves the tag's FOR condition
    t.post();

    Table fresh(session);
    fresh.setDatabaseName(dir.path());
    fresh.setTableName("rooms.dbf");
    fresh.setIndexName("AUDIO");
    fresh.open();
    const auto now = names(t);
    EXPECT_EQ(now, names(fresh));
    EXPECT_EQ(now.size(), before - 1);
    EXPECT_EQ(now.back(), "Zz last");
}

TEST_F(DbfIndexTest, UniqueTagShowsTheFirstRecordOfEachKey) {
    fs::copy_file(testdata("dbd-xbase/ndx-num.dbf"), dir.file("NUMS.DBF"));
    fs::copy_file(testdata("dbd-xbase/ndx-num.ndx"), dir.file("NUMS.NDX"));
    {
        std::fstream f(dir.file("NUMS.NDX"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(23);
        f.put('\1');
    }
    auto store = openTableStore(dir.file("NUMS.DBF"), TableType::Default, OpenOptions{false, true});
    std::map<double, uint32_t> first;  // FIELD1 -> lowest record holding it
    for (uint32_t r = 0; r < store->recordCount(); ++r)
        if (!store->isDeleted(r)) first.emplace(store->readValue(r, 0).toFloat(), r);
    std::vector<uint32_t> want;
    for (const auto& [value, rec] : first) want.push_back(rec);
    ASSERT_LT(want.size(), size_t(store->recordCount()));  // the table does hold duplicates

    Table t(session);
    openOrdered(t, dir.file("NUMS.DBF"), "NUMS.NDX");
    EXPECT_EQ(rowOrder(t), want);
}
