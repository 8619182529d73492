#pragma once
// SQL text as tokens, and the SQL-92 forms SQLite lacks rewritten into its own:
//   SUBSTRING(x FROM a [FOR b])        -> substr(x, a[, b])
//   EXTRACT(YEAR|MONTH|DAY|HOUR|MINUTE|SECOND FROM d) -> CAST(strftime('%Y', d) AS INTEGER)
//   TRIM([BOTH|LEADING|TRAILING] [c] FROM s) -> trim/ltrim/rtrim(s[, c])
//   POSITION(a IN b)                   -> instr(b, a)
//   CAST(x AS DATE|TIME|TIMESTAMP)     -> date(x) / time(x) / datetime(x)
// Literals, quoted names and comments pass through untouched, and so does
// every other token, byte for byte.
#include <string>
#include <string_view>
#include <vector>

namespace trv::sql {

struct SqlToken {
    enum Kind { Space, Word, Quoted, String, Number, Punct };
    Kind kind;
    std::string_view text;
};

std::vector<SqlToken> tokenizeSql(std::string_view sql);
std::string rewriteSql(std::string_view sql);

// Definitions in the workbench's SQL as PostgreSQL takes them: in CREATE TABLE
// and ALTER TABLE, BLOB (n,s) becomes TEXT for memos (subtypes 1 and 3) and
// BYTEA otherwise, BYTES (n) BYTEA, AUTOINC SERIAL and a two-argument
// FLOAT (p,s) DOUBLE PRECISION (MONEY is PostgreSQL's own); DROP INDEX i ON t becomes
// DROP INDEX i. Anything else is left as written.
std::string pgDefinitions(std::string_view sql);

// The first words of the text, upper-cased (comments and blanks skipped), for
// telling kinds of statement apart.
std::vector<std::string> leadingWords(std::string_view sql, size_t n);

} // namespace trv::sql
