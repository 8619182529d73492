// Create table and add field: the statements both windows build, the type
// lists, and the windows driven as a user would over a directory of table
// files, a SQLite database and PostgreSQL, with the tables checked through
// the engine afterwards.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <memory>

#include "app/mainwindow.h"
#include "controls/kxsgrid.h"
#include "engine/session.h"
#include "engine/sql/query.h"
#include "engine/table.h"
#include "platform/dialogs.h"
#include "tables/addfield.h"
#include "tables/addfieldlogic.h"
#include "tables/createtable.h"
#include "tables/createtablelogic.h"
#include "tables/fieldtypes.h"
#include "tests/engine/sql_server.h"
#include "workspace/tablemodel.h"
#include "workspace/workspace.h"

using createtable::FieldRow;
using T = trv::FieldType;
// Registering the vector type lets the data-driven createStatement rows carry FieldRow lists
// through addColumn and QFETCH.
Q_DECLARE_METATYPE(std::vector<FieldRow>)

namespace {

// This version records only message texts and always answers Ok. Tests compare asked against an
// empty list to prove no message appeared.
class ScriptedDialogs : public platform::Dialogs {
public:
    QStringList asked;
    int message(QWidget*, const platform::Message& m) override {
        asked << m.text;
        return platform::Ok;
    }
    QString openFileName(QWidget*, const QString&, const QString&) override { return {}; }
    bool chooseFont(QWidget*, QFont&, int, int) override { return false; }
};

// What the engine reports for one field when a table is read back. decimals come from the field's
// definition.
struct FieldShape {
    QString name;
    T type;
    int size;
    int decimals;
};

// Opens a separate handle on the same session by alias and table name, so the check goes through
// the engine and not through the window's own table.
QList<FieldShape> shapeOf(trv::Session& s, const QString& alias, const QString& table) {
    trv::Table t(s);
    t.setDatabaseName(alias.toStdString());
    t.setTableName(table.toStdString());
    t.open();
    QList<FieldShape> r;
    for (const trv::Field* f : t.fields())
        r.push_back({QString::fromStdString(f->name()), f->dataType(), f->size(), f->def().decimals});
    return r;
}

QStringList names(const trv::DataSet& ds) {
    QStringList r;
    for (const trv::Field* f : ds.fields()) r << QString::fromStdString(f->name());
    return r;
}

// Copies every file whose name is the stem plus an extension, for example orders.db with its
// companions. It returns false on the first copy that fails; toDir must end with a slash, as
// data() does.
bool copyTable(const QString& from, const QString& toDir, const QString& stem) {
    const QDir src(from);
    for (const QString& f : src.entryList({stem + ".*"}, QDir::Files))
        if (!QFile::copy(src.filePath(f), toDir + f)) return false;
    return true;
}

} // namespace

// Each slot gets its own program directory (via TRV_PROGRAM_DIR), data directory and session from
// init().
class CreateTableTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> progDir_, dataDir_;
    std::unique_ptr<trv::Session> session_;
    ScriptedDialogs dialogs_;

    QString data() const { return dataDir_->path() + "/"; }

    // Picks a type the way a user does: a click on the Data Type cell, the
    // entry in the list laid over it, Enter.
    static void chooseType(Tcrtbl& w, int row, const QString& type) {
        // Note the argument order: setCurrentCell takes row then column, while sg1Click, Cells and
        // setCells take column then row.
        w.sg1->setCurrentCell(row, createtable::ColType);
        w.sg1Click(createtable::ColType, row);
        // A window that was never shown is accepted, because the Access window in
        // createWindowRules is only constructed.
        QVERIFY(w.typecombo->isVisible() || !w.isVisible());
        const auto found = w.typecombo->findItems(type, Qt::MatchExactly);
        QVERIFY2(!found.isEmpty(), qPrintable(type));
        w.typecombo->setCurrentItem(found.first());
        // Enter commits the highlighted type into the Data Type cell and hides the list.
        QTest::keyClick(w.typecombo, Qt::Key_Return);
    }
    static void fillRow(Tcrtbl& w, int row, const QString& name, const QString& type, const QString& size = {},
                        const QString& scale = {}) {
        while (w.sg1->RowCount() <= row) w.sg1->setRowCount(w.sg1->RowCount() + 1);
        w.sg1->setCells(createtable::ColName, row, name);
        chooseType(w, row, type);
        // Size and Scale are written after the type, because choosing a type overwrites them with
        // its defaults. Null arguments keep those defaults.
        if (!size.isNull()) w.sg1->setCells(createtable::ColSize, row, size);
        if (!scale.isNull()) w.sg1->setCells(createtable::ColScale, row, scale);
    }
    // The data directory serves as the alias, with the STANDARD driver for Paradox and dBase
    // files.
    void useDirectory(Workspace& ws) {
        ws.CurrentAlias = data();
        ws.CurrentDriver = "STANDARD";
    }
    void openTable(Workspace& ws, const QString& alias, const QString& driver, const QString& table) {
        // Earlier datasets are reset, and the current table is made the current dataset before it
        // is opened.
        ws.ResetDataSets();
        ws.setCurrentDataSet(&ws.CurrentTable());
        ws.CurrentAlias = alias;
        ws.CurrentDriver = driver;
        trv::Table& t = ws.CurrentTable();
        t.setDatabaseName(alias.toStdString());
        t.setTableName(table.toStdString());
        t.open();
        // Tags are set to each field's index, so FieldSettings can be indexed by tag as the
        // presentation tests do.
        for (int i = 0; i < t.fieldCount(); ++i) t.field(i).setTag(i);
    }
    static void addField(Taddfrm& w, const QString& type, const QString& name, const QString& x = {},
                         const QString& y = {}, const QString& n = {}) {
        // findText needs the exact template text. The compare catches a name that is not in the
        // list, which would otherwise leave the previous type selected.
        w.typecombo->setCurrentIndex(w.typecombo->findText(type));
        QCOMPARE(w.typecombo->currentText(), type);
        w.parx->setText(x);
        w.pary->setText(y);
        w.parn->setText(n);
        w.Edit1->setText(name);
        // The add button must already be enabled, so the caller must supply every parameter the
        // type needs.
        QVERIFY(w.addbtn->isEnabled());
        QTest::mouseClick(w.addbtn, Qt::LeftButton);
    }

