// trvtool as users' scripts see it: the real program, its output and exit codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/session.h"
#include "engine/store.h"
#include "engine/table.h"
#include "testutil.h"

using namespace trv;
using trvtest::field;
using trvtest::TempDir;

namespace {

struct Run {
    int status;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string quote(const std::string& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

Run trvtool(const TempDir& dir, const std::vector<std::string>& args) {
    std::string cmd = "TRV_CONFIG=" + quote(dir.file("engine.cfg")) + " " + quote(TRV_TRVTOOL);
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " >" + quote(dir.file("out.txt")) + " 2>" + quote(dir.file("err.txt"));
    int rc = std::system(cmd.c_str());
    return Run{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(dir.file("out.txt")), slurp(dir.file("err.txt"))};
}

IndexDef primaryKey(const char* fields) {
    IndexDef d;
    d.fields = fields;
    d.primary = true;
    return d;
}

// CSV records, not text lines: a memo may hold line breaks inside its quotes.
int lines(const std::string& s) {
    int n = 0;
    bool quoted = false;
    for (char c : s) {
        if (c == '"') quoted = !quoted;
        else if (c == '\n' && !quoted) ++n;
    }
    return n;
}

} // namespace

TEST(Trvtool, SampleDatabaseThroughItsAlias) {
    TempDir dir;
    std::string sample = dir.file("demo");
    ASSERT_EQ(trvtool(dir, {"sample", sample}).status, 0);
    // The sample writes its own engine configuration; point the tool at it.
    auto r = trvtool(dir, {"--config", sample + "/engine.cfg", "tables", "TRVDEMO"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "country.txt\ncustomer.db\ncustomer.dbf\nemployee.db\nemployee.dbf\nitems.db\nitems.dbf\n"
                     "orders.db\norders.dbf\nparts.db\nparts.dbf\nvendors.db\nvendors.dbf\n");
    // The Paradox and text copies hold the same records.
    for (const char* t : {"items.db", "items.dbf", "country.txt"}) {
        auto c = trvtool(dir, {"count", sample, t});
        EXPECT_EQ(c.out, std::string(t) == "country.txt" ? "18\n" : "8922\n") << t;
    }
    r = trvtool(dir, {"indexes", sample, "customer.db"});
    EXPECT_NE(r.out.find("ByCompany\tCOMPANY"), std::string::npos) << r.out;
    r = trvtool(dir, {"describe", sample, "parts.db"});
    EXPECT_NE(r.out.find("PICTURE Graphic"), std::string::npos) << r.out;
    r = trvtool(dir, {"cat", sample, "customer.db"});
    EXPECT_NE(r.out.find("\n1231,Coral Diving Centre,3711 Fischer Street,Zürich,CA,"), std::string::npos);

    r = trvtool(dir, {"count", sample, "orders.dbf"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3000\n");

    r = trvtool(dir, {"describe", sample, "parts.dbf"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("PARTNO Integer 4 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("COST Currency 8 4\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LASTCOUNT DateTime 8 0\n"), std::string::npos) << r.out;

    r = trvtool(dir, {"cat", sample, "customer.dbf", "--filter", "[CUSTNO] <= 1241"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out), 4);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "CUSTNO,COMPANY,ADDR1,CITY,STATE,ZIP,COUNTRY,PHONE,CONTACT,TAXRATE,LASTINVOIC,ACTIVE,NOTES");
    EXPECT_NE(r.out.find("\n1221,"), std::string::npos);
}

TEST(Trvtool, CatWritesExactCsv) {
    TempDir dir;
    createTableStore(dir.file("T.DBF"), TableType::DBase,
                     {field("NAME", FieldType::String, 'C', 20), field("QTY", FieldType::Float, 'N', 8, 2),
                      field("OK", FieldType::Boolean, 'L', 1), field("DAY", FieldType::Date, 'D', 8),
                      field("NOTE", FieldType::Memo, 'M', 10)},
                     {}, CreateOptions{0x8B, "CP1252"});
    {
        auto s = openTableStore(dir.file("T.DBF"), TableType::DBase, OpenOptions{});
        s->appendRecord({Value::text("Smith, \"Bob\""), Value::decimal("-1.50"), Value::boolean(true),
                         Value::date(Date::fromYmd(1999, 12, 31)), Value::text("line 1\nline 2")});
        s->appendRecord({Value::text("Ça va"), Value(), Value::boolean(false), Value(), Value()});
        s->appendRecord({Value::text("gone"), Value::decimal("1"), Value(), Value(), Value()});
        s->deleteRecord(2);
    }
    auto r = trvtool(dir, {"cat", dir.path(), "T.DBF"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "NAME,QTY,OK,DAY,NOTE\n"
              "\"Smith, \"\"Bob\"\"\",-1.50,T,1999-12-31,\"line 1\nline 2\"\n"
              "Ça va,,F,,\n");
    r = trvtool(dir, {"cat", dir.path(), "T.DBF", "--deleted"});
    EXPECT_EQ(lines(r.out), 4);
    r = trvtool(dir, {"pack", dir.path(), "T.DBF"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = trvtool(dir, {"count", dir.path(), "T.DBF", "--deleted"});
    EXPECT_EQ(r.out, "2\n");
    r = trvtool(dir, {"zap", dir.path(), "t.dbf"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(trvtool(dir, {"count", dir.path(), "T.DBF"}).out, "0\n");
}

TEST(Trvtool, ErrorsAreOneLineAndNonZero) {
    TempDir dir;
    struct { std::vector<std::string> args; const char* says; } cases[] = {
        {{"count", dir.path(), "nosuch.dbf"}, "does not exist"},
        {{"tables", "NOALIAS"}, "Unknown database"},
        {{"cat", dir.path()}, "usage"},
        {{"frobnicate"}, "unknown command"},
        {{"cat", dir.path(), "x.dbf", "--bogus"}, "unknown option"},
    };
    for (const auto& c : cases) {
        auto r = trvtool(dir, c.args);
        EXPECT_NE(r.status, 0) << c.args[0];
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    auto r = trvtool(dir, {"count", dir.path(), "nosuch.dbf"});
    EXPECT_EQ(lines(r.err), 1) << r.err;
}

// copy and append between the sample's directory, its SQLite copy and a
// directory of our own: mappings, counts, structure only, key violations
// into their side table, and the refusals.
TEST(Trvtool, CopyAndAppend) {
    TempDir dir;
    std::string sample = dir.file("demo"), out = dir.file("out");
    ASSERT_EQ(trvtool(dir, {"sample", sample}).status, 0);
    std::filesystem::create_directories(out);
    const std::string cfg = sample + "/engine.cfg";
    auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--config", cfg});
        return trvtool(dir, args);
    };

    auto r = tool({"copy", "TRVDEMO", "customer.dbf", out, "CUST.DB", "--map", "CUSTNO, Name = company", "--count", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3 records copied\n");
    r = tool({"cat", out, "CUST.DB"});
    EXPECT_EQ(r.out, "CUSTNO,Name\n1221,Reef Sports Club\n1231,Coral Diving Centre\n1241,Neptune's Diving Centre\n");

    // a query's rows into the SQLite database of the sample
    r = tool({"copy", "TRVSQL", "--sql", "SELECT CUSTNO, COMPANY FROM customer WHERE CUSTNO < 1240", "TRVSQL", "few"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2 records copied\n");
    EXPECT_EQ(tool({"cat", "TRVSQL", "few"}).out, "CUSTNO,COMPANY\n1221,Reef Sports Club\n1231,Coral Diving Centre\n");

    r = tool({"copy", "TRVSQL", "orders", out, "ORDERS", "--type", "dbase", "--structure-only"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tool({"count", out, "ORDERS.DBF"}).out, "0\n");
    EXPECT_NE(tool({"describe", out, "ORDERS.DBF"}).out.find("ORDERNO "), std::string::npos);

    // A keyed table takes each key once; the second run's records are key violations.
    createTableStore(out + "/KEYED.DB", TableType::Paradox,
                     {field("CUSTNO", FieldType::Integer, 'I', 0), field("COMPANY", FieldType::String, 'A', 40)},
                     {primaryKey("CUSTNO")}, CreateOptions{});
    r = tool({"append", "TRVDEMO", "customer.dbf", out, "KEYED.DB", "--count", "5"});
    EXPECT_EQ(r.out, "5 records appended\n");
    r = tool({"append", "TRVDEMO", "customer.dbf", out, "KEYED.DB", "--count", "6"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 records appended\n5 key violations in AKEYVIOL\n");
    EXPECT_EQ(tool({"count", out, "AKEYVIOL.DB"}).out, "5\n");
    EXPECT_EQ(tool({"cat", out, "AKEYVIOL.DB"}).out.rfind("CUSTNO,COMPANY,ADDR1,", 0), 0u);  // the source's fields

    r = tool({"append", "TRVDEMO", "customer.dbf", out, "KEYED.DB", "--abort-on-keyviol"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("key violation"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "0 records appended\n1 key violations\n");

    struct { std::vector<std::string> args; const char* says; } refused[] = {
        {{"copy", "TRVDEMO", "customer.dbf", out, "CUST.DB"}, "already exists"},
        {{"copy", "TRVDEMO", "customer.dbf", out, "C2.DB", "--map", "NOPE"}, "NOPE"},
        {{"append", "TRVDEMO", "customer.dbf", out, "NOSUCH.DB"}, "does not exist"},
        {{"append", "TRVDEMO", "customer.dbf", out, "CUST.DB", "--replace"}, "copy only"},
        {{"copy", "TRVDEMO", "customer.dbf", out, "C3", "--count", "x"}, "--count"},
    };
    for (const auto& c : refused) {
        r = tool(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    r = tool({"copy", "TRVDEMO", "customer.dbf", out, "CUST.DB", "--replace"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tool({"count", out, "CUST.DB"}).out, "120\n");
}

// Export and import from the shell: the exported customer table comes back
// with the same text, as a Paradox table named after the file.
TEST(Trvtool, ExportAndImport) {
    TempDir dir;
    std::string sample = dir.file("demo"), out = dir.file("out");
    ASSERT_EQ(trvtool(dir, {"sample", sample}).status, 0);
    std::filesystem::create_directories(out);
    const std::string cfg = sample + "/engine.cfg";
    auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--config", cfg});
        return trvtool(dir, args);
    };
    auto r = tool({"export", "TRVDEMO", "customer.dbf", out + "/cust.list.txt", "--delimiter", ";"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string original = tool({"cat", "TRVDEMO", "customer.dbf"}).out;
    const int records = lines(original) - 1;
    EXPECT_EQ(r.out, std::to_string(records) + " records exported\n");
    EXPECT_EQ(slurp(out + "/cust.list.txt").substr(0, 6), "\"1221\"");

    r = tool({"import", out, out + "/cust.list.txt", "--type", "paradox", "--delimiter", ";"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(records) + " records imported into cust.DB\n");
    // Every value as its text, under the field names FLD1, FLD2, ...; the
    // logical ACTIVE is written empty.
    EXPECT_EQ(tool({"cat", out, "cust.DB"}).out.substr(0, 10), "FLD1,FLD2,");
    Session s(cfg);
    s.open();
    Table from(s), back(s);
    from.setDatabaseName("TRVDEMO");
    from.setTableName("customer.dbf");
    back.setDatabaseName(out);
    back.setTableName("cust.DB");
    from.open();
    back.open();
    ASSERT_EQ(back.recordCount(), records);
    std::vector<Value> a, b;
    for (int64_t i = 0; i < records; ++i) {
        from.readRow(i, a);
        back.readRow(i, b);
        ASSERT_EQ(a.size(), b.size());
        for (size_t f = 0; f < a.size(); ++f)
            EXPECT_EQ(f == 11 ? "" : a[f].toText(), b[f].toText()) << "record " << i << " field " << f;
    }

    r = tool({"import", out, out + "/cust.list.txt", "--type", "paradox"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
    EXPECT_EQ(tool({"export", "TRVDEMO", "customer.dbf", out + "/x.txt", "--wrap", "ab"}).status, 1);
}

TEST(Trvtool, Transpose) {
    TempDir dir;
    createTableStore(dir.file("T.DBF"), TableType::DBase,
                     {trvtest::field("S", FieldType::String, 'C', 8), trvtest::field("D", FieldType::Date, 'D', 8)}, {},
                     CreateOptions{0x03, ""});
    openTableStore(dir.file("T.DBF"), TableType::DBase, OpenOptions{})->appendRecord({Value::text("970314"), Value()});
    auto r = trvtool(dir, {"transpose", dir.path(), "T.DBF", "S", "D", "--date", "1,3,5", "--two-digit-year", "--century", "2000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 records changed\n");
    EXPECT_EQ(trvtool(dir, {"cat", dir.path(), "T.DBF"}).out, "S,D\n970314,2097-03-14\n");
    r = trvtool(dir, {"transpose", dir.path(), "T.DBF", "S", "D"});  // positions 1,5,7 of a six-character text
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not a valid"), std::string::npos) << r.err;
    EXPECT_EQ(trvtool(dir, {"transpose", dir.path(), "T.DBF", "S", "D", "--date", "1,3"}).status, 1);
}
