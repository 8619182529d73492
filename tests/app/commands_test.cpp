// The main window's filter, index and field commands over real tables in a
// temporary directory and on a PostgreSQL server: the statements they send,
// their confirmations and messages, the index dialog, enabling by table type,
// and the user's field presentation kept across every restructuring command.
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <functional>
#include <memory>

#include "app/mainwindow.h"
#include "commandfixture.h"
#include "controls/kxdbgrid.h"
#include "query/commandslogic.h"
#include "query/indexdialog.h"
#include "query/indexdialoglogic.h"
#include "query/sqldialog.h"
#include "tests/engine/sql_server.h"
#include "workspace/tablemodel.h"
#include "workspace/workspace.h"

using cmdtest::ScriptedDialogs;
using namespace commands;

// Each slot runs with a fresh Bench from init(): new temporary program and data directories, a new
// session, and scripted message boxes with no recorded questions and no queued answers. Every test
// therefore writes its own tables again.
class CommandsTest : public QObject {
    Q_OBJECT

    cmdtest::Bench bench_;
    // Tests queue answers here before a command and read what was asked afterwards. The reference
    // is valid because bench_ is declared, and so constructed, before it.
    ScriptedDialogs& dialogs_ = bench_.dialogs;
    // The session exists only after Bench::fresh has run, so this may be called from test slots
    // but not from initTestCase.
    trv::Session& session() { return *bench_.session; }

    QString data() const { return bench_.data(); }
    std::unique_ptr<Tform1> open(const QString& table) { return bench_.open(table); }
    // stock.dbf, with an index BYQTY when asked.
    std::unique_ptr<Tform1> openStock(bool indexed = false) {
        // The table is written and the optional index is created before the window opens it, so
        // the main window sees BYQTY among the table's indexes from the start.
        cmdtest::writeStock(session(), data().toStdString());
        if (indexed) cmdtest::exec(session(), data().toStdString(), "CREATE INDEX BYQTY ON \"stock.dbf\" (QTY)");
        return open("stock.dbf");
    }
    std::unique_ptr<Tform1> openOrders() {
        cmdtest::writeOrders(session(), data().toStdString());
        return open("orders.db");
    }
    // Field commands and the index menu act on the grid's current column. Setting the current
    // index to row 0 at the column the model reports for that field is what makes it the selected
    // field.
    static void select(Tform1& w, const char* field) {
        TableModel* m = w.MainDataSource;
        const trv::Field* f = w.ws().CurrentDataSet()->findField(field);
        w.DBGrid1->setCurrentIndex(m->index(0, m->columnOf(f)));
    }
    // The index dialog, answered as it opens: its name and expression, then
    // Apply (or Abort when name is empty).
    static void answerIndexDialog(const QString& name, const QString& expression, Texpress** seen = nullptr) {
        // A zero-delay timer runs only when the event loop turns, which happens inside the modal
        // exec the menu command starts. Call this before triggering the command, or the timer
        // fires with no dialog open and qFatal ends the run.
        QTimer::singleShot(0, [=] {
            auto* d = qobject_cast<Texpress*>(QApplication::activeModalWidget());
            if (!d) qFatal("no index dialog");
            if (seen) *seen = d;
            // An empty name stands for the user aborting. addIndex uses this to check that nothing
            // is added.
            if (name.isEmpty()) {
                d->abortbtn->click();
                return;
            }
            d->xname->setText(name);
            // An empty expression leaves the dialog's own. For the field kinds, that is the
            // selected field's name, as indexDialogKinds shows with indexExpression equal to
            // defaultName.
            if (!expression.isEmpty()) d->xexpression->setText(expression);
            d->okbtn->click();
        });
    }
    // The engine's names are turned into a QStringList so tests can use QCOMPARE and
    // case-insensitive contains on them.
    static QStringList indexNames(trv::Table& t) {
        QStringList r;
        for (const std::string& n : t.indexNames()) r << QString::fromStdString(n);
        return r;
    }
    static QStringList fieldNames(const trv::DataSet& ds) {
        QStringList r;
        for (const trv::Field* f : ds.fields()) r << QString::fromStdString(f->name());
        return r;
    }

private slots:
    // The scripted dialogs are installed once for the whole run. Only their contents are emptied
    // per test, in init().
    void initTestCase() { bench_.install(); }
    void cleanupTestCase() { bench_.uninstall(); }
    void init() { bench_.fresh(); }

