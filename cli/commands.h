#pragma once
#include <iosfwd>
#include <string>
#include <vector>

namespace trv {

// Runs one trvtool command line (args without the program name). Output goes to
// out, messages to err; returns the process exit code.
int runTrvtool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Writes the sample business database into dir (created when missing) with an
// engine configuration "engine.cfg" holding the alias TRVDEMO for it, and a
// SQLite copy of its dBase tables (sample.sqlite) with the alias TRVSQL.
void writeSampleDatabase(const std::string& dir, int orders = 3000);

// RFC 4180 field quoting.
std::string csvField(const std::string& s);

} // namespace trv
