#include "explorer.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "engine/session.h"
#include "engine/table.h"
#include "engine/types.h"
#include "platform/dialogs.h"
#include "workspace.h"

namespace explorer {

int level(const QTreeWidgetItem* node) {
    int l = 0;
    for (auto* p = node ? node->parent() : nullptr; p; p = p->parent()) ++l;
    return l;
}

int topIndex(const QTreeWidgetItem* node) {
    if (!node) return -1;
    while (node->parent()) node = node->parent();
    return node->treeWidget() ? node->treeWidget()->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(node)) : -1;
}

QString headerText(const QTreeWidgetItem* node) {
    switch (level(node)) {
    case 0: return " Explore";
    case 1: return topIndex(node) == Views ? " Saved Views" : " Databases";
    case 2: return " Tables";
    default: return " Indexes";
    }
}

bool isPathText(const QString& text) { return text.startsWith('/'); }

int tableTypeForName(const QString& tableName) {
    const QString ext = QFileInfo(tableName).suffix().toUpper();
    if (ext == "DB") return int(trv::TableType::Paradox);
    if (ext == "DBF") return int(trv::TableType::DBase);
    if (ext == "TXT") return int(trv::TableType::ASCII);
    return int(trv::TableType::Default);
}

QString fileDateText(const QString& path) {
    QFileInfo fi(path);
    if (!fi.exists()) return {};
    return QLocale().toString(fi.lastModified(), QLocale::ShortFormat);
}

} // namespace explorer

using namespace explorer;

namespace {
// Names sorted as a list box sorts them: without regard to case.
void sortChildren(QTreeWidgetItem* node) {
    QList<QTreeWidgetItem*> kids = node->takeChildren();
    std::stable_sort(kids.begin(), kids.end(), [](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        return QString::compare(a->text(0), b->text(0), Qt::CaseInsensitive) < 0;
    });
    node->addChildren(kids);
}

void replaceChildren(QTreeWidgetItem* node, const QStringList& names) {
    qDeleteAll(node->takeChildren());
    for (const QString& n : names) new QTreeWidgetItem(node, QStringList{n});
}

QStringList qlist(const std::vector<std::string>& v) {
    QStringList r;
    for (const auto& s : v) r << QString::fromStdString(s);
    return r;
}
} // namespace

Explorer::Explorer(Workspace& ws, ExplorerHost& host, QWidget* parent)
    : QObject(parent), ws_(ws), host_(host), panel_(new QWidget(parent)) {
    panel_->setObjectName("Panel7");
    auto* lay = new QVBoxLayout(panel_);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);
    Panel3 = new QLabel(" Explore", panel_);
    Panel3->setObjectName("Panel3");
    Panel3->setFrameShape(QFrame::Panel);
    Panel3->setFrameShadow(QFrame::Raised);
    Panel3->setMinimumHeight(22);
    Label1 = new QLabel(panel_);
    Label1->setObjectName("Label1");
    Label1->setStyleSheet("color: blue");
    Label1->setMinimumHeight(16);
    Label1->setIndent(4);
    tree1 = new QTreeWidget(panel_);
    tree1->setObjectName("tree1");
    tree1->setHeaderHidden(true);
    tree1->setIndentation(19);
    tree1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree1->setExpandsOnDoubleClick(false);
    for (const char* t : {"Aliases", "File System", "Views"}) new QTreeWidgetItem(tree1, QStringList{t});
    lay->addWidget(Panel3);
    lay->addWidget(Label1);
    lay->addWidget(tree1, 1);

    PopupMenu2 = new QMenu(tree1);
    QAction* ex = PopupMenu2->addAction("Full &Expand");
    ex->setObjectName("FullExpand1");
    QAction* col = PopupMenu2->addAction("Full &Collapse");
    col->setObjectName("FullCollapse1");
    connect(ex, &QAction::triggered, this, [this] { fullExpand(); });
    connect(col, &QAction::triggered, this, [this] { fullCollapse(); });
    tree1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tree1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { PopupMenu2->popup(tree1->viewport()->mapToGlobal(p)); });

    indexes2 = new QMenu("Indexes", parent);
    indexes2->setObjectName("indexes2");

    connect(tree1, &QTreeWidget::currentItemChanged, this,
            [this] { platform::guarded(host_.hostWindow(), [this] { tree1Change(); }); });
    connect(tree1, &QTreeWidget::itemDoubleClicked, this,
            [this] { platform::guarded(host_.hostWindow(), [this] { tree1DblClick(); }); });
    tree1->installEventFilter(this);
}

QTreeWidgetItem* Explorer::topNode(int i) const { return tree1->topLevelItem(i); }

