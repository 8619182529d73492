// The main window over real tables: start-up, settings, the command line, the
// explorer tree, Delete Table and the grid. Dialogs are answered by a script.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QRegularExpression>
#include <QSplitter>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QUrl>
#include <QTreeWidget>
#include <deque>
#include <filesystem>
#include <memory>

#include "app/mainwindow.h"
#include "controls/kxdbgrid.h"
#include "cli/commands.h"
#include "engine/session.h"
#include "engine/sql/query.h"
#include "engine/table.h"
#include "platform/dialogs.h"
#include "platform/shell.h"
#include "workspace/tablemodel.h"
#include "workspace/workspace.h"

namespace fs = std::filesystem;

namespace {

struct Asked {
    QString text;
    platform::MsgIcon icon;
    int buttons;
    std::optional<QPoint> position;
};

// Answers message boxes from a queue (Ok when empty) and remembers what was asked.
class ScriptedDialogs : public platform::Dialogs {
public:
    std::deque<int> answers;
    QList<Asked> asked;
    QString fileToOpen;
    int message(QWidget*, const platform::Message& m) override {
        asked << Asked{m.text, m.icon, m.buttons, m.position};
        if (answers.empty()) return platform::Ok;
        int a = answers.front();
        answers.pop_front();
        return a;
    }
    QString openFileName(QWidget*, const QString&, const QString&) override { return fileToOpen; }
    bool chooseFont(QWidget*, QFont&, int, int) override { return false; }
};

class QuietShell : public platform::Shell {
public:
    QStringList ran, opened;
    bool opens = true;
    bool open(const QUrl& url) override {
        opened << url.toString();
        return opens;
    }
    bool run(const QString& program, const QStringList&, const QString&) override {
        ran << program;
        return true;
    }
};

QString readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

void writeAll(const QString& path, const QByteArray& text) {
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(text);
}

QTreeWidgetItem* child(QTreeWidgetItem* node, const QString& text) {
    for (int i = 0; i < node->childCount(); ++i)
        if (node->child(i)->text(0).compare(text, Qt::CaseInsensitive) == 0) return node->child(i);
    return nullptr;
}

trv::FieldDef fd(const char* name, trv::FieldType type, char native, int size = 0, int decimals = 0) {
    trv::FieldDef d;
    d.name = name;
    d.type = type;
    d.nativeType = native;
    d.size = size;
    d.decimals = decimals;
    return d;
}

// A Visual FoxPro table of numbers around 0, a currency, a date and a text
// that is now and then a web or mail address; QTY is left blank in row 3.
void writeNumbers(trv::Session& s, const QString& dir, const QString& name) {
    using T = trv::FieldType;
    trv::Table t(s);
    t.setDatabaseName(dir.toStdString());
    t.setTableName(name.toStdString());
    t.fieldDefs() = {fd("NAME", T::String, 'C', 40), fd("QTY", T::Integer, 'N', 6), fd("PRICE", T::Currency, 'Y', 8, 4),
                     fd("RATE", T::Float, 'N', 8, 3), fd("SOLD", T::Date, 'D', 8)};
    t.createOptions().dbfVersion = 0x30;
    t.createOptions().codePage = "CP1252";
    t.createTable();
    t.setExclusive(true);
    t.open();
    const char* names[] = {"Kapaa Kauai", "http://example.org/Sales/Q1.html", "sales@example.org", "Freeport",
                           "www.example.org", "Lahaina"};
    for (int i = 0; i < 40; ++i) {
        t.append();
        t.fieldByName("NAME").setAsString(names[i % 6]);
        if (i != 3) t.fieldByName("QTY").setAsInteger(i % 3 - 1);  // -1, 0, 1, ...
        t.fieldByName("PRICE").setAsString(std::to_string(i * 7 % 23 - 8));
        t.fieldByName("RATE").setAsFloat((i % 5 - 2) * 1.125);
        t.fieldByName("SOLD").setValue(trv::Value::date(trv::Date::fromYmd(2024, 1 + i % 12, 1 + i % 28)));
        t.post();
    }
    t.close();
}

QStringList childTexts(QTreeWidgetItem* node) {
    QStringList r;
    for (int i = 0; i < node->childCount(); ++i) r << node->child(i)->text(0);
    return r;
}

} // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

    QTemporaryDir sampleRoot_;
    QString sample_;  // the sample database, written once
    std::unique_ptr<QTemporaryDir> progDir_, dataDir_;
    std::unique_ptr<trv::Session> session_;
    ScriptedDialogs dialogs_;
    QuietShell shell_;

    QString prog() const { return progDir_->path() + "/"; }
    QString data() const { return dataDir_->path() + "/"; }

    // A copy of sample tables (and testdata files) in a directory of this test's own.
    void copyToData(const QString& from, const QStringList& files) {
        for (const QString& f : files) QVERIFY(QFile::copy(QDir(from).filePath(f), data() + f));
    }
    std::unique_ptr<Tform1> makeForm(const QStringList& args = {}) {
        return std::make_unique<Tform1>(*session_, args);
    }
    void select(Tform1& w, QTreeWidgetItem* node) { w.explorerBar().tree1->setCurrentItem(node); }
    void dblClick(Tform1& w, QTreeWidgetItem* node) {
        select(w, node);
        w.explorerBar().tree1DblClick();
    }
    // Lists the data directory's tables under File System and returns its node.
    QTreeWidgetItem* listData(Tform1& w) {
        QTreeWidgetItem* fsNode = w.explorerBar().topNode(explorer::FileSystem);
        QTreeWidgetItem* d = new QTreeWidgetItem(fsNode, QStringList{data()});
        dblClick(w, d);
        return d;
    }

