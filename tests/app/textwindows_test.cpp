// The import, export and transpose windows, driven through their controls
// against real tables in a temporary directory.
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QComboBox>
#include <QGroupBox>
#include <QRadioButton>
#include <QSpinBox>
#include <QCheckBox>
#include <QListWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <fstream>
#include <sstream>

#include "controls/kxsgrid.h"
#include "engine/session.h"
#include "engine/table.h"
#include "platform/dialogs.h"
#include "tables/batchwindow.h"
#include "tables/copywindows.h"
#include "tables/exportwindow.h"
#include "tables/importwindow.h"
#include "tables/textfilelogic.h"
#include "tables/transposewindow.h"
#include "workspace/packtable.h"
#include "workspace/workspace.h"

namespace {

// ScriptedDialogs is installed once for the whole case, so `file` and `asked` persist from test to
// test. Each test sets `file` before a click that prompts for one, and clears `asked` after
// checking it. Every test builds its own tables under the one temporary directory, using
// makeTable, def or batchDir, and drives windows by clicking their controls without running their
// event loops. slurp and slotCount then read the results back from disk, apart from the windows.
// The batch test also calls Session::notify directly to check how the batch window shows progress.
class ScriptedDialogs : public platform::Dialogs {
public:
    QString file;
    QStringList asked;
    // Every message is recorded by its text and answered Ok, so confirmations always proceed.
    int message(QWidget*, const platform::Message& m) override {
        asked << m.text;
        return platform::Ok;
    }
    QString openFileName(QWidget*, const QString&, const QString&) override { return file; }
    QString saveFileName(QWidget*, const QString&, const QString&, const QString&, const QString&) override { return file; }
    // Returning false declines the font choice and leaves the font unchanged.
    bool chooseFont(QWidget*, QFont&, int, int) override { return false; }
};

// Binary mode keeps "\r\n" intact for exact comparison; a missing file gives an empty string.
std::string slurp(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// `dec` defaults to 0, so only numeric fields that need decimals pass it.
trv::FieldDef def(const char* name, trv::FieldType t, int size, int dec = 0) {
    trv::FieldDef d;
    d.name = name;
    d.type = t;
    d.size = size;
    d.decimals = dec;
    return d;
}

} // namespace

class TextWindowsTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    ScriptedDialogs dialogs_;

    QString path(const QString& name) const { return dir_.path() + "/" + name; }

    // The table is created but not opened; the local Table goes away when this returns, leaving
    // only the files behind.
    void makeTable(trv::Session& s, const char* name, std::vector<trv::FieldDef> fields) {
        trv::Table t(s);
        t.setDatabaseName(dir_.path().toStdString());
        t.setTableName(name);
        t.fieldDefs() = std::move(fields);
        t.createTable();
    }

private slots:
    void initTestCase() { platform::setDialogs(&dialogs_); }
    void cleanupTestCase() { platform::setDialogs(nullptr); }

    void fieldsFromTheGrid() {
        // In each row the second entry is the size text and the third the field name.
        std::vector<ImportRow> rows = {{"1", "5", "CODE"}, {"2", "", "NAME"}, {"3", "x", "N"}, {"4", "300", "LONG"}};
        auto f = importFields(rows, trv::TableType::DBase);
        QCOMPARE(f[0].size, 5);
        QCOMPARE(f[1].size, 10);  // empty or not a number: 10
        QCOMPARE(f[2].size, 10);
        QCOMPARE(f[3].type, trv::FieldType::Memo);  // wider than any text field: nothing cut
        // The name stops at the first dot, so "orders.2024.csv" gives "orders".
        QCOMPARE(importTableName("/x/orders.2024.csv"), QString("orders"));
        rows[1].name = " ";
        // A blank name on any row makes importFields throw rather than return.
        QVERIFY_THROWS_EXCEPTION(trv::EngineError, importFields(rows, trv::TableType::DBase));
    }

