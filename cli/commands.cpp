/*
 * Runs the trvtool command line. runTrvtool takes any leading --config values, picks the command
 * word, and has parse split the rest into positional arguments and options. It then opens a
 * Session and dispatches to one cmd function, which checks its positional count with need, sets up
 * a Table, Query or BatchMove and prints results to out. writeCsv and csvField shape the CSV of
 * cat and sql. Exceptions come back to runTrvtool, which prints them to err and returns 1; usage
 * errors return 2.
 */
#include "commands.h"

#include <iostream>
#include <map>

#include "engine/batchmove.h"
#include "engine/delimited.h"
#include "engine/error.h"
#include "engine/session.h"
#include "engine/sql/query.h"
#include "engine/table.h"
#include "engine/transpose.h"

namespace trv {

// Text with no comma, quote, CR or LF is returned unchanged; otherwise it is wrapped in quotes
// with each quote doubled, e.g. a"b becomes "a""b".
std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string r = "\"";
    for (char c : s) {
        if (c == '"') r += '"';
        r += c;
    }
    r += '"';
    return r;
}

namespace {

// Printed to out for --help or -h, and to err when no command or an unknown command is given.
const char* const Usage =
    "usage: trvtool [--config FILE] COMMAND ...\n"
    "  tables DB                     list the tables of a database\n"
    "  describe DB TABLE             one line per field: name, type, size, decimals\n"
    "  cat DB TABLE [--index NAME] [--filter EXPR] [--deleted]\n"
    "                                the records as CSV\n"
    "  count DB TABLE [--filter EXPR] [--deleted]\n"
    "  sql DB STATEMENT              run SQL: rows as CSV, or the count of rows changed\n"
    "  pack DB TABLE                 remove deleted records\n"
    "  zap DB TABLE                  remove every record\n"
    "  indexes DB TABLE              one line per index: name, key, flags\n"
    "  addindex DB TABLE NAME KEY [--descending] [--unique] [--case-insensitive] [--expression]\n"
    "                                KEY: a field, fields joined by ';', or a key expression\n"
    "  dropindex DB TABLE NAME       delete an index\n"
    "  reindex DB TABLE              rebuild every index from the records\n"
    "  copy SRCDB SRCTABLE DSTDB DSTTABLE [--map D=S,...] [--count N] [--structure-only] [--replace]\n"
    "                                copy a table (or with --sql \"SELECT ...\" in place of SRCTABLE,\n"
    "                                a query's rows) into a new table; --type dbase|foxpro|paradox|ascii\n"
    "                                for a new file named without extension\n"
    "  append SRCDB SRCTABLE DSTDB DSTTABLE [--map D=S,...] [--count N]\n"
    "                                append records; fields by name unless mapped\n"
    "                                both: [--abort-on-keyviol] [--abort-on-problem] [--keyviol NAME]\n"
    "                                [--problem NAME] (side tables; CKEYVIOL, CPROBLEM for a copy and\n"
    "                                AKEYVIOL, APROBLEM for an append unless named)\n"
    "  import DB FILE [--table NAME] [--type dbase|paradox] [--delimiter C]\n"
    "                                load a delimited text file into a new table (named after\n"
    "                                the file unless given), one text field per column\n"
    "  export DB TABLE FILE [--delimiter C] [--wrap C]\n"
    "                                write the records as delimited text, all fields in order\n"
    "  transpose DB TABLE SOURCE DEST [--date Y,M,D] [--two-digit-year --century 1900|2000]\n"
    "                                copy field SOURCE into field DEST in every record, converted\n"
    "                                to DEST's type; a text into a date read at positions Y,M,D\n"
    "  sample DIR                    write the sample database and its engine configuration\n"
    "DB is an alias of the engine configuration or a directory.\n";

struct Args {
    std::vector<std::string> positional;
    // Options given more than once keep the last value.
    std::map<std::string, std::string> options;  // --name value, or "" for flags
};

// Every word starting with "--" must be in takesValue or parsing throws; a value-taking option
// consumes the next word even if that word itself starts with "--".
Args parse(const std::vector<std::string>& in, size_t from) {
    static const std::map<std::string, bool> takesValue = {
        {"--index", true}, {"--filter", true}, {"--deleted", false}, {"--config", true},
        {"--descending", false}, {"--unique", false}, {"--case-insensitive", false}, {"--expression", false},
        {"--map", true}, {"--count", true}, {"--structure-only", false}, {"--replace", false}, {"--sql", true},
        {"--type", true}, {"--abort-on-keyviol", false}, {"--abort-on-problem", false}, {"--keyviol", true},
        {"--problem", true}, {"--table", true}, {"--delimiter", true}, {"--wrap", true},
        {"--date", true}, {"--two-digit-year", false}, {"--century", true}};
    Args a;
    for (size_t i = from; i < in.size(); ++i) {
        const std::string& s = in[i];
        // The size check leaves a bare "--", like a single-dash word, as a positional argument.
        if (s.size() > 2 && s.compare(0, 2, "--") == 0) {
            auto it = takesValue.find(s);
            if (it == takesValue.end()) throw EngineError("unknown option " + s);
            if (it->second) {
                if (i + 1 >= in.size()) throw EngineError("option " + s + " needs a value");
                a.options[s] = in[++i];
            } else {
                a.options[s] = "";
            }
        } else {
            a.positional.push_back(s);
        }
    }
    return a;
}

void need(const Args& a, size_t n, const char* what) {
    // The count must match exactly, so surplus positional arguments are a usage error too.
    if (a.positional.size() != n) throw EngineError(std::string("usage: trvtool ") + what);
}

void printWarnings(Table& t, std::ostream& err) {
    for (const auto& w : t.warnings()) err << "warning: " << w << "\n";
}

// All options are set before open; the filter text is set before filtering is switched on.
void openTable(Table& t, const Args& a, bool exclusive) {
    t.setDatabaseName(a.positional[0]);
    t.setTableName(a.positional[1]);
    t.setExclusive(exclusive);
    if (a.options.count("--index")) t.setIndexName(a.options.at("--index"));
    if (a.options.count("--deleted")) t.setShowDeleted(true);
    if (a.options.count("--filter")) {
        t.setFilterText(a.options.at("--filter"));
        t.setFiltered(true);
    }
    t.open();
}

// The rows of a dataset as CSV, a header line of field names first.
void writeCsv(DataSet& t, std::ostream& out) {
    const auto& fields = t.fields();
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) line += ',';
        line += csvField(fields[i]->name());
    }
    out << line << '\n';
    std::vector<Value> row;
    int64_t n = 0;
    // Rows are read by index until hasRow fails, and values are taken by each field's fieldNo
    // rather than by its position in the list.
    for (int64_t r = 0; t.hasRow(r); ++r) {
        t.readRow(r, row);
        line.clear();
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i) line += ',';
            line += csvField(row[fields[i]->fieldNo()].toText());
        }
        line += '\n';
        out.write(line.data(), std::streamsize(line.size()));
        ++n;
    }
}