private slots:
    void initTestCase() {
        QApplication::setApplicationName("TRV40 v4.3");
        sample_ = sampleRoot_.filePath("demo");
        trv::writeSampleDatabase(sample_.toStdString(), 2000);
        platform::setDialogs(&dialogs_);
        platform::setShell(&shell_);
    }
    void cleanupTestCase() {
        platform::setDialogs(nullptr);
        platform::setShell(nullptr);
    }
    void init() {
        progDir_ = std::make_unique<QTemporaryDir>();
        dataDir_ = std::make_unique<QTemporaryDir>();
        qputenv("TRV_PROGRAM_DIR", progDir_->path().toUtf8());
        session_ = std::make_unique<trv::Session>((sample_ + "/engine.cfg").toStdString());
        dialogs_.answers.clear();
        dialogs_.asked.clear();
        dialogs_.fileToOpen.clear();
    }
    void cleanup() { QVERIFY2(dialogs_.answers.empty(), "a scripted answer was not asked for"); }

    void startsWithDefaultsAndWritesThemAtClose() {
        writeAll(prog() + "trvlast.viw", "[x]\n");
        auto w = makeForm();
        QCOMPARE(w->ws().ProgramDir, prog());
        QVERIFY(!w->Hints1->isChecked());
        QVERIFY(w->ThreeD1->isChecked());
        QVERIFY(w->ThreeDCells);
        QVERIFY(!w->ROnly1->isChecked());
        QCOMPARE(w->PreviewZoom, 100);
        QCOMPARE(w->Zoom1->text(), QString("&Zoom 100%"));
        QCOMPARE(w->font().family(), QString("ARIAL"));
        QCOMPARE(w->font().pointSize(), 8);
        QCOMPARE(w->windowTitle(), QString("TRV40 v4.3"));
        QCOMPARE(w->minimumSize(), QSize(620, 300));
        QVERIFY(w->DBGrid1->isHidden());
        QVERIFY(!w->ModeMenu->menuAction()->isEnabled());
        QVERIFY(!w->TablesMenu->menuAction()->isEnabled());
        QVERIFY(!w->FilterMenu->menuAction()->isEnabled());
        QVERIFY(w->speedload->isEnabled() && w->SpdXplore->isEnabled() && !w->speedsql->isEnabled());
        QCOMPARE(w->statusPanel(0), QString("F1=Help"));
        // The tree: three top nodes, ProgramDir under File System, Aliases selected.
        QTreeWidget* t = w->explorerBar().tree1;
        QCOMPARE(t->topLevelItemCount(), 3);
        QCOMPARE(childTexts(t->topLevelItem(1)), QStringList{prog()});
        QCOMPARE(t->currentItem(), t->topLevelItem(0));
        QCOMPARE(w->speedsave->toolTip(), QString("Save a Snapshot\nof the current settings\nto a *.viw File"));
        QCOMPARE(w->SpdXplore->toolTip(), QString("Open/Close \nExporer Bar"));

        w->close();
        QVERIFY(!QFile::exists(prog() + "trvlast.viw"));
        QCOMPARE(readAll(prog() + "TRV40.urn"),
                 "[USEROPTIONS]\nhints=0\nthreed=1\nreadonly=0\nzoom=100\nFontSize=8\nFontName=ARIAL\n\n"
                 "[BDEPATH]\nbdepath=" + prog() + "\n");
    }

    void settingsReadBackIdentically() {
        const QByteArray file = "[USEROPTIONS]\nhints=1\nthreed=0\nreadonly=1\nzoom=55\nFontSize=10\n"
                                "FontName=DejaVu Sans\n\n[BDEPATH]\nbdepath=/usr/lib/trv\n";
        writeAll(prog() + "TRV40.urn", file);
        {
            auto w = makeForm();
            QVERIFY(w->Hints1->isChecked() && !w->ThreeD1->isChecked() && w->ROnly1->isChecked());
            QVERIFY(w->ws().ReadOnlyData);
            QCOMPARE(w->Zoom1->text(), QString("&Zoom 55%"));
            w->ZoomClick();  // 55 is not one of the steps: it stays
            QCOMPARE(w->PreviewZoom, 55);
            QCOMPARE(w->Zoom1->text(), QString("&Zoom 55%"));
            QCOMPARE(w->font().pointSize(), 10);
            QCOMPARE(w->BdePath, QString("/usr/lib/trv"));
            w->close();
        }
        QCOMPARE(readAll(prog() + "TRV40.urn"), QString::fromUtf8(file));
        // The zoom steps, from a standard value.
        writeAll(prog() + "TRV40.urn", "[USEROPTIONS]\nzoom=100\n");
        auto w = makeForm();
        w->ZoomClick();
        QCOMPARE(w->Zoom1->text(), QString("&Zoom 40%"));
        w->close();
        QVERIFY(readAll(prog() + "TRV40.urn").contains("zoom=40\n"));
    }

    void commandLineOpensTable_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("arg");  // as given on the command line
        QTest::newRow("dbf") << sample_ << "customer.dbf" << "customer.dbf";
        QTest::newRow("DBF upper case") << sample_ << "employee.dbf" << "EMPLOYEE.DBF";
        QTest::newRow("Paradox DB") << QString(TRV_TESTDATA "/dbdemos") << "country.db" << "COUNTRY.DB";
    }
    void commandLineOpensTable() {
        QFETCH(QString, from);
        QFETCH(QString, file);
        QFETCH(QString, arg);
        QVERIFY(QFile::copy(QDir(from).filePath(file), data() + arg));
        if (arg.endsWith(".DB")) QFile::copy(QDir(from).filePath("country.px"), data() + "COUNTRY.PX");
        auto w = makeForm({data() + arg});
        trv::Table& t = w->ws().CurrentTable();
        QVERIFY(t.active());
        QCOMPARE(w->ws().CurrentAlias, data());
        QCOMPARE(QString::fromStdString(t.databaseName()), data());
        QCOMPARE(QString::fromStdString(t.tableName()), arg);
        QVERIFY(w->DBGrid1->isVisibleTo(w.get()));
        QVERIFY(w->MainDataSource->rowCount() > 0);
        QCOMPARE(w->statusPanel(2), arg);
        QCOMPARE(w->ShowDel1->isEnabled(), arg.endsWith("DBF", Qt::CaseInsensitive));
        // Nothing in the tree is touched: the indexes are not listed.
        QCOMPARE(w->explorerBar().tree1->currentItem(), w->explorerBar().topNode(explorer::Aliases));
        QCOMPARE(w->explorerBar().indexes2->actions().size(), 0);
        // A dataset is open at close: the last view is not deleted.
        writeAll(prog() + "trvlast.viw", "[x]\n");
        w->close();
        QVERIFY(QFile::exists(prog() + "trvlast.viw"));
    }

    void commandLineIgnoresOtherFiles() {
        auto w = makeForm({data() + "notes.txt"});
        QVERIFY(!w->ws().CurrentTable().active());
        QVERIFY(w->ws().CurrentAlias.isEmpty());
    }

    void aliasesDoubleClickListsDatabasesAndTables() {
        auto w = makeForm();
        Explorer& ex = w->explorerBar();
        dblClick(*w, ex.topNode(explorer::Aliases));
        QCOMPARE(childTexts(ex.topNode(explorer::Aliases)), (QStringList{"TRVDEMO", "TRVSQL"}));
        QTreeWidgetItem* demo = ex.topNode(explorer::Aliases)->child(0);
        select(*w, demo);
        QCOMPARE(ex.Panel3->text(), QString(" Databases"));
        QCOMPARE(w->ws().CurrentAlias, QString("TRVDEMO"));
        QCOMPARE(w->statusPanel(1), QString("TRVDEMO"));
        QVERIFY(w->ModeMenu->menuAction()->isEnabled());
        ex.tree1DblClick();
        // The engine's table names, sorted without regard to case.
        QStringList tables;
        for (const auto& n : session_->tableNames("TRVDEMO", "*.*", true, false)) tables << QString::fromStdString(n);
        std::sort(tables.begin(), tables.end(), [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
        QCOMPARE(childTexts(demo), tables);
        for (const char* t : {"customer.dbf", "employee.dbf", "items.dbf", "orders.dbf", "parts.dbf", "vendors.dbf"})
            QVERIFY(tables.contains(t));
        QVERIFY(demo->isExpanded());
        select(*w, child(demo, "orders.dbf"));
        QCOMPARE(ex.Panel3->text(), QString(" Tables"));
        QVERIFY(!ex.Label1->text().isEmpty());
        QVERIFY(!w->ws().CurrentTable().active());  // selecting does not open
        ex.tree1DblClick();
        QVERIFY(w->ws().CurrentTable().active());
        QCOMPARE(w->statusPanel(2), QString("orders.dbf"));
        // A big table shows its first chunk without being read to the end.
        QCOMPARE(w->MainDataSource->loadedRows(), int(TableModel::Chunk));
        QVERIFY(w->MainDataSource->canFetchMore({}));
    }

    void tableAndIndexNodesOpenTheTable() {
        copyToData(TRV_TESTDATA "/dbdemos", {"animals.dbf", "animals.dbt", "animals.mdx"});
        copyToData(sample_, {"customer.dbf", "customer.dbt"});
        auto w = makeForm();
        Explorer& ex = w->explorerBar();
        QTreeWidgetItem* dir = listData(*w);
        QCOMPARE(childTexts(dir), (QStringList{"animals.dbf", "customer.dbf"}));
        QTreeWidgetItem* animals = child(dir, "animals.dbf");

        // An index node of a table that is not open: opened and ordered at once.
        trv::Table probe(*session_);
        probe.setDatabaseName(data().toStdString());
        probe.setTableName("animals.dbf");
        const auto names = probe.indexNames();
        if (names.empty()) QSKIP("the engine lists no index of animals.dbf");
        const QString idx = QString::fromStdString(names.front());
        QTreeWidgetItem* idxNode = new QTreeWidgetItem(animals, QStringList{idx});
        dblClick(*w, idxNode);
        trv::Table& t = w->ws().CurrentTable();
        QVERIFY(t.active());
        QCOMPARE(QString::fromStdString(t.tableName()), QString("animals.dbf"));
        QCOMPARE(QString::fromStdString(t.indexName()), idx);
        QCOMPARE(w->statusPanel(3), idx);
        QCOMPARE(ex.Panel3->text(), QString(" Indexes"));

        // The table node of the table open on an index: back to the natural
        // order, the index list refreshed, the grid's Indexes submenu rebuilt.
        dblClick(*w, animals);
        QVERIFY(w->ws().CurrentTable().active());
        QCOMPARE(QString::fromStdString(w->ws().CurrentTable().indexName()), QString());
        QCOMPARE(w->statusPanel(3), QString());
        QStringList expected;
        for (const auto& n : names) expected << QString::fromStdString(n);
        std::sort(expected.begin(), expected.end(),
                  [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
        QCOMPARE(childTexts(animals), expected);
        QCOMPARE(ex.indexes2->actions().size(), expected.size());
        ex.indexes2->actions().front()->trigger();
        QCOMPARE(QString::fromStdString(w->ws().CurrentTable().indexName()), expected.front());
        QCOMPARE(w->statusPanel(3), expected.front());

        // Another table of the same directory replaces it.
        dblClick(*w, child(dir, "customer.dbf"));
        QCOMPARE(QString::fromStdString(w->ws().CurrentTable().tableName()), QString("customer.dbf"));
        QCOMPARE(w->ws().CurrentTable().field(2).tag(), 2);
    }

    void sameTableNameInTwoDatabasesReopens() {
        copyToData(sample_, {"customer.dbf", "customer.dbt"});
        auto w = makeForm();
        w->explorerBar().OpenTable("TRVDEMO", "customer.dbf", "");
        trv::Table* first = &w->ws().CurrentTable();
        QCOMPARE(QString::fromStdString(first->databaseName()), QString("TRVDEMO"));
        w->explorerBar().OpenTable(data(), "customer.dbf", "");
        QCOMPARE(QString::fromStdString(w->ws().CurrentTable().databaseName()), data());
        QVERIFY(w->ws().CurrentTable().active());
        QCOMPARE(w->ws().CurrentAlias, data());
    }

    void deleteTableAsksFirst() {
        copyToData(sample_, {"vendors.dbf", "vendors.fpt", "parts.dbf", "parts.fpt"});
        auto w = makeForm();
        QTreeWidgetItem* dir = listData(*w);
        QTreeWidgetItem* vendors = child(dir, "vendors.dbf");
        select(*w, vendors);

        dialogs_.answers = {platform::No};
        QTest::keyClick(w->explorerBar().tree1, Qt::Key_Delete);
        QCOMPARE(dialogs_.asked.size(), 1);
        QCOMPARE(dialogs_.asked[0].text, QString("Delete Table\nvendors.dbf"));
        QCOMPARE(dialogs_.asked[0].icon, platform::MsgIcon::Warning);
        QCOMPARE(dialogs_.asked[0].buttons, platform::Yes | platform::No);
        QCOMPARE(dialogs_.asked[0].position, std::optional<QPoint>(QPoint(25, 25)));
        QVERIFY(QFile::exists(data() + "vendors.dbf"));
        QVERIFY(w->ws().CurrentTable().active());  // the Delete key opened it
        QCOMPARE(dir->childCount(), 2);

        dialogs_.answers = {platform::Yes};
        w->TableDelete1->trigger();
        QVERIFY(!QFile::exists(data() + "vendors.dbf"));
        QVERIFY(!QFile::exists(data() + "vendors.fpt"));
        QVERIFY(QFile::exists(data() + "parts.dbf"));
        QCOMPARE(childTexts(dir), QStringList{"parts.dbf"});
        QVERIFY(!w->ws().CurrentTable().active());
        QVERIFY(!w->TablesMenu->menuAction()->isEnabled());
        QVERIFY(w->DBGrid1->isHidden());
    }

    void failedDeleteReopensQuietly() {
        copyToData(sample_, {"parts.dbf", "parts.fpt"});
        auto w = makeForm();
        QTreeWidgetItem* dir = listData(*w);
        dblClick(*w, child(dir, "parts.dbf"));
        // Another handle on the table: the engine refuses to delete it.
        trv::Table other(*session_);
        other.setDatabaseName(data().toStdString());
        other.setTableName("parts.dbf");
        other.open();
        dialogs_.answers = {platform::Yes};
        w->TableDelete1->trigger();
        QCOMPARE(dialogs_.asked.size(), 1);  // the question only: no error box
        QVERIFY(QFile::exists(data() + "parts.dbf"));
        QVERIFY(w->ws().CurrentTable().active());
        QCOMPARE(childTexts(dir), QStringList{"parts.dbf"});
    }

    void fileSystemDialogAddsDirectoryOnce() {
        copyToData(sample_, {"items.dbf", "orders.dbf"});
        auto w = makeForm();
        Explorer& ex = w->explorerBar();
        QTreeWidgetItem* fsNode = ex.topNode(explorer::FileSystem);
        dialogs_.fileToOpen = data() + "orders.dbf";
        dblClick(*w, fsNode);
        QCOMPARE(childTexts(fsNode), (QStringList{prog(), data()}));
        QCOMPARE(QString::fromStdString(w->ws().CurrentTable().tableName()), QString("orders.dbf"));
        QCOMPARE(ex.tree1->currentItem()->text(0), QString("orders.dbf"));
        dialogs_.fileToOpen = data() + "ITEMS.DBF";  // chosen in another case
        dblClick(*w, fsNode);
        QCOMPARE(childTexts(fsNode), (QStringList{prog(), data()}));
        QCOMPARE(QString::fromStdString(w->ws().CurrentTable().tableName()), QString("items.dbf"));
        // A file that is none of the directory's tables opens nothing.
        writeAll(data() + "readme.doc", "x");
        dialogs_.fileToOpen = data() + "readme.doc";
        dblClick(*w, fsNode);
        QVERIFY(!w->ws().CurrentTable().active());
        // Cancelled: nothing changes.
        dialogs_.fileToOpen.clear();
        dblClick(*w, fsNode);
        QCOMPARE(childTexts(fsNode).size(), 2);
    }

    void viewsListsViewFiles() {
        writeAll(prog() + "b.viw", "");
        writeAll(prog() + "A.viw", "");
        writeAll(prog() + "c.txt", "");
        auto w = makeForm();
        Explorer& ex = w->explorerBar();
        dblClick(*w, ex.topNode(explorer::Views));
        QCOMPARE(childTexts(ex.topNode(explorer::Views)), (QStringList{"A.viw", "b.viw"}));
        w->ws().CurrentAlias = "TRVDEMO";
        select(*w, ex.topNode(explorer::Views)->child(1));
        QCOMPARE(ex.Panel3->text(), QString(" Saved Views"));
        QVERIFY(!ex.Label1->text().isEmpty());
        QVERIFY(w->ws().CurrentAlias.isEmpty());
    }

    void gridEditsThroughTheEngine() {
        copyToData(sample_, {"customer.dbf", "customer.dbt"});
        auto w = makeForm({data() + "customer.dbf"});
        TableModel* m = w->MainDataSource;
        trv::Table& t = w->ws().CurrentTable();
        const int col = t.fieldByName("CITY").index();
        const QModelIndex cell = m->index(3, col);
        QVERIFY(m->flags(cell) & Qt::ItemIsEditable);
        QVERIFY(m->setData(cell, "Lahaina", Qt::EditRole));
        QCOMPARE(m->data(cell, Qt::DisplayRole).toString(), QString("Lahaina"));
        // A value the field cannot hold is refused with the engine's message.
        const int custno = t.fieldByName("CUSTNO").index();
        QVERIFY(!m->setData(m->index(3, custno), "not a number", Qt::EditRole));
        QCOMPARE(dialogs_.asked.size(), 1);
        QCOMPARE(dialogs_.asked[0].icon, platform::MsgIcon::Error);
        w->close();

        trv::Table back(*session_);
        back.setDatabaseName(data().toStdString());
        back.setTableName("customer.dbf");
        back.open();
        std::vector<trv::Value> row;
        back.readRow(3, row);
        QCOMPARE(QString::fromStdString(row[back.fieldByName("CITY").fieldNo()].toText()), QString("Lahaina"));
    }

    void readOnlyOptionLocksTheGrid() {
        copyToData(sample_, {"customer.dbf", "customer.dbt"});
        auto w = makeForm({data() + "customer.dbf"});
        w->ROnly1->trigger();
        QVERIFY(w->ws().ReadOnlyData);
        QModelIndex cell = w->MainDataSource->index(0, 1);
        QVERIFY(!(w->MainDataSource->flags(cell) & Qt::ItemIsEditable));
        QVERIFY(!w->MainDataSource->setData(cell, "x", Qt::EditRole));
        w->ROnly1->trigger();
        QVERIFY(w->MainDataSource->flags(cell) & Qt::ItemIsEditable);
    }

    void commandStateOfTableAndQuery() {
        auto w = makeForm({sample_ + "/customer.dbf"});
        auto enabled = [&] {
            return QList<bool>{w->ModeMenu->menuAction()->isEnabled(), w->TablesMenu->menuAction()->isEnabled(),
                               w->IndexesMenu->menuAction()->isEnabled(), w->FieldsMenu->menuAction()->isEnabled(),
                               w->FilterMenu->menuAction()->isEnabled(), w->ShowDel1->isEnabled(),
                               w->speedbatch->isEnabled(), w->speedorg->isEnabled(), w->DBGrid1->isVisibleTo(w.get())};
        };
        QCOMPARE(enabled(), (QList<bool>{true, true, true, true, true, true, true, true, true}));

        // An SQL query over the same directory: no table commands, "SQL" for the index.
        w->ResetDataSets();
        trv::Query& q = w->ws().CurrentQuery();
        w->ws().setCurrentDataSet(&q);
        q.setDatabaseName(sample_.toStdString());
        q.setSqlText("select CUSTNO, COMPANY from customer");
        q.open();
        w->UpdateCommandState();
        QCOMPARE(enabled(), (QList<bool>{true, false, false, true, true, false, true, true, true}));
        QCOMPARE(w->statusPanel(1), sample_);
        QCOMPARE(w->statusPanel(3), QString("SQL"));
        QCOMPARE(w->MainDataSource->columnCount(), 2);
        QVERIFY(w->MainDataSource->rowCount() > 0);
        // Read Only unchecked: a query of one table is live, its cells editable.
        QVERIFY(q.live());
        QVERIFY(w->MainDataSource->flags(w->MainDataSource->index(0, 1)) & Qt::ItemIsEditable);

        w->DropConnection1->trigger();
        QCOMPARE(enabled(), (QList<bool>{false, false, false, false, false, false, false, false, false}));
        QCOMPARE(w->MainDataSource->rowCount(), 0);
    }

    void optionsAndCommands() {
        auto w = makeForm();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        // Explorer bar: narrower than 200 -> 200, else 1.
        w->ExplorerBarClick();
        QCOMPARE(w->splitter->sizes().front(), 1);
        w->ExplorerBarClick();
        QCOMPARE(w->splitter->sizes().front(), 200);
        // Full screen hides the tool and status bars; off gives them back.
        w->FullScreen1->trigger();
        QCOMPARE(w->Panel1->height(), 0);
        QCOMPARE(w->Panel4->maximumHeight(), 0);
        w->FullScreen1->trigger();
        QCOMPARE(w->Panel1->maximumHeight(), 35);
        QCOMPARE(w->Panel4->maximumHeight(), 27);
        // About names the program and its build date.
        w->About1->trigger();
        QCOMPARE(dialogs_.asked.size(), 1);
        QVERIFY(dialogs_.asked[0].text.startsWith("TRV40 v4.3\nBuild "));
        QVERIFY(QRegularExpression("Build \\d{4}\\.\\d{2}\\.\\d{2}$").match(dialogs_.asked[0].text).hasMatch());
        // The configuration utility is started, found through DLLPATH.
        QTemporaryDir tools;
        writeAll(tools.filePath("trvcfg"), "");
        session_->config().write("Engine", "DLLPATH", ("/nowhere;" + tools.path()).toStdString());
        w->BDEConfig1->trigger();
        QCOMPARE(w->BdePath, tools.path());
        QCOMPARE(shell_.ran.last(), tools.filePath("trvcfg"));
        // Drop Connection forgets the database.
        w->ws().CurrentAlias = "TRVDEMO";
        w->DropConnection1->trigger();
        QVERIFY(w->ws().CurrentAlias.isEmpty());
        w->close();
    }

    // The main window paints numbers against their bounds: colours and, with
    // Three-D, frames; the selected cell neither. Read back from the pixels.
    void gridPaintsNumbersAgainstTheirBounds() {
        writeNumbers(*session_, data(), "numbers.dbf");
        auto w = makeForm({data() + "numbers.dbf"});
        w->resize(1000, 560);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        TableModel* m = w->MainDataSource;
        const int qty = m->columnOf(&w->ws().CurrentTable().fieldByName("QTY"));
        TKXDBGrid* g = w->DBGrid1;
        const QRgb dark = g->palette().color(QPalette::Dark).rgb();
        auto look = [&](int row) {
            const QImage img = g->viewport()->grab().toImage();
            const QRect r = g->visualRect(m->index(row, qty));
            struct { bool red = false, blue = false; QRgb topLeft, bottomRight; } seen;
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x) {
                    const QColor c = img.pixelColor(x, y);
                    seen.red |= c.red() > 200 && c.green() < 80 && c.blue() < 80;
                    seen.blue |= c.blue() > 200 && c.red() < 80 && c.green() < 80;
                }
            seen.topLeft = img.pixel(r.topLeft());
            seen.bottomRight = img.pixel(r.right() - 1, r.bottom());
            return seen;
        };
        g->setCurrentIndex(m->index(5, 0));
        auto neg = look(0), zero = look(1), pos = look(2), null = look(3);
        QVERIFY(neg.red && !neg.blue && neg.topLeft == dark);  // lowered: dark on top
        QVERIFY(!zero.red && !zero.blue && zero.topLeft != dark && zero.bottomRight != dark);
        QVERIFY(pos.blue && !pos.red && pos.bottomRight == dark && pos.topLeft != dark);  // raised
        QVERIFY(!null.red && !null.blue);  // painted "0"
        // Selected: highlight text, no frame.
        g->setCurrentIndex(m->index(0, qty));
        auto sel = look(0);
        QVERIFY(!sel.red && sel.topLeft != dark);
        // Three-D off: colours stay, frames go.
        g->setCurrentIndex(m->index(5, 0));
        w->ThreeD1->trigger();
        QVERIFY(!w->ThreeDCells);
        neg = look(0);
        QVERIFY(neg.red && neg.topLeft != dark);
        w->ThreeD1->trigger();

        // The picture of the window with bounds and decimals set.
        trv::Table& t = w->ws().CurrentTable();
        w->ws().FieldSettings[size_t(t.fieldByName("PRICE").tag())] = FieldSetting{2, -2, 5, {}};
        w->ws().FieldSettings[size_t(t.fieldByName("SOLD").tag())].MinValue = 45350;  // 2024-02-28
        w->ws().FieldSettings[size_t(t.fieldByName("SOLD").tag())].MaxValue = 45500;
        g->setCurrentIndex(m->index(2, qty));
        QApplication::processEvents();
        QDir().mkpath(TRV_SCREENSHOT_DIR);
        QVERIFY(w->grab().save(TRV_SCREENSHOT_DIR "/grid_numbers.png"));
        w->close();
    }

    void popupFollowsTheSelectedField() {
        writeNumbers(*session_, data(), "numbers.dbf");
        auto w = makeForm({data() + "numbers.dbf"});
        TableModel* m = w->MainDataSource;
        auto enabled = [&](const char* field) {
            w->DBGrid1->setCurrentIndex(m->index(0, m->columnOf(&w->ws().CurrentTable().fieldByName(field))));
            w->Pop1Popup();
            return QList<bool>{w->Hide1->isEnabled(),    w->Detail1->isEnabled(),  w->Decimals1->isEnabled(),
                               w->Properties1->isEnabled(), w->Refresh1->isEnabled(), w->Open1->isEnabled(),
                               w->explorerBar().indexes2->menuAction()->isEnabled()};
        };
        QCOMPARE(w->Pop1->actions().size(), 7);
        QCOMPARE(enabled("NAME"), (QList<bool>{true, false, false, true, true, true, true}));
        QCOMPARE(enabled("PRICE"), (QList<bool>{true, false, true, true, true, false, true}));
        QCOMPARE(enabled("SOLD"), (QList<bool>{true, false, false, true, true, false, true}));

        // 0.00 sets the field's decimals.
        enabled("RATE");
        w->Decimals1->trigger();
        QCOMPARE(w->ws().FieldSettings[size_t(w->ws().CurrentTable().fieldByName("RATE").tag())].Decimals, uint8_t(2));

        // Refresh re-reads the table: a record appended elsewhere shows.
        {
            trv::Table other(*session_);
            other.setDatabaseName(data().toStdString());
            other.setTableName("numbers.dbf");
            other.open();
            other.append();
            other.fieldByName("NAME").setAsString("late");
            other.post();
        }
        w->Refresh1->trigger();
        QCOMPARE(m->rowCount(), 41);
    }

    void hidingNeverTakesTheLastColumn() {
        writeNumbers(*session_, data(), "numbers.dbf");
        auto w = makeForm({data() + "numbers.dbf"});
        TableModel* m = w->MainDataSource;
        trv::Table& t = w->ws().CurrentTable();
        w->DBGrid1->setCurrentIndex(m->index(0, 1));
        w->Hide1->trigger();
        QVERIFY(!t.fieldByName("QTY").visible());
        QCOMPARE(m->columnCount(), 4);
        QCOMPARE(m->fieldAt(1), &t.fieldByName("PRICE"));  // the columns close up
        while (m->columnCount() > 1) {
            w->DBGrid1->setCurrentIndex(m->index(0, 0));
            w->Hide1->trigger();
        }
        w->DBGrid1->setCurrentIndex(m->index(0, 0));
        w->Hide1->trigger();
        QCOMPARE(m->columnCount(), 1);
        QVERIFY(m->fieldAt(0)->visible());
    }

    void openHandsAddressesToTheDesktop() {
        writeNumbers(*session_, data(), "numbers.dbf");
        auto w = makeForm({data() + "numbers.dbf"});
        TableModel* m = w->MainDataSource;
        auto open = [&](int row) {
            w->DBGrid1->setCurrentIndex(m->index(row, 0));
            w->Open1->trigger();
        };
        shell_.opened.clear();
        open(0);  // plain text
        open(4);  // neither "://" nor "@"
        QVERIFY(shell_.opened.isEmpty());
        open(1);
        open(2);
        QCOMPARE(shell_.opened, (QStringList{"http://example.org/Sales/Q1.html", "mailto:sales@example.org"}));
        QVERIFY(dialogs_.asked.isEmpty());
        shell_.opens = false;
        open(2);
        shell_.opens = true;
        QCOMPARE(dialogs_.asked.size(), 1);
        QCOMPARE(dialogs_.asked[0].text, QString("Cannot open sales@example.org!"));
        // Fields > Open does the same.
        w->DBGrid1->setCurrentIndex(m->index(1, 0));
        w->FieldOpen1->trigger();
        QCOMPARE(shell_.opened.size(), 4);
    }

    void screenshot() {
        auto w = makeForm({sample_ + "/customer.dbf"});
        w->resize(1000, 560);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        Explorer& ex = w->explorerBar();
        dblClick(*w, ex.topNode(explorer::Aliases));
        select(*w, ex.topNode(explorer::Aliases)->child(0));
        ex.tree1DblClick();
        select(*w, child(ex.topNode(explorer::Aliases)->child(0), "customer.dbf"));
        ex.tree1DblClick();
        QApplication::processEvents();
        QDir().mkpath(TRV_SCREENSHOT_DIR);
        QVERIFY(w->grab().save(TRV_SCREENSHOT_DIR "/mainwindow.png"));
        w->close();
    }
};

QTEST_MAIN(MainWindowTest)
#include "mainwindow_test.moc"