    void importAnalysesThenLoads() {
        trv::Session s(path("engine.cfg").toStdString());
        Workspace ws(s);
        ws.CurrentAlias = dir_.path();
        {
            // Written in binary so the two "\r\n" breaks and the bare "\n" inside quotes reach the
            // parser unchanged; the quoted break belongs to the third field, so there are three
            // records.
            std::ofstream(path("orders.csv").toStdString(), std::ios::binary)
                << "1001,\"Reef, Ltd\",(555) <x>\r\n1002,Coral\r\n1003,\"two\nlines\",z";
        }
        Treadfrm w(ws);
        QCOMPARE(w.windowTitle(), "TRV:Import to " + dir_.path());
        // Apply stays disabled until a file has been opened and analysed.
        QVERIFY(!w.ApplyButton->isEnabled());
        dialogs_.file = path("orders.csv");
        w.OpenButton->click();
        QCOMPARE(w.Panel4->text(), QString("3 Records"));
        QCOMPARE(w.Edit1->text(), QString("orders"));
        QCOMPARE(w.Edit2->text(), QString("orders.csv"));
        // The grid holds a header row plus one row per field, three fields here. Column 0 is the
        // field number, column 1 the widest value and column 2 the name. For field 2, "Reef, Ltd"
        // and "two\nlines" are both 9 characters and "Coral" is 5, so its size is 9.
        QCOMPARE(w.sg1->RowCount(), 4);
        QCOMPARE((QStringList{w.sg1->Cells(0, 2), w.sg1->Cells(1, 2), w.sg1->Cells(2, 2)}), (QStringList{"2", "9", "FLD2"}));
        QCOMPARE(w.sg1->Cells(1, 3), QString("9"));  // "(555) <x>": brackets are data
        // Renaming the cell renames the field that is created.
        w.sg1->setCells(2, 2, "COMPANY");
        // Paradox makes the new table orders.DB instead of the default dBase name.
        w.rgParadox->setChecked(true);
        QVERIFY(w.ApplyButton->isEnabled());
        w.ApplyButton->click();
        QVERIFY(dialogs_.asked.isEmpty());
        QCOMPARE(QString::fromStdString(ws.CurrentTable().tableName()), QString("orders.DB"));
        // After a successful load, the window clears its name and disables Apply until another
        // file is opened.
        QVERIFY(!w.ApplyButton->isEnabled());
        QCOMPARE(w.Edit1->text(), QString());

        trv::Table t(s);
        t.setDatabaseName(dir_.path().toStdString());
        t.setTableName("orders.DB");
        t.open();
        QCOMPARE(t.recordCount(), 3);
        QCOMPARE(QString::fromStdString(t.fieldDefs()[1].name), QString("COMPANY"));
        t.last();
        QCOMPARE(QString::fromStdString(t.fieldByName("COMPANY").asString()), QString("two\nlines"));
        QCOMPARE(QString::fromStdString(t.field(2).asString()), QString("z"));

        // The same name again: the engine's refusal is shown and the window keeps its state.
        w.OpenButton->click();
        w.rgParadox->setChecked(true);
        w.ApplyButton->click();
        QCOMPARE(dialogs_.asked.size(), 1);
        QVERIFY(dialogs_.asked[0].contains("already exists"));
        QVERIFY(w.ApplyButton->isEnabled());
        dialogs_.asked.clear();

        // Close while a long file loads stops it, and the half-made table goes.
        {
            std::ofstream big(path("big.csv").toStdString(), std::ios::binary);
            for (int i = 0; i < 20000; ++i) big << i << ",row " << i << "\n";
        }
        dialogs_.file = path("big.csv");
        w.OpenButton->click();
        // The click is queued, so it can fire only while the load started by Apply below is still
        // running.
        QTimer::singleShot(0, w.CloseButton, &QPushButton::click);
        w.ApplyButton->click();
        QCOMPARE(dialogs_.asked.size(), 1);
        QVERIFY(dialogs_.asked[0].contains("aborted"));
        // The default type would have named the table big.DBF; it must be gone after the abort.
        QVERIFY(!QFile::exists(path("big.DBF")));
        QVERIFY(w.ApplyButton->isEnabled());
        dialogs_.asked.clear();
    }