int cmdCat(Session& s, const Args& a, std::ostream& out, std::ostream& err) {
    need(a, 2, "cat DB TABLE [--index NAME] [--filter EXPR] [--deleted]");
    Table t(s);
    // Read-only, since cat only reads.
    t.setReadOnly(true);
    openTable(t, a, false);
    printWarnings(t, err);
    writeCsv(t, out);
    return 0;
}

// A statement with a result prints its rows as cat does; any other prints how
// many rows it changed.
int cmdSql(Session& s, const Args& a, std::ostream& out) {
    need(a, 2, "sql DB \"STATEMENT\"");
    Query q(s);
    q.setDatabaseName(a.positional[0]);
    q.setSqlText(a.positional[1]);
    // returnsRows picks the path: a result is opened and written as CSV, anything else is executed
    // and the number execSQL returns is printed.
    if (q.returnsRows()) {
        q.open();
        writeCsv(q, out);
    } else {
        out << q.execSQL() << '\n';
    }
    return 0;
}

int cmdCount(Session& s, const Args& a, std::ostream& out, std::ostream& err) {
    need(a, 2, "count DB TABLE [--filter EXPR] [--deleted]");
    Table t(s);
    t.setReadOnly(true);
    openTable(t, a, false);
    printWarnings(t, err);
    // Printed after openTable has applied --filter and --deleted.
    out << t.recordCount() << '\n';
    return 0;
}

