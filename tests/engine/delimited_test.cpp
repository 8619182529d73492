// Delimited text files: the reader's quoting and line ends, the proposal of
// the first pass, loading into new tables (removed again when loading fails),
// the writer's exact bytes, and values that survive a trip out and back in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/delimited.h"
#include "engine/error.h"
#include "engine/session.h"
#include "engine/table.h"
#include "testutil.h"

using namespace trv;
using trvtest::field;
using trvtest::TempDir;

namespace {

void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Records joined as a|b;c|d; for compact expectations.
std::string records(const std::string& path, const std::string& delimiter = ",") {
    delimited::Reader r(path, delimited::ReadOptions{delimiter});
    std::string out;
    std::vector<std::string> values;
    while (r.next(values)) {
        for (size_t i = 0; i < values.size(); ++i) out += (i ? "|" : "") + values[i];
        out += ";";
    }
    return out;
}

std::string tableText(Session& s, const std::string& dir, const std::string& name) {
    Table t(s);
    t.setDatabaseName(dir);
    t.setTableName(name);
    t.open();
    std::string out;
    std::vector<Value> row;
    for (int64_t i = 0; t.hasRow(i); ++i) {
        t.readRow(i, row);
        for (size_t f = 0; f < row.size(); ++f) out += (f ? "|" : "") + row[f].toText();
        out += ";";
    }
    return out;
}

} // namespace

TEST(Delimited, ReaderHonoursQuotesAndEveryLineEnd) {
    TempDir dir;
    struct { const char* name; std::string bytes, delimiter, want; } cases[] = {
        {"quoted delimiter, line break, doubled quote", "\"a,b\",\"two\nlines\",\"say \"\"hi\"\"\"\n", ",",
         "a,b|two\nlines|say \"hi\";"},
        {"brackets are data", "(x),<y>\n", ",", "(x)|<y>;"},
        {"LF, CRLF and CR", "a\nb\r\nc\rd", ",", "a;b;c;d;"},
        {"last line without line end kept", "1,2\n3,4", ",", "1|2;3|4;"},
        {"empty line is one empty value", "a\n\nb\n", ",", "a;;b;"},
        {"empty values", ",,\n", ",", "||;"},
        {"empty file", "", ",", ""},
        {"byte-order mark is not data", "\xEF\xBB\xBFx,y\n", ",", "x|y;"},
        {"not UTF-8: Windows-1252", "caf\xE9,\x80\n", ",", "caf\xC3\xA9|\xE2\x82\xAC;"},
        {"UTF-8 kept", "\xC3\xA9t\xC3\xA9\n", ",", "\xC3\xA9t\xC3\xA9;"},
        {"other delimiter", "a;b,c\n", ";", "a|b,c;"},
        {"longer delimiter separates nothing", "a;;b\n", ";;", "a;;b;"},
        {"quote inside an unquoted value", "5\" pipe,x\n", ",", "5\" pipe|x;"},
        {"unterminated quote runs to the end", "\"open,\nrest", ",", "open,\nrest;"},
    };
    for (const auto& c : cases) {
        write(dir.file("in.txt"), c.bytes);
        EXPECT_EQ(records(dir.file("in.txt"), c.delimiter), c.want) << c.name;
    }
    EXPECT_THROW(delimited::Reader(dir.file("missing.txt"), {}), EngineError);
}

TEST(Delimited, AnalysisProposesFieldsAndLoadingFillsThem) {
    TempDir dir;
    Session s(dir.file("engine.cfg"));
    // Quoted line breaks do not start records; sizes are in characters.
    write(dir.file("orders.csv"), "1,\"Smith, J\",\xC3\xA9t\xC3\xA9\r\n2,\"two\nlines\"\r\n3\r\n");
    auto a = delimited::analyse(dir.file("orders.csv"), {});
    EXPECT_EQ(a.records, 3);
    EXPECT_EQ(a.sizes, (std::vector<int>{1, 9, 3}));
    EXPECT_FALSE(a.windows1252);

    for (TableType type : {TableType::DBase, TableType::Paradox}) {
        std::string name = type == TableType::Paradox ? "ORDERS.DB" : "ORDERS.DBF";
        auto fields = delimited::proposedFields(a, type, {"", "NAME"});
        EXPECT_EQ(fields[0].name, "FLD1");
        EXPECT_EQ(fields[1].name, "NAME");  // renamed in the grid
        EXPECT_EQ(delimited::importFile(dir.file("orders.csv"), {}, dir.file(name), type, fields), 3);
        EXPECT_EQ(tableText(s, dir.path(), name), "1|Smith, J|\xC3\xA9t\xC3\xA9;2|two\nlines|;3||;") << name;
    }

    // A value longer than any text field of the format becomes a memo, uncut.
    write(dir.file("long.csv"), "k," + std::string(300, 'x') + "\n");
    auto longFields = delimited::proposedFields(delimited::analyse(dir.file("long.csv"), {}), TableType::DBase);
    EXPECT_EQ(longFields[1].type, FieldType::Memo);
    delimited::importFile(dir.file("long.csv"), {}, dir.file("LONG.DBF"), TableType::DBase, longFields);
    EXPECT_EQ(tableText(s, dir.path(), "LONG.DBF"), "k|" + std::string(300, 'x') + ";");
}