    void exportWritesTheGridFieldsInOrder() {
        trv::Session s(path("engine.cfg").toStdString());
        makeTable(s, "people.dbf",
                  {def("NAME", trv::FieldType::String, 10), def("QTY", trv::FieldType::Integer, 4),
                   def("OK", trv::FieldType::Boolean, 1)});
        trv::Table t(s);
        t.setDatabaseName(dir_.path().toStdString());
        t.setTableName("people.dbf");
        t.open();
        for (auto [name, qty] : {std::pair{"Smith", 5}, std::pair{"Jones", 12}}) {
            t.append();
            t.fieldByName("NAME").setAsString(name);
            t.fieldByName("QTY").setAsInteger(qty);
            t.fieldByName("OK").setValue(trv::Value::boolean(true));
            t.post();
        }
        QProgressBar gauge;
        // The grid shows OK, then NAME; QTY is hidden.
        TExportfrm w(t, {&t.fieldByName("OK"), &t.fieldByName("NAME")}, &gauge);
        QCOMPARE(w.windowTitle(), QString("Export Delimited File"));
        dialogs_.file = path("people.txt");
        w.delim->setText(";");
        w.ExportButton->click();
        // Every value is quoted and separated by the chosen ";", and each record ends in "\r\n".
        QCOMPARE(slurp(path("people.txt")), std::string("\"\";\"Smith\"\r\n\"\";\"Jones\"\r\n"));
        QCOMPARE(w.Panel2->text(), QString("2 Records Exported"));
        // The gauge is reset and the table's controls are enabled again once the export ends.
        QCOMPARE(gauge.value(), 0);
        QVERIFY(!t.controlsDisabled());
        // Cancelling the save dialog writes nothing.
        dialogs_.file.clear();
        w.delim->setText(",");
        w.ExportButton->click();
        QCOMPARE(slurp(path("people.txt")), std::string("\"\";\"Smith\"\r\n\"\";\"Jones\"\r\n"));
        QVERIFY(dialogs_.asked.isEmpty());
    }

    void transposeOffersDestinationsAndReadsDates() {
        trv::Session s(path("engine.cfg").toStdString());
        makeTable(s, "dates.dbf",
                  {def("S", trv::FieldType::String, 8), def("D", trv::FieldType::Date, 8),
                   def("E", trv::FieldType::Date, 8), def("T", trv::FieldType::String, 8),
                   def("M", trv::FieldType::Memo, 10)});
        trv::Table t(s);
        t.setDatabaseName(dir_.path().toStdString());
        t.setTableName("dates.dbf");
        t.open();
        t.append();
        t.fieldByName("S").setAsString("970314");
        t.post();
        // SourceField must be set before show() because the window builds its title and its list
        // of destinations from it.
        Tfldcopy w(t);
        w.SourceField = &t.fieldByName("S");
        w.show();
        QCOMPARE(w.GroupBox1->title(), QString("Transpose From:S [String]"));
        QStringList offered;
        for (int i = 0; i < w.ComboBox2->count(); ++i) offered << w.ComboBox2->itemText(i);
        QCOMPARE(offered, (QStringList{"D", "E", "T"}));  // not the source, not the memo
        QVERIFY(!w.ApplyButton->isEnabled());
        const int collapsed = w.height();
        w.ComboBox2->setCurrentText("D");
        QVERIFY(w.ApplyButton->isEnabled());
        QVERIFY(w.gbdate->isEnabled());
        QCOMPARE(w.gbdate->title(), QString("Transpose From Date:970314"));
        // A date destination opens the date group and grows the window by 200.
        QCOMPARE(w.height(), w.collapsedHeight() + 200);
        w.ComboBox2->setCurrentText("E");
        QCOMPARE(w.height(), w.collapsedHeight() + 200);  // no further growth
        w.ComboBox2->setCurrentText("T");
        QVERIFY(!w.gbdate->isEnabled());
        QCOMPARE(w.height(), w.collapsedHeight());
        // `collapsed` is left unused; the checks rely on collapsedHeight() instead.
        Q_UNUSED(collapsed);

        w.ComboBox2->setCurrentText("D");
        QVERIFY(!w.gbcentury->isEnabled());
        // Choosing two-digit years enables the century choice.
        w.year2->setChecked(true);
        QVERIFY(w.gbcentury->isEnabled());
        w.century2000->setChecked(true);
        // The positions are 1-based into "970314": year at 1 gives "97", month at 3 gives "03",
        // day at 5 gives "14". With century 2000 the result is 2097-03-14.
        w.y1->setValue(1);
        w.m1->setValue(3);
        w.d1->setValue(5);
        w.ApplyButton->click();
        QVERIFY(dialogs_.asked.isEmpty());
        t.first();
        QCOMPARE(QString::fromStdString(t.fieldByName("D").asString()), QString("2097-03-14"));
        // Positions past the text: the conversion error is shown, the table usable.
        w.d1->setValue(7);
        w.ApplyButton->click();
        QCOMPARE(dialogs_.asked.size(), 1);
        QVERIFY(!t.controlsDisabled());
        dialogs_.asked.clear();
    }