int cmdDescribe(Session& s, const Args& a, std::ostream& out, std::ostream& err) {
    need(a, 2, "describe DB TABLE");
    Table t(s);
    t.setDatabaseName(a.positional[0]);
    t.setTableName(a.positional[1]);
    t.setReadOnly(true);
    t.open();
    printWarnings(t, err);
    for (const auto& d : t.fieldDefs())
        out << d.name << ' ' << engineTypeName(d.type) << ' ' << d.size << ' ' << d.decimals << '\n';
    return 0;
}

int cmdTables(Session& s, const Args& a, std::ostream& out) {
    need(a, 1, "tables DB");
    for (const auto& name : s.tableNames(a.positional[0], "*", true, false)) out << name << '\n';
    return 0;
}

// pack or emptyTable runs before the table is opened; the open afterwards is only for reporting
// the remaining record count.
int cmdPackZap(Session& s, const Args& a, std::ostream& out, bool zap) {
    need(a, 2, zap ? "zap DB TABLE" : "pack DB TABLE");
    Table t(s);
    t.setDatabaseName(a.positional[0]);
    t.setTableName(a.positional[1]);
    if (zap) t.emptyTable();
    else t.pack();
    t.open();
    out << t.recordCount() << " records\n";
    return 0;
}

// Only names the table; the index commands then call methods on a Table that is not opened here.
void nameTable(Table& t, const Args& a) {
    t.setDatabaseName(a.positional[0]);
    t.setTableName(a.positional[1]);
}

int cmdIndexes(Session& s, const Args& a, std::ostream& out) {
    need(a, 2, "indexes DB TABLE");
    Table t(s);
    nameTable(t, a);
    t.updateDefs();
    for (const auto& d : t.indexDefs()) {
        std::string flags;
        // Joins the set flags with commas in the order of the calls below, e.g. unique and primary
        // give "unique,primary"; with none set, the column shows "-".
        auto flag = [&](bool on, const char* word) {
            if (on) flags += std::string(flags.empty() ? "" : ",") + word;
        };
        flag(d.isExpression, "expression");
        flag(d.descending, "descending");
        flag(d.unique, "unique");
        flag(d.primary, "primary");
        flag(d.caseInsensitive, "case-insensitive");
        flag(!d.forExpression.empty(), "for");
        flag(!d.usable, "unusable");
        out << d.name << '\t' << (d.isExpression ? d.expression : d.fields) << '\t' << (flags.empty() ? "-" : flags);
        if (!d.forExpression.empty()) out << "\tFOR " << d.forExpression;
        out << '\n';
    }
    return 0;
}

int cmdAddIndex(Session& s, const Args& a, std::ostream& out) {
    need(a, 4, "addindex DB TABLE NAME KEY [--descending] [--unique] [--case-insensitive] [--expression]");
    IndexDef d;
    d.name = a.positional[2];
    // --expression decides which member receives KEY: the expression, or the field list.
    d.isExpression = a.options.count("--expression") > 0;
    (d.isExpression ? d.expression : d.fields) = a.positional[3];
    d.descending = a.options.count("--descending") > 0;
    d.unique = a.options.count("--unique") > 0;
    d.caseInsensitive = a.options.count("--case-insensitive") > 0;
    Table t(s);
    nameTable(t, a);
    t.setExclusive(true);
    t.addIndex(d);
    out << "index " << d.name << " added\n";
    return 0;
}

int cmdDropIndex(Session& s, const Args& a, std::ostream& out) {
    need(a, 3, "dropindex DB TABLE NAME");
    Table t(s);
    nameTable(t, a);
    t.setExclusive(true);
    t.deleteIndex(a.positional[2]);
    out << "index " << a.positional[2] << " deleted\n";
    return 0;
}

