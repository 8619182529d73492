// trvcfg: edits the engine configuration (aliases and their drivers).
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "engine/error.h"
#include "engine/session.h"

namespace {
const char* const Usage =
    "usage: trvcfg [--config FILE] COMMAND\n"
    "  list                               aliases with their driver and parameters\n"
    "  add NAME DIRECTORY                 a STANDARD alias for a directory of table files\n"
    "  add NAME --type DRIVER KEY=VALUE...  an alias of another driver\n"
    "  remove NAME\n";
}

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    try {
        std::string config = trv::Session::defaultConfigFile();
        if (a.size() >= 2 && a[0] == "--config") {
            config = a[1];
            a.erase(a.begin(), a.begin() + 2);
        }
        trv::Session s(config);
        if (a.empty()) {
            std::cerr << Usage;
            return 2;
        }
        if (a[0] == "list" && a.size() == 1) {
            for (const auto& name : s.databaseNames()) {
                auto d = s.describeDatabase(name);
                std::cout << name << ' ' << d.driverType;
                for (const auto& [k, v] : d.params) std::cout << ' ' << k << '=' << v;
                std::cout << '\n';
            }
            return 0;
        }
        if (a[0] == "add" && a.size() == 3) {
            s.addAlias(a[1], "STANDARD", {{"PATH", a[2]}});
            s.saveConfig();
            return 0;
        }
        if (a[0] == "add" && a.size() >= 4 && a[2] == "--type") {
            std::map<std::string, std::string> params;
            for (size_t i = 4; i < a.size(); ++i) {
                auto eq = a[i].find('=');
                if (eq == std::string::npos) throw trv::EngineError("expected KEY=VALUE: " + a[i]);
                params[a[i].substr(0, eq)] = a[i].substr(eq + 1);
            }
            s.addAlias(a[1], a[3], params);
            s.saveConfig();
            return 0;
        }
        if (a[0] == "remove" && a.size() == 2) {
            s.removeAlias(a[1]);
            s.saveConfig();
            return 0;
        }
        std::cerr << Usage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "trvcfg: " << e.what() << '\n';
        return 1;
    }
}