// A load that cannot finish leaves no table behind, and says which line.
TEST(Delimited, FailedLoadRemovesTheNewTable) {
    TempDir dir;
    write(dir.file("in.csv"), "1,ab\n2,abcdef\n1,x\n");
    auto fields = delimited::proposedFields(delimited::analyse(dir.file("in.csv"), {}), TableType::Paradox);
    struct { const char* name; std::vector<FieldDef> fields; TableType type; const char* says; } cases[] = {
        {"value too long for a shortened field", {field("A", FieldType::String, 0, 1), field("B", FieldType::String, 0, 3)},
         TableType::DBase, "Line 2"},
        {"duplicate key of the first field", fields, TableType::Paradox, "records 1 and 3 have the same key"},
        {"more values than fields", {field("A", FieldType::String, 0, 5)}, TableType::DBase, "Line 1 has 2 values"},
    };
    for (const auto& c : cases) {
        std::string path = dir.file(c.type == TableType::Paradox ? "T.DB" : "T.DBF");
        try {
            delimited::importFile(dir.file("in.csv"), {}, path, c.type, c.fields);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const EngineError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
        }
        EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    }
    // An existing table is never overwritten.
    write(dir.file("T.DBF"), "mine");
    EXPECT_THROW(delimited::importFile(dir.file("in.csv"), {}, dir.file("T.DBF"), TableType::DBase, fields), EngineError);
    EXPECT_EQ(read(dir.file("T.DBF")), "mine");
}

TEST(Delimited, ExportWritesWrappedFieldsInTheGivenOrder) {
    TempDir dir;
    Session s(dir.file("engine.cfg"));
    createTableStore(dir.file("P.DBF"), TableType::DBase,
                     {field("NAME", FieldType::String, 'C', 10), field("QTY", FieldType::Float, 'N', 5),
                      field("OK", FieldType::Boolean, 'L', 1), field("NOTE", FieldType::Memo, 'M', 10)},
                     {}, CreateOptions{0x8B, "CP1252"});
    {
        auto st = openTableStore(dir.file("P.DBF"), TableType::DBase, OpenOptions{});
        st->appendRecord({Value::text("Smith"), Value::integer(5), Value::boolean(true), Value()});
        st->appendRecord({Value::text("Jones"), Value::integer(12), Value(), Value::text("a \"b\"\nc")});
    }
    Table t(s);
    t.setDatabaseName(dir.path());
    t.setTableName("P.DBF");
    t.open();
    // The grid's order: QTY moved first, OK shown, NAME hidden.
    std::vector<const Field*> shown{&t.fieldByName("QTY"), &t.fieldByName("OK"), &t.fieldByName("NOTE")};
    EXPECT_EQ(delimited::exportDataSet(t, shown, dir.file("out.txt"), {}), 2);
    EXPECT_EQ(read(dir.file("out.txt")), "\"5\",\"\",\"\"\r\n\"12\",\"\",\"a \"\"b\"\"\nc\"\r\n");

    delimited::exportDataSet(t, {&t.fieldByName("NAME"), &t.fieldByName("QTY")}, dir.file("out.txt"), {';', '\''});
    EXPECT_EQ(read(dir.file("out.txt")), "'Smith';'5'\r\n'Jones';'12'\r\n");

    // An abort keeps the records written before it.
    int calls = 0;
    t.setFilterText("[NAME] = 'nobody'");
    t.setFiltered(true);
    EXPECT_EQ(delimited::exportDataSet(t, shown, dir.file("empty.txt"), {}, [&](int, const std::string&) {
                  ++calls;
                  return true;
              }),
              0);
    EXPECT_EQ(read(dir.file("empty.txt")), "");
    EXPECT_THROW(delimited::exportDataSet(t, shown, dir.file("no/such/dir.txt"), {}), EngineError);
}

// Commas, quotes, line breaks, brackets and non-ASCII text come back as they went out.
TEST(Delimited, ValuesSurviveExportAndImport) {
    TempDir dir;
    Session s(dir.file("engine.cfg"));
    const std::vector<std::string> values = {"plain", "a,b", "say \"hi\"", "two\r\nlines", "(paren) <angle>",
                                             "\xC3\xA9l\xC3\xA8ve \xE2\x82\xAC", "\"", ",", ""};
    createTableStore(dir.file("SRC.DBF"), TableType::DBase,
                     {field("K", FieldType::String, 'C', 3), field("V", FieldType::String, 'C', 40)}, {},
                     CreateOptions{0x03, "CP1252"});
    {
        auto st = openTableStore(dir.file("SRC.DBF"), TableType::DBase, OpenOptions{});
        for (size_t i = 0; i < values.size(); ++i)
            st->appendRecord({Value::text(std::to_string(i)), values[i].empty() ? Value() : Value::text(values[i])});
    }
    Table src(s);
    src.setDatabaseName(dir.path());
    src.setTableName("SRC.DBF");
    src.open();
    delimited::exportDataSet(src, {&src.field(0), &src.field(1)}, dir.file("rt.txt"), {});
    auto a = delimited::analyse(dir.file("rt.txt"), {});
    EXPECT_EQ(a.records, int64_t(values.size()));
    for (TableType type : {TableType::DBase, TableType::Paradox}) {
        std::string name = type == TableType::Paradox ? "RT.DB" : "RT.DBF";
        delimited::importFile(dir.file("rt.txt"), {}, dir.file(name), type, delimited::proposedFields(a, type));
        EXPECT_EQ(tableText(s, dir.path(), name), tableText(s, dir.path(), "SRC.DBF")) << name;
    }
}