int cmdReindex(Session& s, const Args& a, std::ostream& out) {
    need(a, 2, "reindex DB TABLE");
    Table t(s);
    nameTable(t, a);
    t.setExclusive(true);
    t.regenerateIndexes();
    out << t.indexNames().size() << " indexes rebuilt\n";
    return 0;
}

// copy and append: the source is a table, or the rows of --sql.
int cmdMove(Session& s, const Args& a, std::ostream& out, bool copy) {
    const bool bySql = a.options.count("--sql") > 0;
    const char* usage = copy ? "copy SRCDB SRCTABLE DSTDB DSTTABLE [--map D=S,...] [--count N] [--structure-only] [--replace]"
                             : "append SRCDB SRCTABLE DSTDB DSTTABLE [--map D=S,...] [--count N]";
    // With --sql the SQL replaces SRCTABLE, so three positionals remain, e.g. copy DB1 --sql
    // "SELECT ..." DB2 OUT; d is then 1 and the destination is positionals 1 and 2, else 2 and 3.
    need(a, bySql ? 3 : 4, usage);
    // Options that only make sense when creating a table are rejected for an append.
    if (!copy && (a.options.count("--structure-only") || a.options.count("--replace") || a.options.count("--type")))
        throw EngineError("--structure-only, --replace and --type are for copy only");
    const size_t d = bySql ? 1 : 2;

    std::unique_ptr<DataSet> source;
    if (bySql) {
        auto q = std::make_unique<Query>(s);
        q->setDatabaseName(a.positional[0]);
        q->setSqlText(a.options.at("--sql"));
        source = std::move(q);
    } else {
        auto t = std::make_unique<Table>(s);
        t->setDatabaseName(a.positional[0]);
        t->setTableName(a.positional[1]);
        t->setReadOnly(true);
        source = std::move(t);
    }
    // The source is opened before the destination is set up.
    source->open();

    Table dest(s);
    dest.setDatabaseName(a.positional[d]);
    dest.setTableName(a.positional[d + 1]);
    if (a.options.count("--type")) {
        static const std::map<std::string, TableType> types = {
            {"dbase", TableType::DBase}, {"foxpro", TableType::FoxPro}, {"paradox", TableType::Paradox}, {"ascii", TableType::ASCII}};
        // The type name is case-folded first, so PARADOX and Paradox are accepted as well.
        auto it = types.find(foldCase(a.options.at("--type")));
        if (it == types.end()) throw EngineError("--type is dbase, foxpro, paradox or ascii");
        dest.setTableType(it->second);
    }

    BatchMove m(s);
    m.setSource(source.get());
    m.setDestination(&dest);
    m.setMode(copy ? BatchMode::Copy : BatchMode::Append);
    if (a.options.count("--map")) {
        const std::string& list = a.options.at("--map");
        // Splits on commas; p may reach list.size() so the last piece is taken, and empty or
        // all-blank pieces are dropped, e.g. "A=B,,C=D," gives "A=B" and "C=D".
        for (size_t p = 0; p <= list.size();) {
            size_t q = list.find(',', p);
            if (q == std::string::npos) q = list.size();
            std::string entry = list.substr(p, q - p);
            if (entry.find_first_not_of(' ') == std::string::npos) entry.clear();
            if (!entry.empty()) m.mappings().push_back(entry);
            p = q + 1;
        }
    }
    if (a.options.count("--count")) {
        int64_t n = 0;
        // Negative or non-numeric values are refused; 0 stands for all records.
        if (!parseInt(a.options.at("--count"), n) || n < 0) throw EngineError("--count needs a number of records (0 = all)");
        m.setRecordCount(n);
    }
    m.setStructureOnly(a.options.count("--structure-only") > 0);
    m.setReplaceExisting(a.options.count("--replace") > 0);
    m.setAbortOnKeyViol(a.options.count("--abort-on-keyviol") > 0);
    m.setAbortOnProblem(a.options.count("--abort-on-problem") > 0);
    auto option = [&](const char* name, const char* fallback) {
        return a.options.count(name) ? a.options.at(name) : std::string(fallback);
    };
    // Side table names default by mode unless --keyviol or --problem names them.
    m.setKeyViolTableName(option("--keyviol", copy ? "CKEYVIOL" : "AKEYVIOL"));
    m.setProblemTableName(option("--problem", copy ? "CPROBLEM" : "APROBLEM"));

    // The violation and problem lines appear only when their counts are nonzero, and name the side
    // table only when not aborting on that kind.
    auto counts = [&] {
        out << m.movedCount() << " records " << (copy ? "copied" : "appended") << '\n';
        if (m.keyViolCount())
            out << m.keyViolCount() << " key violations" << (m.abortOnKeyViol() ? "" : " in " + m.keyViolTableName()) << '\n';
        if (m.problemCount())
            out << m.problemCount() << " problems" << (m.abortOnProblem() ? "" : " in " + m.problemTableName()) << '\n';
    };
    // On failure a copy prints no counts; either way the exception goes on to runTrvtool.
    try {
        m.execute();
    } catch (...) {
        if (!copy) counts();  // what an append wrote before it stopped stays
        throw;
    }
    counts();
    return 0;
}

