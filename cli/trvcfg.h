#pragma once
// trvcfg: the aliases of the engine configuration file, as the command line
// and the configuration window edit them. Every change reads the file afresh,
// makes the one change and writes it back, so that a window left open does not
// overwrite what another program stored meanwhile.
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace trv {

struct AliasEntry {
    std::string name;
    std::string driver;                         // upper case
    std::map<std::string, std::string> params;  // upper-case keys: PATH, or connection parameters
};

// The drivers an alias can name, in the order the window offers them.
const std::vector<std::string>& aliasDrivers();
// The parameters a new alias of the driver starts with (PATH for STANDARD).
std::vector<std::string> driverParameters(const std::string& driver);

// The entry as it will be stored: names, keys and values without surrounding
// blanks, the driver and keys in upper case, a STANDARD PATH made absolute.
AliasEntry normalisedAlias(AliasEntry a);
// Throws EngineError (InvalidValue) saying why the entry cannot be stored as it
// is: the configuration file would read it back as something else.
void checkAlias(const AliasEntry& a);

std::vector<AliasEntry> readAliases(const std::string& configFile);
// Stores a (normalised and checked). replacing names the alias being edited:
// it is renamed when the name changed. Without it, an existing alias of the
// same name is replaced only when replaceExisting is set.
void storeAlias(const std::string& configFile, const AliasEntry& a, const std::string& replacing = {},
                bool replaceExisting = false);
void deleteAlias(const std::string& configFile, const std::string& name);

// The command line (arguments without the program name): list, add, remove.
int runTrvcfg(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace trv