    // These are the pure builders, checked without any window. STANDARD quotes the file table and
    // qualifies the index with it, ODBC and MSACCESS write "ON table", and POSTGRESQL names the
    // index alone.
    void statements() {
        QCOMPARE(dropFieldStatement("STANDARD", "orders.db", "Qty"), (QStringList{"ALTER TABLE \"orders.db\"", " DROP Qty"}));
        QCOMPARE(dropFieldStatement("POSTGRESQL", "orders", "Qty"), (QStringList{"ALTER TABLE orders", " DROP Qty"}));
        QCOMPARE(dropIndexStatement("STANDARD", "orders.db", "ByName"), "DROP INDEX \"orders.db\".\"ByName\"");
        QCOMPARE(dropIndexStatement("ODBC", "orders", "ByName"), "DROP INDEX ByName ON orders");
        QCOMPARE(dropIndexStatement("MSACCESS", "orders", "ByName"), "DROP INDEX ByName ON orders");
        QCOMPARE(dropIndexStatement("POSTGRESQL", "orders", "ByName"), "DROP INDEX ByName");
        QCOMPARE(createIndexStatement("ByQty", "orders", "Qty"), "CREATE INDEX ByQty ON orders (Qty)");
        QCOMPARE(deleteIndexConfirmation("ByName", "orders.db"), "Delete Index:\nByName\nIN:orders.db");
        QCOMPARE(deleteFieldConfirmation("Qty"), "Delete Qty");
        QCOMPARE(expressionIndexMessage("BYUP", "UPPER(NAME)"), "BYUP\nExpression:\nUPPER(NAME)");
        QCOMPARE(tableWorkMessage(TableWork::Pack, std::nullopt), "Pack Successful.");
        QCOMPARE(tableWorkMessage(TableWork::Pack, QString("locked")), "Pack Failed.\nlocked");
        QCOMPARE(tableWorkMessage(TableWork::Regenerate, std::nullopt), "Regen Successful");
        QCOMPARE(tableWorkMessage(TableWork::Regenerate, QString("x")), "Regen Failed.\nx");
        // An empty reason still counts as a failure, but no newline is added. Only nullopt means
        // success.
        QCOMPARE(tableWorkMessage(TableWork::Pack, QString()), "Pack Failed.");
        // The expression is trimmed of its surrounding spaces, and an expression index carries no
        // field list.
        const trv::IndexDef d = indexDefinition(Expression, "E", " UPPER(NAME) ");
        QVERIFY(d.isExpression && d.fields.empty() && d.expression == "UPPER(NAME)");
        QVERIFY(indexDefinition(Descending, "D", "QTY").descending);
        QVERIFY(indexDefinition(Unique, "U", "QTY").unique);
        QVERIFY(indexDefinition(CaseInsensitive, "C", "NAME").caseInsensitive);
    }