// A delimiter or wrap given as one character; "tab" and "\t" for a tab.
char oneCharacter(const Args& a, const char* option, char fallback) {
    if (!a.options.count(option)) return fallback;
    std::string v = a.options.at(option);
    // Both the word tab and the two characters backslash-t mean a tab.
    if (v == "tab" || v == "\\t") return '\t';
    if (v.size() != 1) throw EngineError(std::string(option) + " needs exactly one character");
    return v[0];
}

int cmdImport(Session& s, const Args& a, std::ostream& out) {
    need(a, 2, "import DB FILE [--table NAME] [--type dbase|paradox] [--delimiter C]");
    DatabaseDesc db = s.describeDatabase(a.positional[0]);
    // Only a database whose driver type is STANDARD is accepted, since the new table file is
    // written into its directory.
    if (db.driverType != "STANDARD") throw EngineError("import makes dBase or Paradox tables: " + db.name + " is not a directory");
    TableType type = TableType::DBase;
    if (a.options.count("--type")) {
        std::string t = foldCase(a.options.at("--type"));
        if (t == "paradox") type = TableType::Paradox;
        else if (t != "dbase") throw EngineError("--type is dbase or paradox");
    }
    const std::string& file = a.positional[1];
    std::string name = a.options.count("--table") ? a.options.at("--table") : std::string();
    if (name.empty()) {
        // The file's name up to its first dot, as the import window proposes it.
        std::string base = file.substr(file.find_last_of('/') + 1);
        name = base.substr(0, base.find('.'));
        if (name.empty()) throw EngineError("name the table with --table");
    }
    // The extension is always added, so a --table name should be given without one.
    name += type == TableType::Paradox ? ".DB" : ".DBF";
    delimited::ReadOptions options;
    // The delimiter is only set when given; otherwise ReadOptions keeps its own default.
    if (a.options.count("--delimiter")) options.delimiter = std::string(1, oneCharacter(a, "--delimiter", ','));
    auto analysis = delimited::analyse(file, options);
    int64_t n = delimited::importFile(file, options, db.directory + "/" + name, type,
                                      delimited::proposedFields(analysis, type));
    out << n << " records imported into " << name << '\n';
    return 0;
}

int cmdExport(Session& s, const Args& a, std::ostream& out) {
    need(a, 3, "export DB TABLE FILE [--delimiter C] [--wrap C]");
    Table t(s);
    t.setDatabaseName(a.positional[0]);
    t.setTableName(a.positional[1]);
    t.setReadOnly(true);
    t.open();
    // Every field, in table order.
    std::vector<const Field*> fields(t.fields().begin(), t.fields().end());
    // The delimiter comes first and the wrap character second, defaulting to comma and double
    // quote.
    delimited::WriteOptions options{oneCharacter(a, "--delimiter", ','), oneCharacter(a, "--wrap", '"')};
    int64_t n = delimited::exportDataSet(t, fields, a.positional[2], options);
    out << n << " records exported\n";
    return 0;
}

