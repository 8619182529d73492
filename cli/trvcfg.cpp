// trvcfg: edits the engine configuration (aliases and their drivers).
#include "trvcfg.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "engine/error.h"
#include "engine/session.h"
#include "engine/value.h"

namespace fs = std::filesystem;

namespace trv {

namespace {

const char* const Usage =
    "usage: trvcfg [--config FILE] COMMAND\n"
    "  (no command)                       the configuration window\n"
    "  list                               aliases with their driver and parameters\n"
    "  add NAME DIRECTORY                 a STANDARD alias for a directory of table files\n"
    "  add NAME --type DRIVER KEY=VALUE...  an alias of another driver\n"
    "  remove NAME\n";

std::string upper(std::string s) {
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    const char* blanks = " \t";
    const size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

bool hasControl(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; });
}

[[noreturn]] void refuse(const std::string& why) { throw EngineError(why, EngineError::InvalidValue); }

// Writes the configuration, creating its folder on a machine that has none yet.
void save(const Session& s) {
    const fs::path dir = fs::path(s.configFile()).parent_path();
    std::error_code ec;
    if (!dir.empty()) fs::create_directories(dir, ec);
    s.saveConfig();
}

bool exists(const Session& s, const std::string& name) {
    for (const auto& n : s.databaseNames())
        if (iequals(n, name)) return true;
    return false;
}

} // namespace

const std::vector<std::string>& aliasDrivers() {
    static const std::vector<std::string> d{"STANDARD", "SQLITE", "POSTGRESQL", "ODBC", "MSACCESS"};
    return d;
}

std::vector<std::string> driverParameters(const std::string& driver) {
    const std::string d = upper(driver);
    if (d == "STANDARD" || d == "SQLITE") return {"PATH"};
    if (d == "POSTGRESQL") return {"HOST", "PORT", "DATABASE", "USER"};
    if (d == "ODBC" || d == "MSACCESS") return {"DSN"};
    return {};
}

AliasEntry normalisedAlias(AliasEntry a) {
    a.name = trim(a.name);
    a.driver = upper(trim(a.driver));
    std::map<std::string, std::string> params;
    for (const auto& [k, v] : a.params) {
        const std::string key = upper(trim(k));
        if (params.count(key)) refuse("Parameter " + key + " is given twice");
        params[key] = trim(v);
    }
    a.params = std::move(params);
    // A relative directory would mean something else to every program started elsewhere.
    if (a.driver == "STANDARD") {
        auto it = a.params.find("PATH");
        if (it != a.params.end() && !it->second.empty() && !hasControl(it->second))
            it->second = fs::absolute(it->second).lexically_normal().string();
    }
    return a;
}

void checkAlias(const AliasEntry& a) {
    if (a.name.empty()) refuse("An alias needs a name");
    if (a.name.find(']') != std::string::npos || hasControl(a.name))
        refuse("An alias name cannot hold \"]\" or line breaks: " + a.name);
    const auto& drivers = aliasDrivers();
    if (std::find(drivers.begin(), drivers.end(), upper(a.driver)) == drivers.end())
        refuse("Unknown driver " + a.driver + " (STANDARD, SQLITE, POSTGRESQL, ODBC or MSACCESS)");
    for (const auto& [k, v] : a.params) {
        if (k.empty()) refuse("A parameter of alias " + a.name + " has no name");
        if (k.find('=') != std::string::npos || k.front() == '[' || k.front() == ';' || hasControl(k))
            refuse("A parameter name cannot hold \"=\" or line breaks, nor begin with \"[\" or \";\": " + k);
        if (iequals(k, "TYPE")) refuse("TYPE is the driver, not a parameter");
        if (hasControl(v)) refuse("Parameter " + k + " cannot hold line breaks");
    }
    const std::string d = upper(a.driver);
    if (d == "STANDARD" || d == "SQLITE") {
        auto it = a.params.find("PATH");
        if (it == a.params.end() || it->second.empty())
            refuse(d == "STANDARD" ? "A STANDARD alias needs the directory of its tables"
                                   : "An SQLITE alias needs the path of its database file");
    }
}

std::vector<AliasEntry> readAliases(const std::string& configFile) {
    Session s(configFile);
    std::vector<AliasEntry> r;
    for (const auto& name : s.databaseNames()) {
        DatabaseDesc d = s.describeDatabase(name);
        r.push_back(AliasEntry{name, d.driverType, d.params});
    }
    return r;
}

void storeAlias(const std::string& configFile, const AliasEntry& given, const std::string& replacing,
                bool replaceExisting) {
    const AliasEntry a = normalisedAlias(given);
    checkAlias(a);
    Session s(configFile);
    if (!replacing.empty() && !exists(s, replacing)) refuse("Unknown database: " + replacing);
    const bool sameAlias = !replacing.empty() && iequals(replacing, a.name);
    if (!sameAlias && !replaceExisting && exists(s, a.name)) refuse("Alias " + a.name + " already exists");
    if (!replacing.empty()) s.removeAlias(replacing);
    s.addAlias(a.name, a.driver, a.params);
    save(s);
}

void deleteAlias(const std::string& configFile, const std::string& name) {
    Session s(configFile);
    s.removeAlias(name);
    save(s);
}

int runTrvcfg(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::vector<std::string> a = args;
    try {
        std::string config = Session::defaultConfigFile();
        if (a.size() >= 2 && a[0] == "--config") {
            config = a[1];
            a.erase(a.begin(), a.begin() + 2);
        }
        if (a.empty()) {
            err << Usage;
            return 2;
        }
        if (a[0] == "list" && a.size() == 1) {
            for (const auto& alias : readAliases(config)) {
                out << alias.name << ' ' << alias.driver;
                for (const auto& [k, v] : alias.params) out << ' ' << k << '=' << v;
                out << '\n';
            }
            return 0;
        }
        // add has always replaced an alias of the same name.
        if (a[0] == "add" && a.size() == 3) {
            storeAlias(config, AliasEntry{a[1], "STANDARD", {{"PATH", a[2]}}}, {}, true);
            return 0;
        }
        if (a[0] == "add" && a.size() >= 4 && a[2] == "--type") {
            std::map<std::string, std::string> params;
            for (size_t i = 4; i < a.size(); ++i) {
                auto eq = a[i].find('=');
                if (eq == std::string::npos) throw EngineError("expected KEY=VALUE: " + a[i]);
                params[a[i].substr(0, eq)] = a[i].substr(eq + 1);
            }
            storeAlias(config, AliasEntry{a[1], a[3], params}, {}, true);
            return 0;
        }
        if (a[0] == "remove" && a.size() == 2) {
            deleteAlias(config, a[1]);
            return 0;
        }
        err << Usage;
        return 2;
    } catch (const std::exception& e) {
        err << "trvcfg: " << e.what() << '\n';
        return 1;
    }
}

} // namespace trv