void Explorer::initialise() {
    tree1->setCurrentItem(topNode(FileSystem));
    new QTreeWidgetItem(topNode(FileSystem), QStringList{ws_.ProgramDir});
    tree1->setCurrentItem(topNode(Aliases));
}

bool Explorer::eventFilter(QObject* o, QEvent* e) {
    if (o == tree1 && e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Delete) {
        platform::guarded(host_.hostWindow(), [this] { deleteKey(); });
        return true;
    }
    return QObject::eventFilter(o, e);
}

QString Explorer::nodeFolder(const QTreeWidgetItem* tableNode) const {
    const QString parent = tableNode->parent()->text(0);
    if (isPathText(parent)) return parent;
    QString dir = QString::fromStdString(ws_.session().describeDatabase(parent.toStdString()).directory).left(260);
    return dir.endsWith('/') ? dir : dir + '/';
}

void Explorer::tree1Change() {
    QTreeWidgetItem* node = tree1->currentItem();
    Label1->clear();
    if (!node) return;
    Panel3->setText(headerText(node));
    const int l = level(node);
    if (l == 1 && topIndex(node) == Views) {
        Label1->setText(fileDateText(ws_.ProgramDir + node->text(0)));
        ws_.CurrentAlias.clear();
        host_.UpdateCommandState();
    } else if (l == 1) {
        ws_.CurrentAlias = node->text(0);
        ws_.CurrentDriver = ws_.GetDriverType(ws_.CurrentAlias);
        host_.UpdateCommandState();
    } else if (l == 2) {
        Label1->setText(fileDateText(nodeFolder(node) + node->text(0)));
        ws_.CurrentAlias = node->parent()->text(0);
        ws_.CurrentDriver = ws_.GetDriverType(ws_.CurrentAlias);
    }
    host_.setStatusPanel(1, ws_.CurrentAlias);
}

void Explorer::tree1DblClick() {
    QTreeWidgetItem* node = tree1->currentItem();
    if (!node) return;
    const int l = level(node);
    const int top = topIndex(node);
    if (l == 0 && top == Aliases) {
        ws_.ResetDataSets();
        ws_.CurrentAlias.clear();
        replaceChildren(node, qlist(ws_.session().databaseNames()));
        node->setExpanded(true);
    } else if (l == 0 && top == FileSystem) {
        fileSystemOpen();
    } else if (l == 0 && top == Views) {
        QDir dir(ws_.ProgramDir);
        replaceChildren(node, dir.entryList({"*.viw"}, QDir::Files | QDir::Hidden | QDir::System,
                                            QDir::Name | QDir::IgnoreCase));
        node->setExpanded(true);
    } else if (l == 1 && top != Views) {
        ListTables();
    } else if (l == 1) {
        host_.LoadView(ws_.ProgramDir + node->text(0));
    } else if (l == 2) {
        OpenTable(node->parent()->text(0), node->text(0), QString());
    } else if (l == 3) {
        OpenTable(node->parent()->parent()->text(0), node->parent()->text(0), node->text(0));
    }
    host_.UpdateCommandState();
}

void Explorer::fileSystemOpen() {
    fullCollapse();
    const QString file = platform::dialogs().openFileName(
        host_.hostWindow(), "Dbase/Paradox/Foxpro Tables|*.db*|All Files|*.*", ws_.ProgramDir);
    if (file.isEmpty()) return;
    QFileInfo fi(file);
    QString dir = fi.absolutePath();
    if (!dir.endsWith('/')) dir += '/';
    const QString name = fi.fileName().toUpper();
    QTreeWidgetItem* fs = topNode(FileSystem);
    tree1->setCurrentItem(fs);
    QTreeWidgetItem* dirNode = nullptr;
    for (int i = 0; i < fs->childCount() && !dirNode; ++i)
        if (fs->child(i)->text(0) == dir) dirNode = fs->child(i);
    if (!dirNode) dirNode = new QTreeWidgetItem(fs, QStringList{dir});
    tree1->setCurrentItem(dirNode);
    ListTables();
    tree1->expandRecursively(tree1->indexFromItem(dirNode));
    // A chosen file that is not among the directory's tables opens nothing
    // rather than some other table.
    for (int i = 0; i < dirNode->childCount(); ++i) {
        QTreeWidgetItem* t = dirNode->child(i);
        if (t->text(0).toUpper() == name) {
            tree1->setCurrentItem(t);
            OpenTable(dir, t->text(0), QString());
            return;
        }
    }
}