private slots:
    void initTestCase() { platform::setDialogs(&dialogs_); }
    void cleanupTestCase() { platform::setDialogs(nullptr); }
    void init() {
        progDir_ = std::make_unique<QTemporaryDir>();
        dataDir_ = std::make_unique<QTemporaryDir>();
        qputenv("TRV_PROGRAM_DIR", progDir_->path().toUtf8());
        session_ = std::make_unique<trv::Session>();
        dialogs_.asked.clear();
        // IsDbfTable is static and shared by every Taddfrm. The Access window leaves it as it was,
        // so each test starts it from false.
        Taddfrm::IsDbfTable = false;
    }

    // ---- the statements, without windows ----

    void createStatement_data() {
        QTest::addColumn<QString>("table");
        QTest::addColumn<std::vector<FieldRow>>("rows");
        QTest::addColumn<QStringList>("lines");
        // For this list the expected lines are built field by field, for example AMOUNT NUMERIC
        // with 20 and 4 becomes "AMOUNT NUMERIC (20,4),". Only the last line closes the
        // parenthesis.
        const std::vector<FieldRow> employee = {
            {"ID", "INTEGER", "", ""}, {"NAME", "CHARACTER", "50", ""}, {"AMOUNT", "NUMERIC", "20", "4"},
            {"NOTES", "BLOB(Memo)", "0", "1"}};
        QTest::newRow("employee") << "EMPLOYEE" << employee
                                  << QStringList{"CREATE TABLE EMPLOYEE (", "ID INTEGER,", "NAME CHARACTER (50),",
                                                 "AMOUNT NUMERIC (20,4),", "NOTES BLOB (0,1))"};
        QTest::newRow("file name quoted") << "new.db" << std::vector<FieldRow>{{"A", "DATE", "", ""}}
                                          << QStringList{"CREATE TABLE \"new.db\" (", "A DATE)"};
        // Rows missing either a name or a type are skipped wherever they stand. B has a size but
        // no type and is left out too.
        QTest::newRow("rows without name or type, also after the last")
            << "T"
            << std::vector<FieldRow>{{"A", "INTEGER", "", ""}, {"", "DATE", "", ""}, {"B", "", "5", ""},
                                     {"C", "BOOLEAN", "", ""}, {"", "", "", ""}, {"D", "", "", ""}}
            << QStringList{"CREATE TABLE T (", "A INTEGER,", "C BOOLEAN)"};
        // With no usable row, only the opening line is produced. The statement is left for the
        // engine to reject, as createsParadoxAndDbaseTables checks.
        QTest::newRow("no field at all") << "T" << std::vector<FieldRow>{{"", "", "", ""}}
                                         << QStringList{"CREATE TABLE T ("};
        // Access entries carry a hint in parentheses that is cut, so "Counter(autoinc)" becomes
        // "Counter".
        QTest::newRow("access hints cut")
            << "T" << std::vector<FieldRow>{{"ID", "Counter(autoinc)", "", ""}, {"PIC", "Binary", "1024", ""}}
            << QStringList{"CREATE TABLE T (", "ID Counter,", "PIC Binary (1024))"};
        QTest::newRow("bytes keeps its 0") << "T" << std::vector<FieldRow>{{"B", "BYTES", "0", ""}}
                                           << QStringList{"CREATE TABLE T (", "B BYTES (0))"};
        QTest::newRow("scale without size left to the engine")
            << "T" << std::vector<FieldRow>{{"N", "NUMERIC", "", "4"}} << QStringList{"CREATE TABLE T (", "N NUMERIC (,4))"};
    }
    void createStatement() {
        QFETCH(QString, table);
        QFETCH(std::vector<FieldRow>, rows);
        QTEST(createtable::buildStatement(table, rows), "lines");
    }

    void createRules() {
        // Row numbers are three digits with leading zeros; 1000 wraps to "000".
        QCOMPARE(createtable::rowNumber(1), "001");
        QCOMPARE(createtable::rowNumber(7), "007");
        QCOMPARE(createtable::rowNumber(999), "999");
        QCOMPARE(createtable::rowNumber(1000), "000");
        QCOMPARE(createtable::caption("DBDEMOS", "STANDARD"), "TRV40:Create Table in DBDEMOS[STANDARD]");
        QVERIFY(createtable::label3Text("STANDARD").startsWith("Paradox / dBase Tables are created\n"));
        QVERIFY(createtable::label3Text("POSTGRESQL").isEmpty());
        // Create is enabled only when both arguments are non-empty.
        QVERIFY(!createtable::createEnabled("", "ID"));
        QVERIFY(!createtable::createEnabled("T", ""));
        QVERIFY(createtable::createEnabled("T", "ID"));
        // The list lies below the cell's top when it fits in the grid, else ends at the cell's bottom.
        QCOMPARE(createtable::listTop(20, 43, 125, 300), 22);
        // In the second case a list of 125 placed just below 200 would run past 300, so it is
        // placed to end at the cell instead and starts at 100.
        QCOMPARE(createtable::listTop(200, 223, 125, 300), 100);
        // Size and Scale cells are selectable only when they hold a value; Name cells always are.
        QVERIFY(createtable::cellSelectable(createtable::ColSize, "20"));
        QVERIFY(!createtable::cellSelectable(createtable::ColScale, ""));
        QVERIFY(createtable::cellSelectable(createtable::ColName, ""));
        using L = createtable::CellLines;
        QCOMPARE(createtable::cellLines(createtable::ColName, "", ""), (L{true, true, false}));
        QCOMPARE(createtable::cellLines(createtable::ColSize, "", "50"), L{});
        QCOMPARE(createtable::cellLines(createtable::ColSize, "50", ""), (L{true, true, true}));
        QCOMPARE(createtable::cellLines(createtable::ColScale, "4", "4"), (L{true, true, false}));
        const auto general = createtable::typeList("STANDARD");
        const auto access = createtable::typeList("MSACCESS");
        QCOMPARE(general.size(), size_t(18));
        QCOMPARE(access.size(), size_t(12));
        // The Memo entry brings a default scale of 1, which gives the "NOTES BLOB (0,1)" line of
        // the employee statement.
        QCOMPARE(general[8].name, "BLOB(Memo)");
        QCOMPARE(general[8].scale, "1");
        QCOMPARE(access[8].size, "1024");
        // No Access type supplies a scale, so the Scale cell stays empty for every Access row.
        for (const auto& t : access) QVERIFY(t.scale.isEmpty());
    }

    void expandTemplate_data() {
        QTest::addColumn<QString>("templ");
        QTest::addColumn<QStringList>("xyn");
        QTest::addColumn<QString>("expanded");
        QTest::newRow("numeric") << "NUMERIC(:x,:y)" << QStringList{"10", "2", ""} << "NUMERIC(10,2)";
        QTest::newRow("memo") << "BLOB(:n,1)" << QStringList{"", "", "240"} << "BLOB(240,1)";
        QTest::newRow("as typed") << "CHARACTER(:n)" << QStringList{"", "", "ab c"} << "CHARACTER(ab c)";
        QTest::newRow("no marker") << "DATE" << QStringList{"1", "2", "3"} << "DATE";
        // Only the first occurrence of a marker is replaced, so the second ":n" stays in the text.
        QTest::newRow("first marker only") << "X(:n,:n)" << QStringList{"", "", "7"} << "X(7,:n)";
    }
    void expandTemplate() {
        QFETCH(QString, templ);
        QFETCH(QStringList, xyn);
        QTEST(addfield::expandTemplate(templ, xyn[0], xyn[1], xyn[2]), "expanded");
    }

    // Templates are expanded before being appended after ADD. STANDARD quotes a file table name,
    // while other drivers use it bare.
    void alterStatement() {
        QCOMPARE(addfield::buildStatement("STANDARD", "orders.db", "QTY", "NUMERIC(:x,:y)", "10", "2", ""),
                 (QStringList{"ALTER TABLE \"orders.db\"", " ADD QTY NUMERIC(10,2)"}));
        QCOMPARE(addfield::buildStatement("POSTGRESQL", "orders", "NOTE", "CHARACTER(:n)", "", "", "30"),
                 (QStringList{"ALTER TABLE orders", " ADD NOTE CHARACTER(30)"}));
        // The Access template "Text" has no markers, so the given 1, 2 and 3 are ignored.
        QCOMPARE(addfield::buildStatement("MSACCESS", "Orders", "F", "Text", "1", "2", "3"),
                 (QStringList{"ALTER TABLE Orders", " ADD F Text"}));
    }

    void addFieldLists() {
        // The second argument says whether the table is dBase. The dBase list drops seven types
        // the Paradox list has, leaving 12 of 19.
        const QStringList paradox = addfield::typeList("STANDARD", false);
        const QStringList dbase = addfield::typeList("STANDARD", true);
        QCOMPARE(paradox.size(), 19);
        QCOMPARE(dbase.size(), 12);
        for (const char* gone : {"DECIMAL(:x,:y)", "VARCHAR(:n)", "BLOB(:n,3)", "BLOB(:n,5)", "TIME", "TIMESTAMP", "BYTES(:n)"}) {
            QVERIFY(paradox.contains(gone));
            QVERIFY(!dbase.contains(gone));
        }
        // The Access list has 12 entries even when the dBase flag is true.
        QCOMPARE(addfield::typeList("MSACCESS", true).size(), 12);
        QCOMPARE(fieldtypes::DbaseTypeNames()[0], "Number(6,10)");
        QCOMPARE(fieldtypes::ParadoxTypeNames()[15], "Timestamp");

        // Only for dBase does the caption keep the "(x,y)" of the type's display name.
        QCOMPARE(addfield::groupCaption("STANDARD", true, "NUMERIC(:x,:y)"), "Field Type Number(x,y)");
        QCOMPARE(addfield::groupCaption("STANDARD", false, "NUMERIC(:x,:y)"), "Field Type Number");
        QCOMPARE(addfield::groupCaption("POSTGRESQL", false, "BLOB(:n,1)"), "Field Type Memo");
        QCOMPARE(addfield::groupCaption("MSACCESS", false, "Text"), QString());
        // The extension check ignores case and looks only at the last path element, so a directory
        // named dir.dbf does not count.
        QVERIFY(addfield::isDbfTable("x.DbF"));
        QVERIFY(!addfield::isDbfTable("x.db"));
        QVERIFY(!addfield::isDbfTable("dir.dbf/x"));

        struct Case {
            const char* driver;
            const char* type;
            const char *x, *y, *n, *name;
            bool enabled;
        };
        const Case cases[] = {
            {"STANDARD", "CHARACTER(:n)", "", "", "", "F", false}, {"STANDARD", "CHARACTER(:n)", "", "", "20", "F", true},
            {"STANDARD", "NUMERIC(:x,:y)", "10", "", "", "F", false}, {"STANDARD", "NUMERIC(:x,:y)", "10", "2", "", "F", true},
            {"STANDARD", "DATE", "", "", "", "", false},              {"STANDARD", "DATE", "", "", "", "F", true},
            {"MSACCESS", "Text", "", "", "", "F", true},
        };
        // Add needs a field name plus every parameter the type uses: x and y for NUMERIC, n for
        // CHARACTER, nothing for DATE or any Access type.
        for (const Case& c : cases) {
            const addfield::Params p = addfield::paramsFor(c.driver, c.type);
            QCOMPARE(addfield::addEnabled(p, c.x, c.y, c.n, c.name), c.enabled);
        }
        QVERIFY(addfield::paramsFor("STANDARD", "NUMERIC(:x,:y)").xy);
        QVERIFY(addfield::paramsFor("STANDARD", "BYTES(:n)").n);
        const addfield::Params access = addfield::paramsFor("MSACCESS", "Text");
        QVERIFY(!access.xy && !access.n);
    }

    // ---- the create-table window ----

    void createWindowRules() {
        Workspace ws(*session_);
        useDirectory(ws);
        Tcrtbl w(ws);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The caption carries the alias, here the data directory path, and the driver in brackets.
        QCOMPARE(w.windowTitle(), "TRV40:Create Table in " + data() + "[STANDARD]");
        QVERIFY(w.Label3->text().contains("*.DB or *.DBF."));
        // Column 0 holds row numbers and row 0 the headings, so Cells(0, 1) is the first row's
        // number.
        QCOMPARE(w.sg1->Cells(0, 1), "001");
        QCOMPARE(w.sg1->Cells(2, 0), "Data Type");
        QCOMPARE(w.typecombo->count(), 18);
        QVERIFY(!w.crtbtn->isEnabled());

        // Types put their defaults in, overwriting the old ones; a type without
        // any leaves Size and Scale empty and unselectable.
        fillRow(w, 1, "AMOUNT", "NUMERIC");
        // NUMERIC fills Size and Scale with its defaults of 20 and 4, and the list closes after
        // Enter.
        QCOMPARE(w.sg1->Cells(3, 1), "20");
        QCOMPARE(w.sg1->Cells(4, 1), "4");
        QVERIFY(!w.typecombo->isVisible());
        chooseType(w, 1, "DATE");
        QCOMPARE(w.sg1->Cells(2, 1), "DATE");
        QCOMPARE(w.sg1->Cells(3, 1), "");
        // DATE has no size, so the empty Size cell is not selectable and the current cell falls
        // back to the Name column.
        w.sg1->setCurrentCell(1, createtable::ColSize);
        QCOMPARE(w.sg1->currentColumn(), int(createtable::ColName));
        // CHARACTER supplies a default size, so its Size cell can be selected.
        chooseType(w, 1, "CHARACTER");
        w.sg1->setCurrentCell(1, createtable::ColSize);
        QCOMPARE(w.sg1->currentColumn(), int(createtable::ColSize));
        // Clicking the Data Type cell again selects its current type in the list.
        w.sg1Click(createtable::ColType, 1);
        QCOMPARE(w.typecombo->currentItem()->text(), "CHARACTER");
        QVERIFY(w.typecombo->isVisible());
        // The screenshot goes to a build-defined directory while the type list is open over the
        // grid.
        QVERIFY(QDir().mkpath(TRV_SCREENSHOT_DIR));
        QVERIFY(w.grab().save(TRV_SCREENSHOT_DIR "/createtable.png"));
        // A click in another column hides the list.
        w.sg1Click(createtable::ColName, 1);
        QVERIFY(!w.typecombo->isVisible());

        w.tblname->setText("T");
        QVERIFY(w.crtbtn->isEnabled());

        // Down on the last row adds one; Up on an empty row from 2 on takes the last away.
        w.sg1->setFocus();
        w.sg1->setCurrentCell(1, createtable::ColName);
        QTest::keyClick(w.sg1, Qt::Key_Down);
        QCOMPARE(w.sg1->RowCount(), 3);
        QCOMPARE(w.sg1->currentRow(), 2);
        w.sg1Click(createtable::ColName, 2);
        QCOMPARE(w.sg1->Cells(0, 2), "002");
        // Up from the empty row 2 removes it, leaving two rows.
        QTest::keyClick(w.sg1, Qt::Key_Up);
        QCOMPARE(w.sg1->RowCount(), 2);

        // A click on the explanation clears the grid, row numbers stay.
        QTest::keyClick(w.sg1, Qt::Key_Down);
        fillRow(w, 2, "B", "INTEGER");
        // The explanation label clears every cell except the row numbers but keeps the row count.
        // With the name gone, Create is disabled again.
        QTest::mouseClick(w.Label3, Qt::LeftButton);
        QCOMPARE(w.sg1->RowCount(), 2);
        QCOMPARE(w.sg1->Cells(1, 1), "");
        QCOMPARE(w.sg1->Cells(3, 1), "");
        QCOMPARE(w.sg1->Cells(0, 1), "001");
        QVERIFY(!w.crtbtn->isEnabled());

        // The Access list.
        ws.CurrentDriver = "MSACCESS";
        // This window is never shown; chooseType tolerates that.
        Tcrtbl a(ws);
        QCOMPARE(a.typecombo->count(), 12);
        QVERIFY(a.Label3->text().isEmpty());
        fillRow(a, 1, "P", "Binary");
        // Binary's default size of 1024 is filled in and no scale is added.
        QCOMPARE(a.sg1->Cells(3, 1), "1024");
        QCOMPARE(a.sg1->Cells(4, 1), "");
    }

    // EMPLOYEE.DB and new.dbf made through the window, checked through the engine.
    void createsParadoxAndDbaseTables() {
        Workspace ws(*session_);
        useDirectory(ws);
        Tcrtbl w(ws);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        fillRow(w, 1, "ID", "INTEGER");
        fillRow(w, 2, "NAME", "CHARACTER");
        fillRow(w, 3, "AMOUNT", "NUMERIC");
        fillRow(w, 4, "NOTES", "BLOB(Memo)");
        fillRow(w, 5, "HIRED", "DATE");
        // The .DB extension makes the table Paradox. The message list must stay empty, showing the
        // engine accepted the statement.
        w.tblname->setText("EMPLOYEE.DB");
        QVERIFY(w.crtbtn->isEnabled());
        QTest::mouseClick(w.crtbtn, Qt::LeftButton);
        QCOMPARE(dialogs_.asked, QStringList());
        QCOMPARE(w.CreatedTable, "EMPLOYEE.DB");
        QVERIFY(QFile::exists(data() + "EMPLOYEE.DB"));
        const auto px = shapeOf(*session_, data(), "EMPLOYEE.DB");
        QCOMPARE(px.size(), 5);
        QCOMPARE(px[0].name, "ID");
        QCOMPARE(px[0].type, T::Integer);
        QCOMPARE(px[1].type, T::String);
        // CHARACTER's default size of 50 reaches the file. NUMERIC comes back as Float, because a
        // Paradox number is a double.
        QCOMPARE(px[1].size, 50);
        QCOMPARE(px[2].type, T::Float);
        QCOMPARE(px[3].type, T::Memo);
        QCOMPARE(px[4].type, T::Date);

        // The window stays open with its fields; the next table is dBase by its name.
        w.tblname->setText("new.dbf");
        // Row 3 (AMOUNT) is given 10 and 2, which the dBase table keeps as its width and decimals.
        w.sg1->setCells(createtable::ColSize, 3, "10");
        w.sg1->setCells(createtable::ColScale, 3, "2");
        QTest::mouseClick(w.crtbtn, Qt::LeftButton);
        QCOMPARE(dialogs_.asked, QStringList());
        QCOMPARE(w.CreatedTable, "new.dbf");
        const auto dbf = shapeOf(*session_, data(), "new.dbf");
        QCOMPARE(dbf.size(), 5);
        QCOMPARE(dbf[1].type, T::String);
        QCOMPARE(dbf[1].size, 50);
        QCOMPARE(dbf[2].size, 10);
        QCOMPARE(dbf[2].decimals, 2);
        QCOMPARE(dbf[3].type, T::Memo);

        // A bare name is a Paradox table, opened by the name as typed.
        w.tblname->setText("PLAIN");
        QTest::mouseClick(w.crtbtn, Qt::LeftButton);
        QCOMPARE(dialogs_.asked, QStringList());
        QCOMPARE(w.CreatedTable, "PLAIN");
        QCOMPARE(shapeOf(*session_, data(), "PLAIN").size(), 5);
        w.tblname->setText("new.dbf");

        // A second create of the same table: the engine's message, nothing reported as created.
        QTest::mouseClick(w.crtbtn, Qt::LeftButton);
        QCOMPARE(dialogs_.asked.size(), 1);
        QVERIFY(!dialogs_.asked[0].isEmpty());
        QCOMPARE(w.CreatedTable, QString());
        QVERIFY(w.isVisible());
        QCOMPARE(w.sg1->Cells(1, 4), "NOTES");

        // No field line at all: the engine says what is wrong.
        dialogs_.asked.clear();
        // After clearing, row 1 has a name but no type. The statement is then the bare opening
        // line; the window still allows Create, and the engine's error is the single message.
        w.clrbtnClick();
        w.sg1->setCells(createtable::ColName, 1, "X");
        w.tblname->setText("empty.db");
        QVERIFY(w.crtbtn->isEnabled());
        QTest::mouseClick(w.crtbtn, Qt::LeftButton);
        QCOMPARE(dialogs_.asked.size(), 1);
        QCOMPARE(w.CreatedTable, QString());
        // No file may be left behind when the engine rejects the statement.
        QVERIFY(!QFile::exists(data() + "empty.db"));
    }

    // Mode > Create Table through the main window: the table joins the tree
    // under its directory and is opened.
    void mainWindowOpensTheCreatedTable() {
        QVERIFY(QFile::copy(QString(TRV_TESTDATA) + "/dbdemos/holdings.dbf", data() + "holdings.dbf"));
        Tform1 main(*session_, {});
        Explorer& ex = main.explorerBar();
        QTreeWidget* tree = ex.tree1;
        // The data directory is added by hand under the file-system top node. Listing its tables
        // finds the one copied file, holdings.dbf.
        auto* dirNode = new QTreeWidgetItem(QStringList{data()});
        ex.topNode(explorer::FileSystem)->addChild(dirNode);
        tree->setCurrentItem(dirNode);
        ex.ListTables();
        QCOMPARE(dirNode->childCount(), 1);
        // Selecting the table node is what sets CurrentAlias to the directory.
        tree->setCurrentItem(dirNode->child(0));
        QCOMPARE(main.ws().CurrentAlias, data());
        bool ran = false;
        // The create window runs modally, so it is driven from a zero-delay timer. ran proves the
        // lambda reached its end, since a failed QVERIFY inside it only returns from the lambda.
        QTimer::singleShot(0, [&] {
            auto* w = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            auto* crt = dynamic_cast<Tcrtbl*>(w);
            QVERIFY(crt);
            fillRow(*crt, 1, "CODE", "CHARACTER");
            crt->tblname->setText("codes.dbf");
            QTest::mouseClick(crt->crtbtn, Qt::LeftButton);
            ran = true;
            crt->closebtn->click();
        });
        main.CreateTable1->trigger();
        QVERIFY(ran);
        QCOMPARE(dialogs_.asked, QStringList());
        // After the window closes, the directory node is current again, its children include the
        // new table, and that table is open as the current table.
        QCOMPARE(tree->currentItem(), dirNode);
        QStringList children;
        for (int i = 0; i < dirNode->childCount(); ++i) children << dirNode->child(i)->text(0);
        QVERIFY(children.contains("codes.dbf"));
        QCOMPARE(QString::fromStdString(main.ws().CurrentTable().tableName()), "codes.dbf");
        QVERIFY(main.ws().CurrentTable().active());
        QCOMPARE(names(main.ws().CurrentTable()), QStringList{"CODE"});
    }

    // ---- the add-field window ----

    void addFieldWindowControls() {
        QVERIFY(copyTable(QString(TRV_TESTDATA) + "/dbdemos", data(), "holdings"));
        Workspace ws(*session_);
        openTable(ws, data(), "STANDARD", "holdings.dbf");
        Taddfrm w(ws);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.windowTitle(), "Add Field to holdings.dbf");
        // Opening the window on a .dbf table sets the shared dBase flag, giving the 12-entry list.
        QVERIFY(Taddfrm::IsDbfTable);
        QCOMPARE(w.typecombo->count(), 12);
        QCOMPARE(w.Edit1->text(), "FLD001");
        // The first type in the dBase list is SMALLINT, so the default name FLD001 alone is enough
        // to add.
        QVERIFY(w.addbtn->isEnabled());  // SMALLINT needs no parameter
        QVERIFY(!w.gbxy->isVisible() && !w.gbn->isVisible());

        w.typecombo->setCurrentIndex(w.typecombo->findText("NUMERIC(:x,:y)"));
        QCOMPARE(w.typegrp->title(), "Field Type Number(x,y)");
        QVERIFY(w.gbxy->isVisible() && !w.gbn->isVisible());
        // NUMERIC shows the x/y group and needs both values; clearing the name disables Add again.
        QVERIFY(!w.addbtn->isEnabled());
        w.parx->setText("10");
        QVERIFY(!w.addbtn->isEnabled());
        w.pary->setText("2");
        QVERIFY(w.addbtn->isEnabled());
        w.Edit1->clear();
        QVERIFY(!w.addbtn->isEnabled());

        w.typecombo->setCurrentIndex(w.typecombo->findText("CHARACTER(:n)"));
        QCOMPARE(w.typegrp->title(), "Field Type Character");
        QVERIFY(!w.gbxy->isVisible() && w.gbn->isVisible());
        w.Edit1->setText("F");
        QVERIFY(!w.addbtn->isEnabled());
        w.parn->setText("8");
        QVERIFY(w.addbtn->isEnabled());

        // An Access database: its plain names, no parameters, the flag left as it was.
        ws.CurrentDriver = "MSACCESS";
        Taddfrm a(ws);
        QCOMPARE(a.typecombo->count(), 12);
        QCOMPARE(a.typecombo->itemText(4), "Text");
        QVERIFY(Taddfrm::IsDbfTable);
        a.typecombo->setCurrentIndex(4);
        // isVisibleTo is used because this window is never shown, and plain isVisible would be
        // false for every child.
        QVERIFY(!a.gbxy->isVisibleTo(&a) && !a.gbn->isVisibleTo(&a));
        QVERIFY(a.addbtn->isEnabled());
        QCOMPARE(a.typegrp->title(), "Field Type");
    }

    // NUMERIC(10,2) into orders.db and into a dBase table: the field comes
    // last, the other fields keep their labels, visibility, order and settings,
    // the parameters are emptied for the next field.
    void addsFieldKeepingThePresentation_data() {
        QTest::addColumn<QString>("stem");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("labelled");
        QTest::addColumn<QString>("hidden");
        QTest::addColumn<QString>("moved");
        // Per table: a field to relabel, one to hide, and one to move to the front, all with real
        // names from that table.
        QTest::newRow("paradox") << "orders" << "orders.db" << "CustNo" << "ShipVIA" << "AmountPaid";
        QTest::newRow("dbase") << "holdings" << "holdings.dbf" << "SHARES" << "PUR_DATE" << "PUR_PRICE";
    }
    void addsFieldKeepingThePresentation() {
        QFETCH(QString, stem);
        QFETCH(QString, table);
        QFETCH(QString, labelled);
        QFETCH(QString, hidden);
        QFETCH(QString, moved);
        QVERIFY(copyTable(QString(TRV_TESTDATA) + "/dbdemos", data(), stem));
        Workspace ws(*session_);
        openTable(ws, data(), "STANDARD", table);
        trv::Table& t = ws.CurrentTable();
        const int fields = t.fieldCount();
        const int64_t records = t.recordCount();
        t.fieldByName(labelled.toStdString()).setDisplayLabel("Shown as");
        t.fieldByName(hidden.toStdString()).setVisible(false);
        t.moveField(t.fieldByName(moved.toStdString()), 0);
        // The moved field gets non-default settings (Decimals 3, MaxValue 99, filter ">0"), stored
        // under its tag, so their survival can be checked after the reopen.
        ws.FieldSettings[size_t(t.fieldByName(moved.toStdString()).tag())] = FieldSetting{3, -1, 99, ">0"};
        const QStringList before = names(t);

        Taddfrm w(ws);
        addField(w, "NUMERIC(:x,:y)", "QTY2", "10", "2");
        QCOMPARE(dialogs_.asked, QStringList());
        QVERIFY(t.active());
        QCOMPARE(t.fieldCount(), fields + 1);
        // The new field is appended after the existing order, which still has the moved field
        // first.
        QCOMPARE(names(t), before + QStringList{"QTY2"});
        QCOMPARE(t.fieldByName("QTY2").dataType(), T::Float);
        QCOMPARE(t.recordCount(), records);
        QCOMPARE(t.fieldByName(labelled.toStdString()).displayLabel(), "Shown as");
        QVERIFY(!t.fieldByName(hidden.toStdString()).visible());
        const FieldSetting& s = ws.FieldSettings[size_t(t.fieldByName(moved.toStdString()).tag())];
        QCOMPARE(s.Decimals, uint8_t(3));
        QCOMPARE(s.MaxValue, 99.0);
        QCOMPARE(s.FieldFilter, ">0");
        for (int i = 0; i < t.fieldCount(); ++i) QCOMPARE(t.fields()[size_t(i)]->tag() >= 0, true);
        // The new field gets a settings entry of its own with Decimals 0, distinct from the moved
        // field's 3.
        QCOMPARE(ws.FieldSettings[size_t(t.fieldByName("QTY2").tag())].Decimals, uint8_t(0));
        // The parameters are emptied after a successful add while the name is kept, so Add is
        // disabled until x and y are typed again.
        QVERIFY(w.parx->text().isEmpty() && w.pary->text().isEmpty());
        QVERIFY(!w.addbtn->isEnabled());  // the next NUMERIC needs its parameters again
        QCOMPARE(w.Edit1->text(), "QTY2");

        const auto shape = shapeOf(*session_, data(), table);
        QCOMPARE(shape.last().name, "QTY2");
        // A Paradox number is a double; a dBase one keeps its width and decimals.
        if (table.endsWith(".dbf")) {
            QCOMPARE(shape.last().size, 10);
            QCOMPARE(shape.last().decimals, 2);
        }
    }

    // Fields > Add through the main window: the grid shows the new field as
    // its last column.
    void mainWindowGridShowsTheAddedField() {
        QVERIFY(copyTable(QString(TRV_TESTDATA) + "/dbdemos", data(), "orders"));
        Tform1 main(*session_, {data() + "orders.db"});
        QVERIFY(main.ws().CurrentTable().active());
        const int columns = main.MainDataSource->columnCount();
        // An edit left pending in the grid is stored before the table closes.
        trv::Table& t = main.ws().CurrentTable();
        t.first();
        t.edit();
        t.fieldByName("ShipVIA").setAsString("Courier");
        bool ran = false;
        QTimer::singleShot(0, [&] {
            auto* add = dynamic_cast<Taddfrm*>(QApplication::activeModalWidget());
            QVERIFY(add);
            addField(*add, "DATE", "CHECKED");
            ran = true;
            add->closebtn->click();
        });
        main.AddField1->trigger();
        QVERIFY(ran);
        QCOMPARE(dialogs_.asked, QStringList());
        QCOMPARE(main.MainDataSource->columnCount(), columns + 1);
        QCOMPARE(main.MainDataSource->fieldAt(columns)->name(), std::string("CHECKED"));
        QVERIFY(!t.controlsDisabled());
        t.first();
        QCOMPARE(t.fieldByName("ShipVIA").asString(), std::string("Courier"));
    }

    // A field name the table already has: the engine's message is shown, the
    // table is open again and unchanged.
    void duplicateFieldShowsTheEngineMessage() {
        QVERIFY(copyTable(QString(TRV_TESTDATA) + "/dbdemos", data(), "orders"));
        Workspace ws(*session_);
        openTable(ws, data(), "STANDARD", "orders.db");
        trv::Table& t = ws.CurrentTable();
        const QStringList before = names(t);
        // The file's bytes are read before the attempt so the test can prove the failed ALTER
        // wrote nothing.
        const QByteArray file = [&] {
            QFile f(data() + "orders.db");
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        }();
        Taddfrm w(ws);
        addField(w, "CHARACTER(:n)", "CustNo", {}, {}, "10");
        QCOMPARE(dialogs_.asked.size(), 1);
        QVERIFY2(dialogs_.asked[0].contains("CustNo", Qt::CaseInsensitive), qPrintable(dialogs_.asked[0]));
        QVERIFY(t.active());
        QCOMPARE(names(t), before);
        QFile f(data() + "orders.db");
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), file);
        // The parameter is emptied even though the add failed.
        QVERIFY(w.parn->text().isEmpty());
    }

    // ---- SQL databases ----

    void sqlite() { sqlDatabase("LITE", "SQLITE"); }
    // This slot needs a reachable PostgreSQL server configured through the test helper.
    void postgresql() { sqlDatabase("PG", "POSTGRESQL"); }