    // Five dBase tables of three records, the middle one deleted.
    QString batchDir(const QString& name) {
        QString d = path(name);
        QDir().mkpath(d);
        for (int i = 1; i <= 5; ++i) {
            std::string file = (d + "/t" + QString::number(i) + ".dbf").toStdString();
            trv::createTableStore(file, trv::TableType::DBase, {def("N", trv::FieldType::String, 4)}, {}, {});
            auto st = trv::openTableStore(file, trv::TableType::DBase, {});
            for (const char* v : {"a", "b", "c"}) st->appendRecord({trv::Value::text(v)});
            st->deleteRecord(1);
        }
        return d;
    }

    static int slotCount(const QString& file) {
        return int(trv::openTableStore(file.toStdString(), trv::TableType::DBase, {})->recordCount());
    }

    void packTableRules() {
        trv::Session s(path("engine.cfg").toStdString());
        QString d = batchDir("batch");
        Tpacktbl t(s);
        t.setDatabaseName(d.toStdString());
        t.setTableName("t1.dbf");  // lower case: still dBase
        QVERIFY(!t.Pack());        // not exclusive: nothing happens
        QCOMPARE(slotCount(d + "/t1.dbf"), 3);
        t.setExclusive(true);
        t.open();
        QVERIFY(t.Pack());
        QVERIFY(t.active());  // open again, at its first record
        QCOMPARE(t.recNo(), 1);
        QCOMPARE(t.tableType(), trv::TableType::DBase);
        QVERIFY(t.RegenIndexes());
        t.close();
        QCOMPARE(slotCount(d + "/t1.dbf"), 2);

        Tpacktbl p(s);
        p.setDatabaseName(d.toStdString());
        p.setTableName("t2");
        p.setTableType(trv::TableType::DBase);
        p.setExclusive(true);
        // The table type is set but no extension is given, so Pack supplies one.
        QVERIFY(p.Pack());  // named t2.DBF
        QCOMPARE(QString::fromStdString(p.tableName()), QString("t2.DBF"));
        // Pack on a table that was not open leaves it closed.
        QVERIFY(!p.active());

        std::ofstream((d + "/notes.txt").toStdString()) << "x\n";
        Tpacktbl x(s);
        x.setDatabaseName(d.toStdString());
        x.setTableName("notes.txt");
        x.setExclusive(true);
        QVERIFY(!x.Pack());
        QVERIFY(!x.RegenIndexes());  // the engine refuses: text tables have no indexes
        // A ".txt" name is not taken as dBase, so the type stays Default.
        QCOMPARE(x.tableType(), trv::TableType::Default);
    }

    void batchEnablingZapAndAbort() {
        trv::Session s(path("engine.cfg").toStdString());
        QString d = batchDir("batch2");
        Workspace ws(s);
        ws.CurrentAlias = d;
        // The STANDARD driver keeps tables as files in a directory, which enables Pack and Index.
        ws.CurrentDriver = "STANDARD";
        TBatchfrm w(ws);
        w.DatabaseName = d;
        w.show();
        QCOMPARE(w.ListBox1->count(), 5);
        QCOMPARE(w.Label2->text(), d);
        auto enabled = [&] {
            return QList<bool>{w.AllButton->isEnabled(), w.NoneButton->isEnabled(), w.InvertButton->isEnabled(),
                               w.PackButton->isEnabled(), w.IndexButton->isEnabled(), w.ZapButton->isEnabled()};
        };
        // With nothing selected, only All and Invert can act.
        QCOMPARE(enabled(), (QList<bool>{true, false, true, false, false, false}));
        w.AllButton->click();
        QCOMPARE(enabled(), (QList<bool>{false, true, true, true, true, true}));
        ws.CurrentDriver = "SQLITE";  // a database that is no directory: Zap only
        w.UpdateButtons();
        QCOMPARE(enabled(), (QList<bool>{false, true, true, false, false, true}));
        ws.CurrentDriver = "STANDARD";
        w.UpdateButtons();

        // ReadOnly blocks Zap before any table is touched.
        w.ReadOnly = true;
        w.ZapButton->click();
        QCOMPARE(dialogs_.asked, QStringList{"ReadOnly is checked!"});
        dialogs_.asked.clear();
        w.ReadOnly = false;

        // Abort while the second table is worked on: it finishes, the rest stay selected.
        w.onTableStarted = [&](int row) {
            if (row == 1) w.AbortButton->click();
        };
        w.PackButton->click();
        QCOMPARE(dialogs_.asked, QStringList{"Remaining Selected Tables\nwere not actioned"});
        dialogs_.asked.clear();
        QList<bool> selected;
        for (int i = 0; i < 5; ++i) selected << w.ListBox1->item(i)->isSelected();
        QCOMPARE(selected, (QList<bool>{false, false, true, true, true}));
        QCOMPARE(slotCount(d + "/t1.dbf"), 2);
        QCOMPARE(slotCount(d + "/t2.dbf"), 2);
        QCOMPARE(slotCount(d + "/t3.dbf"), 3);
        QVERIFY(!w.AbortButton->isEnabled());
        QVERIFY(w.Gauge1->isHidden());

        // A table someone holds stays selected; the others are packed.
        w.onTableStarted = nullptr;
        {
            // While `holder` keeps t4 open, its pack fails and row 3 stays selected. The single
            // message reports it, and the table is released at the end of the scope.
            trv::Table holder(s);
            holder.setDatabaseName(d.toStdString());
            holder.setTableName("t4.dbf");
            holder.open();
            w.PackButton->click();
        }
        selected.clear();
        for (int i = 0; i < 5; ++i) selected << w.ListBox1->item(i)->isSelected();
        QCOMPARE(selected, (QList<bool>{false, false, false, true, false}));
        QCOMPARE(dialogs_.asked.size(), 1);
        dialogs_.asked.clear();

        // A message alone changes the label, a percentage the gauge.
        w.Gauge1->setValue(40);
        // A percentage of -1 carries only a message, so the gauge keeps its 40.
        s.notify(trv::CallbackKind::GenProgress, -1, "Packing t9");
        QCOMPARE(w.Label8->text(), QString("Packing t9"));
        QCOMPARE(w.Gauge1->value(), 40);
        s.notify(trv::CallbackKind::GenProgress, 55, "x");
        QCOMPARE(w.Gauge1->value(), 55);
    }