int cmdTranspose(Session& s, const Args& a, std::ostream& out) {
    need(a, 4, "transpose DB TABLE SOURCE DEST [--date Y,M,D] [--two-digit-year --century 1900|2000]");
    DatePositions at;
    if (a.options.count("--date")) {
        const std::string& d = a.options.at("--date");
        int64_t p[3];
        size_t from = 0;
        // The first two positions end at a comma and the third runs to the end of the text; each
        // must parse as 1 to 12, e.g. "3,2,1".
        for (int i = 0; i < 3; ++i) {
            size_t comma = i < 2 ? d.find(',', from) : d.size();
            if (comma == std::string::npos || !parseInt(d.substr(from, comma - from), p[i]) || p[i] < 1 || p[i] > 12)
                throw EngineError("--date needs three positions from 1 to 12: Y,M,D");
            from = comma + 1;
        }
        at.year = int(p[0]), at.month = int(p[1]), at.day = int(p[2]);
    }
    at.twoDigitYear = a.options.count("--two-digit-year") > 0;
    // --century is accepted only together with --two-digit-year, and only as 1900 or 2000.
    if (a.options.count("--century")) {
        if (!at.twoDigitYear) throw EngineError("--century is for --two-digit-year");
        const std::string& c = a.options.at("--century");
        if (c != "1900" && c != "2000") throw EngineError("--century is 1900 or 2000");
        at.century = c == "2000" ? 2000 : 1900;
    }
    Table t(s);
    t.setDatabaseName(a.positional[0]);
    t.setTableName(a.positional[1]);
    // Opened without read-only, since transposeField changes the records.
    t.open();
    int64_t n = transposeField(t, a.positional[2], a.positional[3], at);
    out << n << " records changed\n";
    return 0;
}

} // namespace

int runTrvtool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    try {
        size_t i = 0;
        std::string config;
        while (i < args.size() && args[i] == "--config") {
            if (i + 1 >= args.size()) throw EngineError("option --config needs a value");
            config = args[i + 1];
            i += 2;
        }
        // No command prints usage to err and returns 2; --help or -h prints it to out and returns
        // 0.
        if (i >= args.size() || args[i] == "--help" || args[i] == "-h") {
            (i >= args.size() ? err : out) << Usage;
            return i >= args.size() ? 2 : 0;
        }
        const std::string cmd = args[i];
        Args a = parse(args, i + 1);
        if (a.options.count("--config")) config = a.options.at("--config");
        // Without --config the session uses Session::defaultConfigFile().
        Session session(config.empty() ? Session::defaultConfigFile() : config);
        session.open();
        if (cmd == "cat") return cmdCat(session, a, out, err);
        if (cmd == "count") return cmdCount(session, a, out, err);
        if (cmd == "describe") return cmdDescribe(session, a, out, err);
        if (cmd == "tables") return cmdTables(session, a, out);
        if (cmd == "sql") return cmdSql(session, a, out);
        if (cmd == "pack") return cmdPackZap(session, a, out, false);
        if (cmd == "zap") return cmdPackZap(session, a, out, true);
        if (cmd == "indexes") return cmdIndexes(session, a, out);
        if (cmd == "addindex") return cmdAddIndex(session, a, out);
        if (cmd == "dropindex") return cmdDropIndex(session, a, out);
        if (cmd == "reindex") return cmdReindex(session, a, out);
        if (cmd == "copy") return cmdMove(session, a, out, true);
        if (cmd == "append") return cmdMove(session, a, out, false);
        if (cmd == "import") return cmdImport(session, a, out);
        if (cmd == "export") return cmdExport(session, a, out);
        if (cmd == "transpose") return cmdTranspose(session, a, out);
        if (cmd == "sample") {
            need(a, 1, "sample DIR");
            writeSampleDatabase(a.positional[0]);
            out << "sample database written to " << a.positional[0] << '\n';
            return 0;
        }
        err << "trvtool: unknown command '" << cmd << "'\n" << Usage;
        return 2;
    } catch (const std::exception& e) {
        // out is flushed first so any partial output comes before the error message.
        out.flush();
        err << "trvtool: " << e.what() << '\n';
        return 1;
    }
}

} // namespace trv