void Explorer::ListTables() {
    QTreeWidgetItem* node = tree1->currentItem();
    if (!node || level(node) != 1) return;
    qDeleteAll(node->takeChildren());
    ws_.CurrentAlias = node->text(0);
    ws_.CurrentDriver = ws_.GetDriverType(ws_.CurrentAlias);
    ws_.ResetDataSets();
    ws_.CurrentTable().setDatabaseName(ws_.CurrentAlias.toStdString());
    const auto names = ws_.session().tableNames(ws_.CurrentAlias.toStdString(), "*.*", true, host_.showSysFiles());
    for (const auto& n : names) new QTreeWidgetItem(node, QStringList{QString::fromStdString(n)});
    sortChildren(node);
    node->setExpanded(true);
    host_.UpdateCommandState();
}

void Explorer::ListIndexes() {
    QTreeWidgetItem* node = tree1->currentItem();
    if (!node || level(node) != 2) return;
    trv::Table& cur = ws_.CurrentTable();
    trv::Table probe(ws_.session());
    probe.setDatabaseName(cur.databaseName());
    probe.setTableName(cur.tableName());
    probe.setTableType(cur.tableType());
    QStringList names = qlist(probe.indexNames());
    std::stable_sort(names.begin(), names.end(),
                     [](const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseInsensitive) < 0; });
    replaceChildren(node, names);
    node->setExpanded(true);
    if (ws_.CurrentDataSet() == &ws_.CurrentTable()) {
        indexes2->clear();
        for (const QString& n : names) {
            QAction* a = indexes2->addAction(n);
            connect(a, &QAction::triggered, this, [this, n] {
                platform::guarded(host_.hostWindow(), [this, n] {
                    ws_.CurrentTable().setIndexName(n.toStdString());
                    host_.setStatusPanel(3, n);
                });
            });
        }
    }
}

void Explorer::OpenTable(const QString& alias, const QString& table, const QString& index) {
    ws_.setCurrentDataSet(&ws_.CurrentTable());
    if (alias.isEmpty() || table.isEmpty()) return;
    const std::string a = alias.toStdString(), t = table.toStdString();
    if (ws_.CurrentTable().databaseName() != a || ws_.CurrentTable().tableName() != t ||
        !ws_.CurrentTable().active()) {
        ws_.ResetDataSets();
        ws_.setCurrentDataSet(&ws_.CurrentTable());
        ws_.CurrentAlias = alias;
        ws_.CurrentDriver = ws_.GetDriverType(alias);
        trv::Table& tbl = ws_.CurrentTable();
        tbl.setDatabaseName(a);
        tbl.setTableName(t);
        tbl.setTableType(trv::TableType(tableTypeForName(table)));
        {
            QApplication::setOverrideCursor(Qt::WaitCursor);
            struct Restore { ~Restore() { QApplication::restoreOverrideCursor(); } } restore;
            tbl.open();
        }
        if (!tbl.active()) return;
        ws_.CurrentAlias = alias;
        ws_.CurrentDriver = ws_.GetDriverType(alias);
        for (int i = 0; i < tbl.fieldCount(); ++i) tbl.field(i).setTag(i);
        host_.UpdateCommandState();
    }
    if (index.isEmpty()) ListIndexes();
    trv::Table& tbl = ws_.CurrentTable();
    if (tbl.active() && tbl.databaseName() == a && tbl.tableName() == t &&
        QString::fromStdString(tbl.indexName()) != index) {
        tbl.setIndexName(index.toStdString());
        host_.setStatusPanel(3, index);
    }
}

void Explorer::deleteKey() {
    QTreeWidgetItem* node = tree1->currentItem();
    if (node && level(node) == 2) OpenTable(node->parent()->text(0), node->text(0), QString());
    DeleteTableClick();
}

void Explorer::DeleteTableClick() {
    trv::Table& tbl = ws_.CurrentTable();
    const QString name = QString::fromStdString(tbl.tableName());
    if (platform::messageDlg(host_.hostWindow(), "Delete Table\n" + name, platform::MsgIcon::Warning,
                             platform::Yes | platform::No, QPoint(25, 25)) == platform::Yes) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        try {
            tbl.close();
            tbl.deleteTable();
            // The node goes only once the files are gone, so a failed delete
            // leaves the tree showing the table that is still there.
            QTreeWidgetItem* node = tree1->currentItem();
            if (node && node->text(0) == name) delete node;
            ws_.ResetDataSets();
        } catch (const std::exception&) {
            try {
                tbl.open();
            } catch (const std::exception&) {
            }
        }
        QApplication::restoreOverrideCursor();
    }
    host_.UpdateCommandState();
}

void Explorer::fullExpand() { tree1->expandAll(); }

void Explorer::fullCollapse() { tree1->collapseAll(); }

QStringList Explorer::databaseList() {
    QStringList r = qlist(ws_.session().databaseNames());
    QTreeWidgetItem* fs = topNode(FileSystem);
    tree1->setCurrentItem(fs);
    for (int i = 0; i < fs->childCount(); ++i) r << fs->child(i)->text(0);
    return r;
}
