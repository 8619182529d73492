#include <gtest/gtest.h>

#include <fstream>

#include "engine/error.h"
#include "engine/ini.h"
#include "engine/session.h"
#include "testutil.h"

using namespace trv;
using trvtest::TempDir;

TEST(Ini, ProfileSemantics) {
    TempDir dir;
    std::string path = dir.file("TRV40.urn");
    {
        std::ofstream f(path);
        f << "; comment\n[UserOptions]\r\nHints = 1\r\nEmpty=\r\nLong=" << std::string(2000, 'x')
          << "\n[BDEPATH]\nbdepath=C:\\x\n";
    }
    IniFile ini(path);
    EXPECT_EQ(ini.read("USEROPTIONS", "hints"), "1");
    EXPECT_EQ(ini.readInt("useroptions", "HINTS", 0), 1);
    EXPECT_EQ(ini.read("UserOptions", "missing", "dflt"), "dflt");
    EXPECT_EQ(ini.read("UserOptions", "Long").size(), 1023u);
    EXPECT_EQ(ini.keys("useroptions"), (std::vector<std::string>{"Hints", "Empty", "Long"}));
    EXPECT_TRUE(ini.hasKey("UserOptions", "empty"));

    ini.write("USEROPTIONS", "HINTS", "0");  // replaces, keeps the stored spelling of the name
    ini.write("New", "k", "v");
    ini.eraseSection("bdepath");
    ini.save();

    IniFile again(path);
    EXPECT_EQ(again.read("UserOptions", "Hints"), "0");
    EXPECT_EQ(again.read("new", "K"), "v");
    EXPECT_FALSE(again.hasSection("BDEPATH"));
    EXPECT_EQ(again.sections(), (std::vector<std::string>{"UserOptions", "New"}));

    // What would read back as something else is refused, and nothing changes.
    const struct { const char *section, *key, *value; } refused[] = {
        {"New", "k", "v\n[Alias:EVIL]\nTYPE=STANDARD"}, {"a]b", "k", "v"}, {"New", "k=x", "v"},
        {"New", "", "v"}, {"Ne\nw", "k", "v"}, {"New", "[k", "v"}, {"New", " k", "v"},
    };
    for (const auto& r : refused) {
        EXPECT_THROW(again.write(r.section, r.key, r.value), EngineError) << r.section << " " << r.key;
    }
    EXPECT_EQ(again.sections(), (std::vector<std::string>{"UserOptions", "New"}));
    EXPECT_EQ(again.read("new", "K"), "v");
}

TEST(Session, AliasesAndDirectoriesAreDatabases) {
    TempDir dir;
    for (const char* f : {"b.DBF", "a.dbf", "c.db", "notes.txt", "readme.md", ".hidden.dbf", "Cust.DBF"})
        std::ofstream(dir.file(f)) << "";
    Session s(dir.file("engine.cfg"));
    s.addAlias("DEMO", "standard", {{"PATH", dir.path()}});
    s.addAlias("ACCOUNTS", "POSTGRESQL", {{"HOST", "127.0.0.1"}, {"DATABASE NAME", "acc"}});
    s.saveConfig();

    Session t(dir.file("engine.cfg"));
    EXPECT_EQ(t.databaseNames(), (std::vector<std::string>{"ACCOUNTS", "DEMO"}));
    auto d = t.describeDatabase("demo");
    EXPECT_EQ(d.driverType, "STANDARD");
    EXPECT_EQ(d.directory, dir.path());
    EXPECT_EQ(t.describeDatabase("ACCOUNTS").params.at("DATABASE NAME"), "acc");
    EXPECT_EQ(t.describeDatabase(dir.path()).driverType, "STANDARD");
    EXPECT_THROW(t.describeDatabase("NOSUCH"), EngineError);

    EXPECT_EQ(t.tableNames("DEMO", "*.*"),
              (std::vector<std::string>{"a.dbf", "b.DBF", "c.db", "Cust.DBF", "notes.txt"}));
    EXPECT_EQ(t.tableNames("DEMO", "*", false), (std::vector<std::string>{"a", "b", "c", "Cust", "notes"}));
    EXPECT_EQ(t.tableNames(dir.path(), "c*"), (std::vector<std::string>{"c.db", "Cust.DBF"}));
    EXPECT_EQ(t.tableNames("DEMO", "*", true, true).size(), 6u);
    EXPECT_EQ(t.tablePath("DEMO", "CUST.dbf"), dir.file("Cust.DBF"));
}

TEST(Session, CallbacksReportAndAbort) {
    TempDir dir;
    Session s(dir.file("none.cfg"));
    EXPECT_TRUE(s.progress()(10, ""));  // nobody listening: carry on
    std::vector<int> seen;
    s.registerCallback(CallbackKind::GenProgress, [&](CallbackKind, int pct, const std::string&) {
        seen.push_back(pct);
        return pct >= 50 ? CallbackResult::Abort : CallbackResult::Continue;
    });
    EXPECT_TRUE(s.progress()(-1, "Packing"));
    EXPECT_FALSE(s.progress()(50, ""));
    EXPECT_EQ(seen, (std::vector<int>{-1, 50}));
    s.registerCallback(CallbackKind::GenProgress, {});
    EXPECT_FALSE(s.hasCallback(CallbackKind::GenProgress));
}