    void indexMenuByTableAndField() {
        using TT = trv::TableType;
        using FT = trv::FieldType;
        // Each row reads: table type, selected field type (nullopt for none), then the expected
        // enabling of Add, Descending, Expression, Case Insensitive and Unique.
        struct Case { TT table; std::optional<FT> field; bool add, descending, expression, caseInsensitive, unique; };
        const Case cases[] = {
            {TT::Paradox, FT::Integer, true, false, false, true, false},
            {TT::DBase, FT::String, true, true, true, false, true},
            {TT::FoxPro, FT::Date, true, true, true, false, true},
            {TT::DBase, FT::Memo, false, true, true, false, true},
            {TT::Paradox, FT::Boolean, false, false, false, true, false},
            {TT::Paradox, std::nullopt, false, false, false, true, false},
        };
        for (const Case& c : cases) {
            // The last argument is false, so no current index is given and Delete Index must stay
            // disabled in every row. The call with true at the end of the loop shows it enabled.
            const IndexMenuState s = indexMenuState(c.field, "Qty", c.table, false);
            QCOMPARE(s.add, c.add);
            QVERIFY(s.ascending);
            QCOMPARE(s.descending, c.descending);
            QCOMPARE(s.expression, c.expression);
            QCOMPARE(s.caseInsensitive, c.caseInsensitive);
            QCOMPARE(s.unique, c.unique);
            QVERIFY(!s.deleteIndex);
        }
        QVERIFY(indexMenuState(FT::String, "x", TT::DBase, true).deleteIndex);

        // The same rules are then checked through a real window on Paradox orders.db with Integer
        // Qty selected, matching the first table row. Delete is off because no index is current.
        auto w = openOrders();
        select(*w, "Qty");
        w->IndexesMenuPopup();
        QVERIFY(!w->Descending1->isEnabled());
        QVERIFY(w->CaseInsensitive1->isEnabled());
        QVERIFY(!w->IndexDelete1->isEnabled());
        QCOMPARE(w->Ascending1->text(), "Qty>Ascending");
        QCOMPARE(w->Descending1->text(), "Qty<Descending");
    }

    // Case Insensitive is a Paradox table's (or a query's); with it on and
    // Partial Compare off the options are both, and the filter follows them.
    void filterOptions() {
        // stock.dbf is dBase, so Case Insensitive is disabled there, while Partial Compare starts
        // checked.
        auto d = openStock();
        QVERIFY(d->PartialCompare1->isChecked());
        d->FilterMenuPopup();
        QVERIFY(!d->FilterCase1->isEnabled());

        auto w = openOrders();
        trv::Table& t = w->ws().CurrentTable();
        QVERIFY(!t.filterOptions().caseInsensitive && !t.filterOptions().noPartialCompare);
        w->FilterMenuPopup();
        QVERIFY(w->FilterCase1->isEnabled());
        // Names run Lustomer, Kustomer and so on down to Austomer. A case-sensitive 'lust*'
        // therefore matches none.
        t.setFilterText("[Name] = 'lust*'");
        t.setFiltered(true);
        QCOMPARE(t.recordCount(), 0);
        // With case ignored and partial compare still on, 'lust*' matches Lustomer alone.
        w->FilterCase1->trigger();
        QCOMPARE(t.recordCount(), 1);  // Lustomer
        // Turning partial compare off takes away the trailing '*' match, so the count drops back
        // to 0.
        w->PartialCompare1->trigger();
        QVERIFY(t.filterOptions().caseInsensitive);
        QVERIFY(t.filterOptions().noPartialCompare);
        QCOMPARE(t.recordCount(), 0);
        // Refreshing the command state must not push stale menu checks back onto the table's
        // options.
        w->UpdateCommandState();  // the menu's checks hold for the dataset
        QVERIFY(t.filterOptions().caseInsensitive && t.filterOptions().noPartialCompare);
    }

