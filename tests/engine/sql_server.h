#pragma once
// The PostgreSQL server the SQL tests run against: $TRV_PG_CONNINFO (CI and
// `make test` start one), else a throwaway server of this process's own,
// started by sql_pg_server.sh and stopped at exit. Each process works in a
// schema of its own, so test processes running side by side never meet.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "engine/session.h"
#include "engine/sql/query.h"

namespace trvtest {

inline std::string pgServerScript() {
    return (std::filesystem::path(__FILE__).parent_path() / "sql_pg_server.sh").string();
}

inline const std::string& pgServer() {
    struct Own {
        std::string dir, info;
        pid_t owner = getpid();
        ~Own() {
            // a forked child's exit must not stop its parent's server
            if (!dir.empty() && getpid() == owner)
                std::system((pgServerScript() + " stop " + dir + " >/dev/null 2>&1").c_str());
        }
    };
    static Own own = [] {
        Own o;
        if (const char* e = std::getenv("TRV_PG_CONNINFO"); e && *e) {
            o.info = e;
            return o;
        }
        o.dir = "/tmp/trv-pg-" + std::to_string(getpid());
        FILE* p = popen((pgServerScript() + " start " + o.dir + " " + std::to_string(getpid())).c_str(), "r");
        char line[512] = {0};
        if (p && std::fgets(line, sizeof line, p)) o.info = line;
        int rc = p ? pclose(p) : -1;
        while (!o.info.empty() && (o.info.back() == '\n' || o.info.back() == '\r')) o.info.pop_back();
        if (rc != 0 || o.info.empty()) throw std::runtime_error("could not start a PostgreSQL server for the tests");
        return o;
    }();
    return own.info;
}

inline std::string pgSchema() { return "trv_" + std::to_string(getpid()); }

// An alias NAME of driver POSTGRESQL in the session, working in this
// process's schema (created when missing).
inline void addPgAlias(trv::Session& s, const std::string& name) {
    s.addAlias(name + "_ROOT", "POSTGRESQL", {{"CONNINFO", pgServer()}});
    trv::Query q(s);
    q.setDatabaseName(name + "_ROOT");
    q.setSqlText("CREATE SCHEMA IF NOT EXISTS " + pgSchema());
    q.execSQL();
    s.addAlias(name, "POSTGRESQL", {{"CONNINFO", pgServer() + " options='-csearch_path=" + pgSchema() + "'"}});
}

} // namespace trvtest