private:
    void sqlDatabase(const QString& alias, const QString& driver) {
        if (driver == "SQLITE") {
            // The SQLite alias points at the empty file through its PATH parameter.
            QFile empty(data() + "lite.sqlite");  // an empty file is an empty database
            QVERIFY(empty.open(QIODevice::WriteOnly));
            empty.close();
            session_->addAlias(alias.toStdString(), "SQLITE", {{"PATH", (data() + "lite.sqlite").toStdString()}});
        } else
            trvtest::addPgAlias(*session_, alias.toStdString());
        Workspace ws(*session_);
        ws.CurrentAlias = alias;
        ws.CurrentDriver = driver;
        {
            Tcrtbl w(ws);
            w.show();
            QVERIFY(w.Label3->text().isEmpty());
            fillRow(w, 1, "ID", "INTEGER");
            // Explicit sizes are given, so the server receives CHARACTER (30) and NUMERIC (12,2)
            // instead of the defaults.
            fillRow(w, 2, "NAME", "CHARACTER", "30");
            fillRow(w, 3, "AMOUNT", "NUMERIC", "12", "2");
            fillRow(w, 4, "NOTES", "BLOB(Memo)");
            w.tblname->setText("staff");
            QTest::mouseClick(w.crtbtn, Qt::LeftButton);
            QCOMPARE(dialogs_.asked.join("|"), QString());
            QCOMPARE(w.CreatedTable, "staff");
        }
        openTable(ws, alias, driver, "staff");
        trv::Table& t = ws.CurrentTable();
        // Names are compared upper-cased, since a server may fold unquoted names to lower case.
        QCOMPARE(names(t).join(",").toUpper(), "ID,NAME,AMOUNT,NOTES");
        QVERIFY(trv::isBlobType(t.fieldByName("NOTES").dataType()));
        t.fieldByName("NAME").setDisplayLabel("Who");
        Taddfrm w(ws);
        // The table is not a .dbf, so the add window has the full 19-type list.
        QVERIFY(!Taddfrm::IsDbfTable);
        QCOMPARE(w.typecombo->count(), 19);
        addField(w, "NUMERIC(:x,:y)", "QTY", "10", "2");
        QCOMPARE(dialogs_.asked, QStringList());
        QCOMPARE(names(t).join(",").toUpper(), "ID,NAME,AMOUNT,NOTES,QTY");
        QCOMPARE(t.fieldByName("NAME").displayLabel(), "Who");
        // A second QTY: the server's message, the table as it was.
        addField(w, "INTEGER", "QTY");
        QCOMPARE(dialogs_.asked.size(), 1);
        QCOMPARE(names(t).join(",").toUpper(), "ID,NAME,AMOUNT,NOTES,QTY");
        QVERIFY(t.active());
        // The PostgreSQL table is dropped so later runs start clean. The SQLite file lives in the
        // temporary data directory, which is removed with it.
        if (driver == "POSTGRESQL") {
            t.close();
            trv::Query q(*session_);
            q.setDatabaseName(alias.toStdString());
            q.setSqlText("DROP TABLE staff");
            q.execSQL();
        }
    }
};

// QTEST_MAIN supplies the QApplication the windows need. The moc include is required because the
// test class declares Q_OBJECT in this file.
QTEST_MAIN(CreateTableTest)
#include "createtable_test.moc"
