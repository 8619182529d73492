#pragma once
// The explorer bar: the tree tree1 of aliases, directories, tables, indexes and
// saved views, its header Panel3 and date label Label1; OpenTable, the one way
// a table is opened into the grid; and the table commands that change the tree.
#include <QObject>
#include <QString>
#include <QStringList>

class QLabel;
class QMenu;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;
class Workspace;

// What the explorer asks of the main window.
class ExplorerHost {
public:
    virtual ~ExplorerHost() = default;
    virtual void UpdateCommandState() = 0;
    virtual void setStatusPanel(int panel, const QString& text) = 0;
    virtual bool showSysFiles() const = 0;
    virtual void LoadView(const QString& path) = 0;
    virtual QWidget* hostWindow() = 0;
};

namespace explorer {
enum Top { Aliases = 0, FileSystem = 1, Views = 2 };
int level(const QTreeWidgetItem* node);   // 0 for a top node
int topIndex(const QTreeWidgetItem* node);  // which top node it lies under
// The header text for a selected node: " Explore", " Databases", ...
QString headerText(const QTreeWidgetItem* node);
// A level-1 text that is a directory path rather than an alias name.
bool isPathText(const QString& text);
// Table types by extension as the tree opens them.
int tableTypeForName(const QString& tableName);  // trv::TableType as int
// "c" format of a file's modification time; empty when the file does not exist.
QString fileDateText(const QString& path);
} // namespace explorer

class Explorer : public QObject {
    Q_OBJECT
public:
    Explorer(Workspace& ws, ExplorerHost& host, QWidget* parent);

    QWidget* panel() const { return panel_; }  // Panel7: header, date label, tree
    QTreeWidget* tree1 = nullptr;
    QLabel* Panel3 = nullptr;
    QLabel* Label1 = nullptr;
    QMenu* PopupMenu2 = nullptr;  // the tree's: Full Expand, Full Collapse
    QMenu* indexes2 = nullptr;    // the grid pop-up's "Indexes" submenu

    QTreeWidgetItem* topNode(int i) const;
    // Start-up: ProgramDir under File System, then Aliases selected.
    void initialise();

    void tree1Change();
    void tree1DblClick();
    void ListTables();
    void ListIndexes();
    void OpenTable(const QString& alias, const QString& table, const QString& index);
    void DeleteTableClick();  // Tables > Delete
    void deleteKey();         // the Delete key in the tree
    void fullExpand();
    void fullCollapse();
    // The engine's databases followed by the directories under File System.
    QStringList databaseList();

protected:
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    void fileSystemOpen();
    QString nodeFolder(const QTreeWidgetItem* tableNode) const;

    Workspace& ws_;
    ExplorerHost& host_;
    QWidget* panel_;
};