    void indexDialogKinds() {
        // A dialog for a field kind needs no table. kind and defaultName must be set before
        // show(), which fills the title, name and expression.
        Texpress one(nullptr);
        one.kind = Ascending;
        one.defaultName = "CustNo";
        one.show();
        QCOMPARE(one.windowTitle(), "Add Index:Ascending");
        QCOMPARE(one.indexName(), "CustNo");
        QCOMPARE(one.indexExpression(), "CustNo");
        QVERIFY(!one.xexpression->isEnabled());
        QVERIFY(!one.clearbtn->isEnabled());
        QVERIFY(!one.GroupBox2->isVisible());

        // An expression over the real customer table: entries by name with
        // their type names, in alphabetical order.
        for (const char* f : {"customer.db", "customer.px"})
            QFile::copy(QString::fromStdString(trvtest::testdata(std::string("dbdemos/") + f)), data() + f);
        // The expression kind lists one entry for each field of an open table, so the real
        // customer table is copied in and opened first.
        trv::Table customer(session());
        customer.setDatabaseName(data().toStdString());
        customer.setTableName("customer.db");
        customer.open();
        Texpress three(&customer);
        three.kind = Expression;
        three.defaultName = "CustNo";
        three.show();
        QCOMPARE(three.windowTitle(), "Add Index:Expression");
        // For an expression index, the name is "exp1" rather than defaultName, and the expression
        // starts empty.
        QCOMPARE(three.indexName(), "exp1");
        QCOMPARE(three.indexExpression(), QString());
        QVERIFY(three.xexpression->isEnabled() && three.GroupBox2->isVisible());
        QCOMPARE(three.ListBox1->count(), customer.fieldCount());
        QCOMPARE(three.ListBox1->item(0)->text(), "Addr1 [String ]");
        auto entry = [&](const QString& name) { return three.ListBox1->findItems(name + " [", Qt::MatchStartsWith).value(0); };
        QVERIFY(entry("CustNo") && entry("CustNo")->text() == "CustNo [Float ]");
        // Each double-click appends "[Field] ": Company then State gives "[Company] [State] ".
        three.ListBox1DblClick(entry("Company"));
        three.ListBox1DblClick(entry("State"));
        QCOMPARE(three.indexExpression(), "[Company] [State] ");
        three.clearbtn->click();
        QCOMPARE(three.indexExpression(), QString());
        // The expression dialog shows GroupBox2 with the field list, which makes it more than 60
        // pixels taller than the field-kind dialog.
        QVERIFY(three.height() > one.height() + 60);

        QCOMPARE(indexdialog::helpTopic(Expression), "expression");
        QCOMPARE(indexdialog::helpTopic(Unique), "IDH_addindex");
        QCOMPARE(indexdialog::caption(CaseInsensitive), "Add Index:Case Insensitive");
        QCOMPARE(indexdialog::caption(KindNone), "Add Expression Index");
        // fieldOfEntry strips the " [Type ]" suffix even when the field name itself has a space.
        QCOMPARE(indexdialog::fieldOfEntry("Ship To [String ]"), "Ship To");

        Texpress aborted(nullptr);
        // Capture by reference is fine here because exec() blocks until the click has run. The
        // abort button rejects the dialog.
        QTimer::singleShot(0, [&] { aborted.abortbtn->click(); });
        QCOMPARE(aborted.exec(), int(QDialog::Rejected));
    }

    // Deleting field Qty of orders.db: the confirmation at (25, 25), nothing
    // on Cancel, the field gone and the table open again on OK.
    void deleteField() {
        auto w = openOrders();
        trv::Table& t = w->ws().CurrentTable();
        select(*w, "Qty");
        w->FieldsMenuPopup();
        QVERIFY(w->FieldDelete1->isEnabled());
        QVERIFY(w->Transpose1->isEnabled());
        QVERIFY(w->AddField1->isEnabled());
        // The first run answers Cancel. The second has no queued answer, and since the buttons
        // offer no Yes, the default Ok confirms.
        dialogs_.answers = {platform::Cancel};
        w->FieldDelete1->trigger();
        QCOMPARE(dialogs_.asked.size(), size_t(1));
        const platform::Message& m = dialogs_.asked.front();
        QCOMPARE(m.text, "Delete Qty");
        QCOMPARE(m.icon, platform::MsgIcon::Confirmation);
        QCOMPARE(m.buttons, platform::Ok | platform::Cancel);
        // The confirmation is placed at a fixed point, (25, 25), and not left for the platform to
        // position.
        QCOMPARE(m.position, std::optional(QPoint(25, 25)));
        QVERIFY(t.findField("Qty"));

        w->FieldDelete1->trigger();
        QCOMPARE(dialogs_.asked.size(), size_t(2));
        QVERIFY(t.active());
        QCOMPARE(fieldNames(t), (QStringList{"OrderNo", "Name", "Price"}));
        QCOMPARE(t.recordCount(), 12);
        // Three columns remain after the drop. The grid model is rebuilt from the reopened table.
        QCOMPARE(w->MainDataSource->columnCount(), 3);
        // Controls and the wait cursor must be restored after the table is closed and reopened, or
        // the grid would stay frozen.
        QVERIFY(!t.controlsDisabled());
        QVERIFY(!QApplication::overrideCursor());
    }