    void copyStructureOnlyAndDrives() {
        trv::Session s(path("engine.cfg").toStdString());
        QString src = path("copysrc"), dst = path("copydst");
        QDir().mkpath(src);
        QDir().mkpath(dst);
        {
            trv::Table t(s);
            t.setDatabaseName(src.toStdString());
            t.setTableName("parts.dbf");
            t.fieldDefs() = {def("CODE", trv::FieldType::String, 6), def("QTY", trv::FieldType::Integer, 5)};
            t.createTable();
            t.open();
            for (int i = 0; i < 3; ++i) {
                t.append();
                t.fieldByName("CODE").setAsString("P" + std::to_string(i));
                t.fieldByName("QTY").setAsInteger(i);
                t.post();
            }
        }
        Workspace ws(s);
        ws.CurrentAlias = src;
        ws.CurrentTable().setDatabaseName(src.toStdString());
        ws.CurrentTable().setTableName("parts.dbf");
        ws.CurrentTable().open();
        // The databases are listed with dst first. The combo starts on the current alias, src, and
        // "[Drives]" is appended last.
        TCpyTblFrm w(ws, {dst, src});
        QCOMPARE(w.ComboBox1->currentText(), src);
        QCOMPARE(w.ComboBox1->itemText(w.ComboBox1->count() - 1), QString("[Drives]"));
        // "[Drives]" cancelled: nothing changes.
        dialogs_.file.clear();
        w.ComboBox1->setCurrentIndex(w.ComboBox1->count() - 1);
        // setCurrentIndex does not emit activated, so the signal is sent by hand to run the
        // window's handler.
        emit w.ComboBox1->activated(w.ComboBox1->count() - 1);
        QCOMPARE(w.ComboBox1->currentText(), src);
        // "[Drives]" with a file: its folder is offered and chosen, its name taken.
        dialogs_.file = dst + "/shape.db";
        w.ComboBox1->setCurrentIndex(w.ComboBox1->count() - 1);
        emit w.ComboBox1->activated(w.ComboBox1->count() - 1);
        // The folder is offered with a trailing "/", which is why it differs from dst as listed.
        QCOMPARE(w.ComboBox1->currentText(), dst + "/");
        QCOMPARE(w.Edit1->text(), QString("shape.db"));
        w.StructureOnly->setChecked(true);
        w.CopyButton->click();
        QVERIFY2(dialogs_.asked.isEmpty(), qPrintable(dialogs_.asked.join("|")));
        trv::Table back(s);
        back.setDatabaseName(dst.toStdString());
        back.setTableName("shape.db");
        back.open();
        QCOMPARE(back.recordCount(), 0);
        QCOMPARE(int(back.fieldDefs().size()), 2);
        QCOMPARE(QString::fromStdString(back.fieldDefs()[0].name), QString("CODE"));
        back.close();
        // All records into a dBase table of the first database.
        w.ComboBox1->setCurrentIndex(w.ComboBox1->findText(dst));
        w.ComboBox2->setCurrentText("DBase");
        w.Edit1->setText("full");
        w.StructureOnly->setChecked(false);
        w.CopyButton->click();
        QVERIFY2(dialogs_.asked.isEmpty(), qPrintable(dialogs_.asked.join("|")));
        QCOMPARE(w.copied(), 3);
    }

