#pragma once
// The engine session: aliases from the engine configuration file, database and
// table lists, the progress callback and the idle call.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ini.h"
#include "store.h"

namespace trv {

namespace sql {
class SqlConnection;
class ServerConnection;
}

struct DatabaseDesc {
    std::string name;        // alias name, or the directory as given
    std::string driverType;  // "STANDARD" for a directory of table files
    std::string directory;   // for STANDARD databases
    std::map<std::string, std::string> params;  // the alias's other parameters, upper-case keys
};

enum class CallbackKind { GenProgress, CancelQuery };
enum class CallbackResult { Continue, Abort };
// percent is -1 for notifications that carry only a message.
using SessionCallback = std::function<CallbackResult(CallbackKind kind, int percent, const std::string& message)>;

class Session {
public:
    // The program's one session. Its configuration comes from $TRV_CONFIG, else
    // $XDG_CONFIG_HOME/trv40/engine.cfg (~/.config/trv40/engine.cfg).
    static Session& instance();

    Session();
    explicit Session(const std::string& configFile);

    bool active() const { return active_; }
    void open() { active_ = true; }

    // The engine configuration file: [Alias:NAME] sections with TYPE (driver
    // type) and PATH or the driver's connection parameters; [Engine] DLLPATH.
    void loadConfig(const std::string& file);
    const std::string& configFile() const { return config_.path(); }
    IniFile& config() { return config_; }
    static std::string defaultConfigFile();
    void addAlias(const std::string& name, const std::string& driverType,
                  const std::map<std::string, std::string>& params);
    void removeAlias(const std::string& name);
    void saveConfig() const { config_.save(); }

    std::vector<std::string> databaseNames() const;  // aliases, sorted
    // An alias name, or a directory path (which is a STANDARD database).
    // Throws EngineError::NotFound for neither.
    DatabaseDesc describeDatabase(const std::string& nameOrPath) const;
    // Table names of a database. pattern is a file-name pattern ("*.*", "cust*");
    // withExtensions keeps ".DBF"/".DB"/".TXT"; system tables are left out unless asked.
    std::vector<std::string> tableNames(const std::string& database, const std::string& pattern = "*",
                                        bool withExtensions = true, bool systemTables = false) const;
    // The file path of a table of a STANDARD database.
    std::string tablePath(const std::string& database, const std::string& table) const;

    // The SQL connection of a database: SQLite over the table files of a
    // directory (STANDARD) or the SQLite database file of an alias (SQLITE).
    // Opened on first use and shared by every query on that database.
    std::shared_ptr<sql::SqlConnection> sqlConnection(const std::string& database) const;
    // The connection of a database on a server (POSTGRESQL, ODBC, MSACCESS);
    // null for the SQLite kinds above. Opened on first use and shared.
    std::shared_ptr<sql::ServerConnection> serverConnection(const std::string& database) const;
    // A table of an SQL database as a store; null for a directory database.
    std::unique_ptr<TableStore> openSqlTable(const std::string& database, const std::string& table) const;
    // Closes the connections no query or table is using.
    void dropInactiveConnections();
    void idle() {}

    // One session-wide callback per kind; registering with an empty function unregisters.
    void registerCallback(CallbackKind kind, SessionCallback cb);
    bool hasCallback(CallbackKind kind) const;
    // What long operations report through; false means the handler asked to abort.
    // A running SQL statement asks CancelQuery now and then (not at once).
    bool notify(CallbackKind kind, int percent, const std::string& message);
    ProgressFn progress();

private:
    std::function<bool()> cancelCheck() const;

    IniFile config_;
    bool active_ = false;
    // Shared with the connections, which ask it while a statement runs (and
    // with copies of the session, which share the connections too).
    struct Callbacks {
        SessionCallback fn[2];
    };
    std::shared_ptr<Callbacks> callbacks_ = std::make_shared<Callbacks>();
    mutable std::map<std::string, std::shared_ptr<sql::SqlConnection>> connections_;  // by folded name
    mutable std::map<std::string, std::shared_ptr<sql::ServerConnection>> servers_;   // by folded name
};

} // namespace trv
