#include "session.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fnmatch.h>

#include "error.h"
#include "sql/connection.h"
#include "sql/server.h"
#include "value.h"

namespace fs = std::filesystem;

namespace trv {

namespace {
const char* const AliasPrefix = "Alias:";

std::string upper(std::string s) {
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool isTableFile(const std::string& name) { return tableTypeFromName(name) != TableType::Default; }
} // namespace

Session& Session::instance() {
    static Session s;
    return s;
}

Session::Session() : Session(defaultConfigFile()) {}

Session::Session(const std::string& configFile) { loadConfig(configFile); }

std::string Session::defaultConfigFile() {
    if (const char* p = std::getenv("TRV_CONFIG"); p && *p) return p;
    std::string base;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
        base = x;
    else if (const char* h = std::getenv("HOME"); h && *h)
        base = std::string(h) + "/.config";
    else
        base = ".";
    return base + "/trv40/engine.cfg";
}

void Session::loadConfig(const std::string& file) {
    config_ = IniFile(file);
}

void Session::addAlias(const std::string& name, const std::string& driverType,
                       const std::map<std::string, std::string>& params) {
    std::string section = AliasPrefix + name;
    config_.eraseSection(section);
    config_.write(section, "TYPE", upper(driverType));
    for (const auto& [k, v] : params) config_.write(section, upper(k), v);
}

void Session::removeAlias(const std::string& name) {
    if (!config_.hasSection(AliasPrefix + name)) throw EngineError("Unknown database: " + name, EngineError::NotFound);
    config_.eraseSection(AliasPrefix + name);
}

std::vector<std::string> Session::databaseNames() const {
    std::vector<std::string> r;
    const size_t n = std::char_traits<char>::length(AliasPrefix);
    for (const auto& s : config_.sections())
        if (s.size() > n && iequals(std::string_view(s).substr(0, n), AliasPrefix)) r.push_back(s.substr(n));
    std::sort(r.begin(), r.end(), [](const std::string& a, const std::string& b) { return foldCase(a) < foldCase(b); });
    return r;
}

DatabaseDesc Session::describeDatabase(const std::string& nameOrPath) const {
    DatabaseDesc d;
    d.name = nameOrPath;
    std::string section = AliasPrefix + nameOrPath;
    if (!nameOrPath.empty() && config_.hasSection(section)) {
        d.driverType = upper(config_.read(section, "TYPE", "STANDARD"));
        for (const auto& k : config_.keys(section)) {
            if (iequals(k, "TYPE")) continue;
            d.params[upper(k)] = config_.read(section, k, "", 4096);
        }
        if (d.driverType == "STANDARD") d.directory = d.params["PATH"];
        return d;
    }
    std::error_code ec;
    if (!nameOrPath.empty() && fs::is_directory(nameOrPath, ec)) {
        d.driverType = "STANDARD";
        d.directory = nameOrPath;
        return d;
    }
    throw EngineError("Unknown database: " + nameOrPath, EngineError::NotFound);
}

std::vector<std::string> Session::tableNames(const std::string& database, const std::string& pattern,
                                             bool withExtensions, bool systemTables) const {
    DatabaseDesc d = describeDatabase(database);
    std::string pat = pattern.empty() || pattern == "*.*" ? "*" : pattern;
    if (d.driverType == "SQLITE" || sql::isServerDriver(d.driverType)) {
        std::vector<std::string> r;
        auto names = d.driverType == "SQLITE" ? sqlConnection(database)->tableNames(systemTables)
                                              : serverConnection(database)->tableNames(systemTables);
        for (auto& name : names)
            if (fnmatch(pat.c_str(), name.c_str(), FNM_CASEFOLD) == 0) r.push_back(std::move(name));
        std::sort(r.begin(), r.end(), [](const std::string& a, const std::string& b) { return foldCase(a) < foldCase(b); });
        return r;
    }
    if (d.driverType != "STANDARD")
        throw EngineError("Driver not available: " + d.driverType, EngineError::NotSupported);
    std::vector<std::string> r;
    std::error_code ec;
    fs::directory_iterator it(d.directory, ec);
    if (ec) throw EngineError("Cannot read directory " + d.directory + ": " + ec.message(), EngineError::NotFound);
    // "*.*" is the habit of users of older systems: it means every file.
    for (const auto& e : it) {
        if (!e.is_regular_file(ec)) continue;
        std::string name = e.path().filename().string();
        if (!isTableFile(name)) continue;
        if (!systemTables && name.front() == '.') continue;
        std::string stem = name.substr(0, name.find_last_of('.'));
        if (fnmatch(pat.c_str(), name.c_str(), FNM_CASEFOLD) != 0 &&
            fnmatch(pat.c_str(), stem.c_str(), FNM_CASEFOLD) != 0)
            continue;
        r.push_back(withExtensions ? name : stem);
    }
    std::sort(r.begin(), r.end(), [](const std::string& a, const std::string& b) {
        auto fa = foldCase(a), fb = foldCase(b);
        return fa != fb ? fa < fb : a < b;
    });
    return r;
}

std::string Session::tablePath(const std::string& database, const std::string& table) const {
    if (!table.empty() && table.front() == '/') return table;
    DatabaseDesc d = describeDatabase(database);
    if (d.driverType != "STANDARD")
        throw EngineError("Not a directory database: " + database, EngineError::NotSupported);
    fs::path p = fs::path(d.directory) / table;
    std::error_code ec;
    if (fs::exists(p, ec)) return p.string();
    // Table files keep whatever case their creator gave them.
    for (const auto& e : fs::directory_iterator(d.directory, ec))
        if (iequals(e.path().filename().string(), table)) return e.path().string();
    return p.string();
}

std::shared_ptr<sql::SqlConnection> Session::sqlConnection(const std::string& database) const {
    DatabaseDesc d = describeDatabase(database);
    auto& c = connections_[foldCase(database)];
    // An alias redefined since the connection was made gets a new one.
    if (c && (c->desc().driverType != d.driverType || c->desc().directory != d.directory ||
              c->desc().params != d.params))
        c.reset();
    if (!c) {
        c = std::make_shared<sql::SqlConnection>(d);
        c->setCancelCheck(cancelCheck());
    }
    return c;
}

std::shared_ptr<sql::ServerConnection> Session::serverConnection(const std::string& database) const {
    DatabaseDesc d = describeDatabase(database);
    if (!sql::isServerDriver(d.driverType)) return nullptr;
    auto& c = servers_[foldCase(database)];
    if (c && (c->desc().driverType != d.driverType || c->desc().params != d.params)) c.reset();
    if (!c) {
        c = sql::openServerConnection(d);
        c->setCancelCheck(cancelCheck());
    }
    return c;
}

std::function<bool()> Session::cancelCheck() const {
    return [cb = callbacks_] {
        auto& f = cb->fn[static_cast<int>(CallbackKind::CancelQuery)];
        return f && f(CallbackKind::CancelQuery, -1, "The query is running") == CallbackResult::Abort;
    };
}

std::unique_ptr<TableStore> Session::openSqlTable(const std::string& database, const std::string& table) const {
    if (database.empty() || (!table.empty() && table.front() == '/')) return nullptr;
    DatabaseDesc d = describeDatabase(database);
    if (d.driverType == "STANDARD") return nullptr;
    if (sql::isServerDriver(d.driverType)) return sql::openServerTableStore(serverConnection(database), table);
    return sql::openSqlTableStore(sqlConnection(database), table);
}

void Session::dropInactiveConnections() {
    std::erase_if(connections_, [](const auto& kv) { return kv.second.use_count() == 1 && !kv.second->inUse(); });
    std::erase_if(servers_, [](const auto& kv) { return kv.second.use_count() == 1; });
}

void Session::registerCallback(CallbackKind kind, SessionCallback cb) {
    callbacks_->fn[static_cast<int>(kind)] = std::move(cb);
}

bool Session::hasCallback(CallbackKind kind) const { return bool(callbacks_->fn[static_cast<int>(kind)]); }

bool Session::notify(CallbackKind kind, int percent, const std::string& message) {
    auto& cb = callbacks_->fn[static_cast<int>(kind)];
    if (!cb) return true;
    return cb(kind, percent, message) == CallbackResult::Continue;
}

ProgressFn Session::progress() {
    return [this](int percent, const std::string& message) {
        return notify(CallbackKind::GenProgress, percent, message);
    };
}

} // namespace trv