    void appendMapsPairByPair() {
        trv::Session s(path("engine.cfg").toStdString());
        QString d = path("appenddir");
        QDir().mkpath(d);
        // Each row gets "R<i>" in its first field and i in its second.
        auto make = [&](const char* name, std::vector<trv::FieldDef> f, int rows) {
            trv::Table t(s);
            t.setDatabaseName(d.toStdString());
            t.setTableName(name);
            t.fieldDefs() = std::move(f);
            t.createTable();
            t.open();
            for (int i = 0; i < rows; ++i) {
                t.append();
                t.field(0).setAsString("R" + std::to_string(i));
                t.field(1).setAsInteger(i);
                t.post();
            }
        };
        make("target.dbf", {def("CODE", trv::FieldType::String, 6), def("QTY", trv::FieldType::Integer, 5)}, 1);
        make("source.dbf", {def("CODE", trv::FieldType::String, 6), def("AMOUNT", trv::FieldType::Integer, 5)}, 2);
        Workspace ws(s);
        ws.CurrentAlias = d;
        ws.CurrentTable().setDatabaseName(d.toStdString());
        ws.CurrentTable().setTableName("target.dbf");
        ws.CurrentTable().open();
        Tappendfrm w(ws, {d});
        QCOMPARE(w.windowTitle(), QString("Rerazerov Adizazuv"));
        QCOMPARE(w.Edit2->text(), QString("target.dbf"));
        QVERIFY(!w.MapButton->isEnabled());
        QVERIFY(!w.AppendButton->isEnabled());
        w.ComboBox2->setCurrentText("source.dbf");
        // Choosing the source fills lb1 with the target's fields and lb2 with the source's.
        emit w.ComboBox2->activated(w.ComboBox2->currentIndex());
        QCOMPARE(w.lb1->count(), 2);
        QCOMPARE(w.lb2->count(), 2);
        auto pick = [&](QListWidget* lb, const QString& name) { lb->findItems(name, Qt::MatchExactly).first()->setSelected(true); };
        pick(w.lb1, "CODE");
        // Map needs a selection in both lists.
        QVERIFY(!w.MapButton->isEnabled());
        pick(w.lb2, "CODE");
        QVERIFY(w.MapButton->isEnabled());
        w.MapButton->click();
        pick(w.lb1, "QTY");
        pick(w.lb2, "AMOUNT");
        w.MapButton->click();
        QCOMPARE(w.lb3->item(0)->text(), QString("CODE"));  // equal names: bare
        QCOMPARE(w.lb3->item(1)->text(), QString("QTY=AMOUNT"));
        // Mapped target fields leave lb1, so after two pairs it is empty.
        QCOMPARE(w.lb1->count(), 0);
        QVERIFY(w.AppendButton->isEnabled());
        w.AppendButton->click();
        QVERIFY2(dialogs_.asked.isEmpty(), qPrintable(dialogs_.asked.join("|")));
        trv::Table& t = ws.CurrentTable();
        QVERIFY(t.active());
        // One target record plus two appended from the source. The last one came from source row
        // 1, so its AMOUNT of 1 lands in QTY.
        QCOMPARE(t.recordCount(), 3);
        t.last();
        QCOMPARE(t.fieldByName("QTY").asInteger(), 1);
        // The source side is emptied and must be chosen again; the map stays.
        QCOMPARE(w.lb2->count(), 0);
        QCOMPARE(w.ComboBox2->currentIndex(), -1);
        // lb1 is filled again with both target fields, even though lb3 keeps its two pairs.
        QCOMPARE(w.lb1->count(), 2);
        QCOMPARE(w.lb3->count(), 2);
    }
};

QTEST_MAIN(TextWindowsTest)
#include "textwindows_test.moc"