    // Deleting index ByName: the confirmation names index and table, No
    // keeps it, Yes drops it and the table opens again in natural order.
    void deleteIndex() {
        auto w = openOrders();
        trv::Table& t = w->ws().CurrentTable();
        t.setIndexName("ByName");
        w->IndexesMenuPopup();
        QVERIFY(w->IndexDelete1->isEnabled());
        // No keeps the index. The second trigger has no queued answer, so the default Yes among
        // Yes|No drops it.
        dialogs_.answers = {platform::No};
        w->IndexDelete1->trigger();
        QCOMPARE(dialogs_.last(), "Delete Index:\nByName\nIN:orders.db");
        QCOMPARE(dialogs_.asked.back().buttons, platform::Yes | platform::No);
        QVERIFY(indexNames(t).contains("ByName", Qt::CaseInsensitive));

        w->IndexDelete1->trigger();
        QVERIFY(t.active());
        QCOMPARE(t.indexName(), std::string());
        QVERIFY(!indexNames(t).contains("ByName", Qt::CaseInsensitive));
        // Status panel 3 shows the current index name, which is empty once the table reopens in
        // natural order.
        QCOMPARE(w->statusPanel(3), QString());
    }

    // Adding through the dialog: a Paradox secondary index on the selected
    // field; a dBase expression index whose expression a click on the status
    // bar then shows; an aborted dialog adds nothing.
    void addIndex() {
        auto p = openOrders();
        select(*p, "Qty");
        Texpress* seen = nullptr;
        answerIndexDialog("ByQty", {}, &seen);
        p->Ascending1->trigger();
        // An empty asked list shows the add went through with no error box.
        QVERIFY(dialogs_.asked.empty());
        QVERIFY(indexNames(p->ws().CurrentTable()).contains("ByQty"));
        QVERIFY(p->ws().CurrentTable().active());
        select(*p, "Name");
        answerIndexDialog("NoCase", {});
        p->CaseInsensitive1->trigger();
        QVERIFY(dialogs_.asked.empty());
        QVERIFY(indexNames(p->ws().CurrentTable()).contains("NoCase"));

        auto w = openStock();
        trv::Table& t = w->ws().CurrentTable();
        select(*w, "NAME");
        answerIndexDialog("BYUPPER", "UPPER(NAME)");
        w->Expression1->trigger();
        QVERIFY(dialogs_.asked.empty());
        QVERIFY(indexNames(t).contains("BYUPPER"));
        const QStringList before = indexNames(t);
        // Empty name means Abort, so the index list must be identical before and after.
        answerIndexDialog({}, {});
        w->Descending1->trigger();
        QCOMPARE(indexNames(t), before);

        t.setIndexName("BYUPPER");
        // A click on status panel 3 with an expression index current shows its name and
        // expression. With no current index, StatBarClick shows nothing.
        QTest::mouseClick(w->statPanels[3], Qt::LeftButton);
        QCOMPARE(dialogs_.last(), "BYUPPER\nExpression:\nUPPER(NAME)");
        t.setIndexName("");
        dialogs_.asked.clear();
        w->StatBarClick();
        QVERIFY(dialogs_.asked.empty());
    }

    // Pack drops the deleted records and reopens the table in natural order;
    // Regenerate keeps the order's absence too; a table another handle holds
    // cannot be packed and says why.
    void packAndRegenerate() {
        auto w = openStock(true);
        trv::Table& t = w->ws().CurrentTable();
        t.setIndexName("BYQTY");
        // Pack clears the current index (BYQTY here) along with the deleted records.
        w->Pack1->trigger();
        QCOMPARE(dialogs_.last(), "Pack Successful.");
        QVERIFY(t.active());
        QCOMPARE(t.indexName(), std::string());
        QCOMPARE(w->statusPanel(3), QString());
        // 40 records less the 3 deleted leaves 37 in the store.
        QVERIFY(t.store()->recordCount() == 37);
        QVERIFY(!QApplication::overrideCursor());

        w->Regenerate1->trigger();
        QCOMPARE(dialogs_.last(), "Regen Successful");
        QVERIFY(t.active());

        // A second handle on the same file makes the pack fail. The failure text follows "Pack
        // Failed." after a newline, and the window's table must still be open and usable.
        trv::Table other(session());
        other.setDatabaseName(data().toStdString());
        other.setTableName("stock.dbf");
        other.open();
        w->Pack1->trigger();
        QVERIFY(dialogs_.last().startsWith("Pack Failed.\n"));
        QVERIFY(t.active());
        QVERIFY(!t.controlsDisabled());
    }

