// The SQL-92 forms the windows generate, rewritten for SQLite, and what SQLite
// then computes from them.
#include <gtest/gtest.h>

#include "engine/error.h"
#include "engine/session.h"
#include "engine/sql/query.h"
#include "engine/sql/rewrite.h"
#include "testutil.h"

using namespace trv;

TEST(SqlRewrite, Sql92Forms) {
    struct { const char* in; const char* out; } cases[] = {
        {"SELECT SUBSTRING(NAME FROM 1 FOR 3) FROM t", "SELECT substr(NAME, 1, 3) FROM t"},
        {"substring(x from 2)", "substr(x, 2)"},
        {"UPPER(SUBSTRING(customer.\"Company\" FROM 1 FOR 1))", "UPPER(substr(customer.\"Company\", 1, 1))"},
        {"SUBSTRING(SUBSTRING(a FROM 1 FOR 3) FROM 2 FOR 1)", "substr(substr(a, 1, 3), 2, 1)"},
        {"SUBSTRING(a || (b) FROM (1 + 1) FOR LENGTH(c))", "substr(a || (b), (1 + 1), LENGTH(c))"},
        {"SUBSTRING(a, 1, 2)", "SUBSTRING(a, 1, 2)"},
        {"EXTRACT(YEAR FROM SALEDATE)", "CAST(strftime('%Y', SALEDATE) AS INTEGER)"},
        {"extract(month from o.\"SaleDate\")", "CAST(strftime('%m', o.\"SaleDate\") AS INTEGER)"},
        {"TRIM(BOTH 'x' FROM y)", "trim(y, 'x')"},
        {"TRIM(LEADING FROM y)", "ltrim(y)"},
        {"TRIM(TRAILING ' ' FROM y)", "rtrim(y, ' ')"},
        {"TRIM('-' FROM y)", "trim(y, '-')"},
        {"TRIM(y)", "TRIM(y)"},
        {"POSITION('a' IN NAME)", "instr(NAME, 'a')"},
        {"CAST(d AS DATE)", "date(d)"},
        {"CAST(d AS TIMESTAMP)", "datetime(d)"},
        {"CAST(x AS INTEGER)", "CAST(x AS INTEGER)"},
        // literals, quoted names and comments are never touched
        {"SELECT 'SUBSTRING(x FROM 1 FOR 2)' FROM t", "SELECT 'SUBSTRING(x FROM 1 FOR 2)' FROM t"},
        {"WHERE a = 'it''s TRIM(BOTH FROM b)'", "WHERE a = 'it''s TRIM(BOTH FROM b)'"},
        {"SELECT \"SUBSTRING\" FROM t -- SUBSTRING(a FROM 1)\n", "SELECT \"SUBSTRING\" FROM t -- SUBSTRING(a FROM 1)\n"},
        {"/* EXTRACT(YEAR FROM d) */ SELECT 1", "/* EXTRACT(YEAR FROM d) */ SELECT 1"},
        // table files named bare where tables go are quoted whole; columns are not
        {"SELECT c.db FROM orders.dbf o JOIN customer.DB c ON o.a = c.db WHERE c.db = 1",
         "SELECT c.db FROM \"orders.dbf\" o JOIN \"customer.DB\" c ON o.a = c.db WHERE c.db = 1"},
        {"INSERT INTO t.txt SELECT * FROM a.dbf, b.db WHERE x IN (SELECT y FROM z.dbf) AND a.db = 2",
         "INSERT INTO \"t.txt\" SELECT * FROM \"a.dbf\", \"b.db\" WHERE x IN (SELECT y FROM \"z.dbf\") AND a.db = 2"},
        {"UPDATE s.dbf SET a.db = 1", "UPDATE \"s.dbf\" SET a.db = 1"},
        {"SELECT * FROM main.t", "SELECT * FROM main.t"},
        // an unbalanced call is left for SQLite to report
        {"SUBSTRING(a FROM 1", "SUBSTRING(a FROM 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(sql::rewriteSql(c.in), c.out) << c.in;
}

TEST(SqlRewrite, DefinitionsForPostgreSql) {
    struct { const char* in; const char* out; } cases[] = {
        {"CREATE TABLE EMPLOYEE (\nID INTEGER,\nNAME CHARACTER (50),\nAMOUNT NUMERIC (20,4),\nNOTES BLOB (0,1))",
         "CREATE TABLE EMPLOYEE (\nID INTEGER,\nNAME CHARACTER (50),\nAMOUNT NUMERIC (20,4),\nNOTES TEXT)"},
        {"create table t (a blob (10,2), b BYTES (4), c autoinc, d money, e float (12,2), f float, g blob(5,3))",
         "create table t (a BYTEA, b BYTEA, c SERIAL, d money, e DOUBLE PRECISION, f float, g TEXT)"},
        {"ALTER TABLE orders\n ADD BLOB BLOB (0,2)", "ALTER TABLE orders\n ADD BLOB BYTEA"},
        {"ALTER TABLE \"o\" ADD COLUMN \"blob\" BLOB (0,1)", "ALTER TABLE \"o\" ADD COLUMN \"blob\" TEXT"},
        {"DROP INDEX ByName ON orders", "DROP INDEX ByName"},
        {"DROP INDEX ByName ON orders; SELECT 1", "DROP INDEX ByName; SELECT 1"},
        // not a definition: left alone
        {"SELECT money, blob (1,2) FROM t", "SELECT money, blob (1,2) FROM t"},
        {"DROP INDEX \"x\"", "DROP INDEX \"x\""},
    };
    for (const auto& c : cases) EXPECT_EQ(sql::pgDefinitions(c.in), c.out) << c.in;
}

TEST(SqlRewrite, RewrittenFormsComputeTheSql92Results) {
    trvtest::TempDir dir;
    Session s(dir.file("engine.cfg"));
    Query q(s);
    q.setDatabaseName(dir.path());
    q.setSqlText("SELECT SUBSTRING('hello' FROM 2 FOR 3), EXTRACT(YEAR FROM '1995-06-30'),\n"
                 "  EXTRACT(DAY FROM '1995-06-30 10:11:12'), TRIM(BOTH 'x' FROM 'xxhixx'),\n"
                 "  TRIM(LEADING FROM '  a '), POSITION('l' IN 'hello'), CAST('1995-06-30 10:00:00' AS DATE)");
    q.open();
    std::vector<Value> row;
    q.readRow(0, row);
    std::vector<std::string> got;
    for (const auto& v : row) got.push_back(v.toText());
    EXPECT_EQ(got, (std::vector<std::string>{"ell", "1995", "30", "hi", "a ", "3", "1995-06-30"}));
}