    void showDeleted() {
        auto w = openStock();
        trv::Table& t = w->ws().CurrentTable();
        QVERIFY(w->ShowDel1->isEnabled());
        // Showing deleted records counts all 40; toggling again hides the 3 deleted ones.
        w->ShowDel1->trigger();
        QCOMPARE(t.recordCount(), 40);
        QCOMPARE(w->MainDataSource->rowCount(), 40);
        w->ShowDel1->trigger();
        QCOMPARE(t.recordCount(), 37);

        auto p = openOrders();
        QVERIFY(!p->ShowDel1->isEnabled());
        // For a Paradox table the menu item is disabled, so the setter is called directly. It must
        // report the engine's lastError as an error box and leave controls enabled.
        p->SetShowDeleted(true);
        QCOMPARE(dialogs_.asked.size(), size_t(1));
        QCOMPARE(dialogs_.asked.back().icon, platform::MsgIcon::Error);
        QCOMPARE(dialogs_.last(), QString::fromStdString(p->ws().CurrentTable().lastError()));
        QVERIFY(!p->ws().CurrentTable().controlsDisabled());
    }

    // Labels, order, visibility and decimals the user set survive every
    // command that closes and restructures the table.
    void presentationSurvivesRestructuring_data() {
        QTest::addColumn<QString>("command");
        // Each row name is matched by the branches in the test body; "pack" and "regenerate" both
        // fall through to the final else.
        for (const char* c : {"delete field", "add index", "add expression index", "delete index", "pack", "regenerate"})
            QTest::newRow(c) << c;
    }
    void presentationSurvivesRestructuring() {
        QFETCH(QString, command);
        auto w = openStock(true);
        trv::Table& t = w->ws().CurrentTable();
        t.fieldByName("NAME").setDisplayLabel("Item name");
        t.moveField(t.fieldByName("RATE"), 0);
        t.fieldByName("SOLD").setVisible(false);
        // Decimals live in the workspace's FieldSettings, indexed by the field's tag rather than
        // by its position.
        w->ws().FieldSettings[size_t(t.fieldByName("PRICE").tag())].Decimals = 3;

        if (command == "delete field") {
            select(*w, "ACTIVE");
            // No answer is queued, so the Ok|Cancel confirmation gets Ok and the field is dropped.
            w->FieldDelete1->trigger();
        } else if (command == "add index") {
            select(*w, "QTY");
            answerIndexDialog("QTYDOWN", {});
            w->Descending1->trigger();
        } else if (command == "add expression index") {
            answerIndexDialog("NAMEQTY", "NAME+STR(QTY)");
            w->Expression1->trigger();
        } else if (command == "delete index") {
            t.setIndexName("BYQTY");
            w->IndexDelete1->trigger();
        } else {
            (command == "pack" ? w->Pack1 : w->Regenerate1)->trigger();
        }
        // On failure, the last message is printed, which usually carries the engine's reason.
        QVERIFY2(t.active(), qPrintable(dialogs_.last()));
        for (const platform::Message& m : dialogs_.asked)
            QVERIFY2(m.icon != platform::MsgIcon::Error, qPrintable(m.text));
        const QStringList fields = fieldNames(t);
        QCOMPARE(fields.first(), "RATE");
        QCOMPARE(fields.contains("ACTIVE"), command != "delete field");
        QCOMPARE(t.fieldByName("NAME").displayLabel(), std::string("Item name"));
        QVERIFY(!t.fieldByName("SOLD").visible());
        QCOMPARE(int(w->ws().settingFor(t.fieldByName("PRICE").tag()).Decimals), 3);
        // After restructuring, each tag must again equal the field number, since FieldSettings is
        // indexed by tag.
        QCOMPARE(t.fieldByName("PRICE").tag(), t.fieldByName("PRICE").fieldNo());
        // SOLD is hidden, so the grid has one column fewer than the table has fields.
        QCOMPARE(w->MainDataSource->columnCount(), fields.size() - 1);
        QVERIFY(!t.controlsDisabled());
    }

    // On a server the statements go to it as written: a field dropped, an
    // index created through the dialog and one dropped, and an UPDATE from
    // the SQL dialog shown in the table.
    void onPostgreSQL() {
        // This needs a reachable PostgreSQL server configured through the test helper. Unquoted
        // names on the server are lowercase, hence "qty" and "byname".
        trvtest::addPgAlias(session(), "PG");
        const std::string db = "PG";
        // The table is dropped first in case an earlier run failed before its final DROP TABLE.
        cmdtest::exec(session(), db, "DROP TABLE IF EXISTS orders");
        cmdtest::exec(session(), db,
                      "CREATE TABLE orders (orderno integer PRIMARY KEY, name varchar(20), qty integer);"
                      "CREATE INDEX byname ON orders (name);"
                      "INSERT INTO orders VALUES (1, 'Kim', 3), (2, 'Lee', 5), (3, 'Max', 0)");
        // The server's own catalog, pg_indexes restricted to the test schema and sorted by name,
        // is read here instead of the window's state.
        auto indexes = [&] {
            trv::Query q(session());
            q.setDatabaseName(db);
            q.setSqlText("SELECT indexname FROM pg_indexes WHERE tablename = 'orders' AND schemaname = '" +
                         trvtest::pgSchema() + "' ORDER BY 1");
            q.open();
            QStringList r;
            for (q.first(); !q.eof(); q.next()) r << QString::fromStdString(q.field(0).asString());
            return r;
        };
        // The window is built with no table from the command line; the table is opened through the
        // explorer bar under the PG alias.
        Tform1 w(session(), {});
        w.ws().CurrentAlias = "PG";
        w.explorerBar().OpenTable("PG", "orders", QString());
        trv::Table& t = w.ws().CurrentTable();
        QVERIFY(t.active());
        QCOMPARE(w.ws().CurrentDriver, "POSTGRESQL");

        select(w, "qty");
        w.FieldDelete1->trigger();
        QCOMPARE(dialogs_.last(), "Delete qty");
        QVERIFY(t.active());
        QCOMPARE(fieldNames(t), (QStringList{"orderno", "name"}));

        select(w, "name");
        answerIndexDialog("byname2", {});
        w.Ascending1->trigger();
        // Besides the new byname2, the list holds the existing byname and the primary key's
        // orders_pkey.
        QCOMPARE(indexes(), (QStringList{"byname", "byname2", "orders_pkey"}));

        t.setIndexName("byname");
        w.IndexDelete1->trigger();
        QCOMPARE(dialogs_.last(), "Delete Index:\nbyname\nIN:orders");
        QCOMPARE(indexes(), (QStringList{"byname2", "orders_pkey"}));
        QVERIFY(t.active());
        for (const platform::Message& m : dialogs_.asked)
            QVERIFY2(m.icon != platform::MsgIcon::Error, qPrintable(m.text));

        w.SQLClick();
        // The SQL dialog is looked up through the current table object it was opened for.
        Tsqlfrm* d = Tsqlfrm::dialogsOf(w.ws().currentTableObject()).value(0);
        QVERIFY(d);
        d->Memo1->setPlainText("UPDATE orders SET name = 'Kate' WHERE orderno = 1");
        d->xbtnClick();
        // After the UPDATE runs, the current dataset must still be the table and not a query
        // result, and reading the first record shows the new name.
        QCOMPARE(w.ws().CurrentDataSet(), &t);
        t.first();
        QCOMPARE(t.fieldByName("name").asString(), std::string("Kate"));
        cmdtest::exec(session(), db, "DROP TABLE orders");
    }
};

// QTEST_MAIN supplies the QApplication the widgets need. The moc include is required because
// Q_OBJECT is declared in this source file.
QTEST_MAIN(CommandsTest)
#include "commands_test.moc"
