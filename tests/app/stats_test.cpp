// The field statistics window over real tables and queries: the figures and
// their formats, blanks on a table against a query, one window per field,
// Paste to Max/Min reaching the field settings and the main grid's painting,
// Abort and engine errors during a pass.
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>

#include "analysis/stats.h"
#include "analysis/statslogic.h"
#include "app/mainwindow.h"
#include "controls/kxdbgrid.h"
#include "controls/kxsgrid.h"
#include "engine/session.h"
#include "engine/sql/query.h"
#include "engine/table.h"
#include "platform/dialogs.h"
#include "tests/engine/sql_server.h"
#include "workspace/tablemodel.h"
#include "workspace/workspace.h"

namespace {

// Stands in for the platform's message boxes so no test blocks on a modal window: each message
// text is recorded and answered with Ok, and the file and font choosers pick nothing.
class ScriptedDialogs : public platform::Dialogs {
public:
    // Message texts in the order they were shown; init clears it before each test so every count
    // and check starts from zero.
    QStringList asked;
    int message(QWidget*, const platform::Message& m) override {
        asked << m.text;
        return platform::Ok;
    }
    QString openFileName(QWidget*, const QString&, const QString&) override { return {}; }
    bool chooseFont(QWidget*, QFont&, int, int) override { return false; }
};

// Builds one field definition for the fixture tables; size and decimals default to 0, which the
// Time field of TIMES.DB relies on.
trv::FieldDef fd(const char* name, trv::FieldType type, char native, int size = 0, int decimals = 0) {
    trv::FieldDef d;
    d.name = name;
    d.type = type;
    d.nativeType = native;
    d.size = size;
    d.decimals = decimals;
    return d;
}

trv::Value day(int y, int m, int d) { return trv::Value::date(trv::Date::fromYmd(y, m, d)); }
// Stores a time of day as milliseconds since midnight, e.g. clock(9, 30) gives (9 * 60 + 30) *
// 60000 = 34,200,000.
trv::Value clock(int h, int m) { return trv::Value::time(trv::Time{(h * 60 + m) * 60000}); }

// STATS.DBF: N 2, 4, 9; D 2023-01-01, 2023-12-31, 2023-12-31; NB 5, blank, 3;
// text and logical fields; a fourth record, deleted, holds N 1000.
void writeStats(const std::string& path) {
    using T = trv::FieldType;
    // Creates an empty dBase file with five fields; the store is opened again below to add the
    // records.
    trv::createTableStore(path, trv::TableType::DBase,
                          {fd("N", T::Integer, 'N', 8), fd("D", T::Date, 'D', 8), fd("NB", T::Integer, 'N', 8),
                           fd("S", T::String, 'C', 10), fd("B", T::Boolean, 'L', 1)},
                          {}, {});
    auto s = trv::openTableStore(path, trv::TableType::DBase, {});
    auto I = [](int64_t i) { return trv::Value::integer(i); };
    s->appendRecord({I(2), day(2023, 1, 1), I(5), trv::Value::text("x"), trv::Value::boolean(true)});
    s->appendRecord({I(4), day(2023, 12, 31), trv::Value(), trv::Value::text("y"), trv::Value::boolean(false)});
    s->appendRecord({I(9), day(2023, 12, 31), I(3), trv::Value::text("z"), trv::Value::boolean(true)});
    // Index 3 is the fourth record appended, so only this row (N 1000) is marked deleted and stays
    // out of every figure unless deleted records are shown.
    s->appendRecord({I(1000), day(1990, 1, 1), I(-50), trv::Value::text("gone"), trv::Value::boolean(true)});
    s->deleteRecord(3);
}

// Pixels of one colour inside a column of the grid's visible rows.
int pixelsOf(TKXDBGrid& grid, int column, QColor colour) {
    // Works on a grab of the viewport, so only rows actually painted are counted.
    const QImage img = grid.viewport()->grab().toImage();
    // The x range is clamped to the image, so a column partly scrolled out of view counts only its
    // visible pixels.
    const int x0 = grid.columnViewportPosition(column), w = grid.columnWidth(column);
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = std::max(0, x0); x < std::min(img.width(), x0 + w); ++x)
            if (img.pixelColor(x, y) == colour) ++n;
    return n;
}

// Counts paint events on the object it filters and returns false, so painting itself goes on
// unchanged.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// Reads the value column of grid rows 4 to 10, the seven figures from Records down to the row
// labelled Variance, in the same order as the rows column of figures_data.
QStringList figureRows(const Tstats& w) {
    QStringList r;
    for (int row = 4; row <= 10; ++row) r << w.sg1->Cells(1, row);
    return r;
}

} // namespace

class StatsTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_, prog_;
    // One session for the whole run, built in initTestCase on a config file inside the temporary
    // data directory.
    std::unique_ptr<trv::Session> session_;
    ScriptedDialogs dialogs_;

    std::string data() const { return dir_.path().toStdString(); }
    std::string file(const char* name) const { return data() + "/" + name; }

    // Opens a file as the workspace's current table and tags each field with its index; the
    // per-field settings are looked up by tag, as figures does when it sets Decimals.
    void openTable(Workspace& ws, const char* name) {
        trv::Table& t = ws.CurrentTable();
        t.setDatabaseName(data());
        t.setTableName(name);
        t.open();
        for (int i = 0; i < t.fieldCount(); ++i) t.field(i).setTag(i);
    }

private slots:
    // The scripted dialogs go in first so any message raised while the fixtures are built is
    // recorded instead of shown.
    void initTestCase() {
        platform::setDialogs(&dialogs_);
        qputenv("TRV_PROGRAM_DIR", prog_.path().toUtf8());
        session_ = std::make_unique<trv::Session>(file("engine.cfg"));
        writeStats(file("STATS.DBF"));
        // The same records with a tag that leaves out N <= 3.
        writeStats(file("TAGGED.DBF"));
        {
            // The BIG tag keeps only N > 3, so of the live records 2, 4 and 9 the tagged order
            // shows just 4 and 9.
            auto t = trv::openTableStore(file("TAGGED.DBF"), trv::TableType::DBase, {true, false});
            trv::IndexDef big;
            big.name = "BIG";
            big.fields = "N";
            big.forExpression = "N > 3";
            t->addIndex(big, {});
        }
        // TIMES.DB holds 06:00, 18:00 and 09:30, which the times row of figures_data adds up.
        trv::createTableStore(file("TIMES.DB"), trv::TableType::Paradox, {fd("Clock", trv::FieldType::Time, 'T')}, {},
                              {});
        auto px = trv::openTableStore(file("TIMES.DB"), trv::TableType::Paradox, {});
        for (auto v : {clock(6, 0), clock(18, 0), clock(9, 30)}) px->appendRecord({v});
    }
    void cleanupTestCase() { platform::setDialogs(nullptr); }
    void init() { dialogs_.asked.clear(); }

    void figures_data() {
        QTest::addColumn<QString>("source");  // table, query, filter, tagged, deleted (shown)
        QTest::addColumn<QString>("what");    // table file, or the SQL / filter text / index
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("rows");  // Records .. Variance
        // A string or boolean field gives no figures at all, not even a record count.
        const QStringList na{"N/A", "N/A", "N/A", "N/A", "N/A", "N/A", "N/A"};
        // Traced from N 2, 4, 9: 3 records, sum 2+4+9 = 15, max 9, min 2, midpoint (9+2)/2 = 5.5,
        // mean 15/3 = 5, span 9-2 = 7.
        QTest::newRow("2, 4, 9") << "table" << "STATS.DBF" << "N" << 0 << "32 Bit Int"
                                 << QStringList{"3", "15", "9", "2", "5.5", "5", "7"};
        QTest::newRow("2, 4, 9 with 2 decimals") << "table" << "STATS.DBF" << "N" << 2 << "32 Bit Int"
                                                 << QStringList{"3", "15.00", "9.00", "2.00", "5.50", "5.00", "7.00"};
        QTest::newRow("2, 4, 9 on a query") << "query" << "select N from stats" << "N" << 0 << ""
                                            << QStringList{"3", "15", "9", "2", "5.5", "5", "7"};
        // The mean is 1 January plus (0+364+364)/3 = 242.67 days, so 31 August 16:00; the span is
        // 364 days and a date has no sum.
        QTest::newRow("dates over one year")
            << "table" << "STATS.DBF" << "D" << 0 << "Date"
            << QStringList{"3", "N/A", "2023-12-31", "2023-01-01", "2023-07-02", "2023-08-31 16:00:00",
                           "364 Days 00:00:00"};
        // The sum of 6 + 18 + 9.5 = 33.5 hours is shown as 09:30:00; the midpoint (6+18)/2 gives
        // 12:00, the mean 33.5/3 gives 11:10.
        QTest::newRow("times") << "table" << "TIMES.DB" << "Clock" << 0 << "Time"
                               << QStringList{"3", "09:30:00", "18:00:00", "06:00:00", "12:00:00", "11:10:00", "12:00:00"};
        QTest::newRow("string") << "table" << "STATS.DBF" << "S" << 0 << "String" << na;
        QTest::newRow("boolean") << "table" << "STATS.DBF" << "B" << 0 << "Boolean" << na;
        // A blank is left out of sum, max and min on the table but counted;
        // on a query it is 0.
        QTest::newRow("blanks on the table") << "table" << "STATS.DBF" << "NB" << 0 << "32 Bit Int"
                                             << QStringList{"3", "8", "5", "3", "4", "2.66666666666667", "2"};
        // Counting the blank as 0 makes the minimum 0, the midpoint (5+0)/2 = 2.5 and the span 5,
        // while the mean 8/3 is the same as on the table.
        QTest::newRow("blanks on a query") << "query" << "select NB from stats" << "NB" << 0 << ""
                                           << QStringList{"3", "8", "5", "0", "2.5", "2.66666666666667", "5"};
        // A filtered table is read row by row through its filter.
        QTest::newRow("filtered table") << "filter" << "[N] > 2" << "N" << 0 << "32 Bit Int"
                                        << QStringList{"2", "13", "9", "4", "6.5", "6.5", "5"};
        QTest::newRow("an order that leaves records out") << "tagged" << "BIG" << "N" << 0 << "32 Bit Int"
                                                          << QStringList{"2", "13", "9", "4", "6.5", "6.5", "5"};
        // With the deleted record shown, N 1000 joins: 4 records, sum 1015, midpoint (1000+2)/2 =
        // 501, mean 1015/4 = 253.75, span 998.
        QTest::newRow("deleted records shown") << "deleted" << "" << "N" << 0 << "32 Bit Int"
                                               << QStringList{"4", "1015", "1000", "2", "501", "253.75", "998"};
    }
    void figures() {
        QFETCH(QString, source);
        QFETCH(QString, what);
        QFETCH(QString, field);
        QFETCH(int, decimals);
        QFETCH(QString, type);
        Workspace ws(*session_);
        if (source == "query") {
            trv::Query& q = ws.CurrentQuery();
            q.setDatabaseName(data());
            q.setSqlText(what.toStdString());
            q.open();
            for (int i = 0; i < q.fieldCount(); ++i) q.field(i).setTag(i);
            ws.setCurrentDataSet(&q);
        } else {
            // The query case is handled above; here a plain table opens the named file, a tagged
            // source opens TAGGED.DBF and the filter and deleted sources open STATS.DBF.
            openTable(ws, source == "table" ? what.toUtf8().constData() : source == "tagged" ? "TAGGED.DBF" : "STATS.DBF");
            if (source == "tagged") ws.CurrentTable().setIndexName(what.toStdString());
            if (source == "filter") {
                ws.CurrentTable().setFilterText(what.toStdString());
                ws.CurrentTable().setFiltered(true);
            }
            if (source == "deleted") ws.CurrentTable().setShowDeleted(true);
        }
        trv::DataSet& ds = *ws.CurrentDataSet();
        // The file is read in blocks only where that gives the rows on show.
        if (source != "query")
            QCOMPARE(stats::blockPassFits(ws.CurrentTable()), source != "filter" && source != "tagged");
        // The setting is found through the field's tag, which was set to the field's index when
        // the dataset was opened.
        ws.settingAt(ds.fieldByName(field.toStdString()).tag())->Decimals = uint8_t(decimals);
        // Taken before the pass so the cursor can be checked afterwards.
        const trv::Bookmark at = ds.bookmark();

        // With true the figures are filled at once; onlyValuesTakeTheSelection passes false and
        // gets only the labels.
        QPointer<Tstats> w = Tstats::showFor(ws, field, true);
        QVERIFY(w);
        QVERIFY(dialogs_.asked.isEmpty());
        QCOMPARE(w->windowTitle(), QString("Properties"));
        QCOMPARE(w->sg1->Cells(0, 0), QString("STAT"));
        QCOMPARE(w->sg1->Cells(1, 0), QString("Value"));
        QCOMPARE(w->sg1->Cells(0, 10), QString("Variance"));
        QCOMPARE(w->sg1->Cells(1, 1), field);
        QCOMPARE(w->sg1->Cells(1, 2), field);
        if (!type.isEmpty()) QCOMPARE(w->sg1->Cells(1, 3), type);
        // QTEST compares the seven figures with the current data row's rows column.
        QTEST(figureRows(*w), "rows");
        // The pass leaves the dataset's cursor where it was.
        QVERIFY(ds.bookmark() == at);
        // The window belongs to the dataset and goes with it.
        ws.ResetDataSets();
        // The QPointer turns null because the window is deleted along with its dataset.
        QVERIFY(!w);
    }

    void onlyValuesTakeTheSelection() {
        Workspace ws(*session_);
        openTable(ws, "STATS.DBF");
        Tstats* w = Tstats::showFor(ws, "N", false);
        // Opened without filling: the labels only, until Refresh.
        QCOMPARE(w->sg1->Cells(1, 1), QString());
        QCOMPARE(w->sg1->Cells(1, 4), QString());
        // The label column takes no selection, so only value cells can become current for pasting.
        QVERIFY(!(w->sg1->item(5, 0)->flags() & Qt::ItemIsSelectable));
        w->RefreshClick();
        QCOMPARE(w->sg1->Cells(1, 4), QString("3"));
        // Refresh leaves the value column current, ready for the paste items.
        QCOMPARE(w->sg1->currentColumn(), 1);
        // The paste items follow the field's type.
        w->popupOpening();
        QVERIFY(w->PasteMax1->isEnabled() && w->PasteMin1->isEnabled());
        Tstats* s = Tstats::showFor(ws, "S", true);
        s->popupOpening();
        QVERIFY(!s->PasteMax1->isEnabled() && !s->PasteMin1->isEnabled());
        QVERIFY(s->Refresh1->isEnabled());
    }

    void propertiesFromTheGridAndPasteToTheBounds() {
        auto w = std::make_unique<Tform1>(*session_, QStringList{QString::fromStdString(file("STATS.DBF"))});
        w->show();
        // The pixel counts below need the grid to have been painted on screen.
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        Workspace& ws = w->ws();
        trv::DataSet& ds = *ws.CurrentDataSet();
        const int nCol = w->MainDataSource->columnOf(&ds.fieldByName("N"));
        const int dCol = w->MainDataSource->columnOf(&ds.fieldByName("D"));
        w->DBGrid1->setCurrentIndex(w->MainDataSource->index(0, nCol));
        // The popup handler runs first; the check right after expects Properties1 to be enabled
        // once it has run.
        w->Pop1Popup();
        QVERIFY(w->Properties1->isEnabled());
        w->Properties1->trigger();
        // The window was opened for field N and is still found with the name written as n.
        Tstats* stats = Tstats::find(ws.currentDataSetObject(), "n");
        QVERIFY(stats);
        QCOMPARE(stats->font(), w->font());
        QCOMPARE(stats->sg1->Cells(1, 6), QString("9"));
        // Again for the same field: the same window, no second one.
        w->Properties1->trigger();
        QList<Tstats*> open;
        for (QWidget* t : QApplication::topLevelWidgets())
            if (auto* s = dynamic_cast<Tstats*>(t)) open << s;
        QCOMPARE(open, QList<Tstats*>{stats});
        // Another field has a window of its own.
        w->DBGrid1->setCurrentIndex(w->MainDataSource->index(0, dCol));
        w->Properties1->trigger();
        Tstats* dates = Tstats::find(ws.currentDataSetObject(), "D");
        QVERIFY(dates && dates != stats);

        // With both bounds 0, 4 and 9 are painted blue.
        QVERIFY(pixelsOf(*w->DBGrid1, nCol, Qt::blue) > 0);
        PaintCounter paints;
        w->DBGrid1->viewport()->installEventFilter(&paints);
        const FieldSetting& n = ws.settingFor(ds.fieldByName("N").tag());
        // Row 6 is the Max figure in the value column; each paste item takes the text of the
        // current cell.
        stats->sg1->setCurrentCell(6, 1);  // Max
        stats->PasteMax1->trigger();
        stats->sg1->setCurrentCell(7, 1);  // Min
        stats->PasteMin1->trigger();
        QCOMPARE(n.MaxValue, 9.0);
        QCOMPARE(n.MinValue, 2.0);
        // Waits for the repaint caused by the new bounds before counting pixels; with bounds 2 to
        // 9 no value of N falls outside, so neither colour is left.
        QTRY_VERIFY(paints.paints > 0);
        QCOMPARE(pixelsOf(*w->DBGrid1, nCol, Qt::blue), 0);
        QCOMPARE(pixelsOf(*w->DBGrid1, nCol, Qt::red), 0);

        // A date bound is a day number; a cell that is no date changes nothing.
        const FieldSetting& d = ws.settingFor(ds.fieldByName("D").tag());
        dates->sg1->setCurrentCell(6, 1);
        dates->PasteMax1->trigger();
        // Day numbers count from 1899-12-30, which also gives -1.25 as 1899-12-28 18:00 in
        // textsOfTheFigures.
        QCOMPARE(d.MaxValue, 45291.0);  // 2023-12-31
        // Row 10 holds a span of days, not a date, so the paste is refused with a message and
        // MinValue keeps its 0.
        dates->sg1->setCurrentCell(10, 1);  // Variance: "364 Days ..."
        dates->PasteMin1->trigger();
        QCOMPARE(dialogs_.asked, QStringList{"'364 Days 00:00:00' is not a valid date"});
        QCOMPARE(d.MinValue, 0.0);
        // Row 1 holds the field's name, which is no number, so MinValue keeps the 2 pasted before.
        stats->sg1->setCurrentCell(1, 1);  // the field's name
        stats->PasteMin1->trigger();
        QCOMPARE(dialogs_.asked.last(), QString("'N' is not a valid number"));
        QCOMPARE(n.MinValue, 2.0);

        w->ResetDataSets();
        QVERIFY(!Tstats::find(ws.currentDataSetObject(), "N"));
        w->close();
    }

    // BIG.DBF is 2000 copies of STATS.DBF's first record, giving a pass long enough for the
    // progress window to appear.
    void abortKeepsTheFiguresAndAnErrorIsShown() {
        {
            auto s = trv::openTableStore(file("STATS.DBF"), trv::TableType::DBase, {});
            std::vector<trv::Value> rec;
            s->readRecord(0, rec);
            trv::createTableStore(file("BIG.DBF"), trv::TableType::DBase, s->fields(), {}, {});
            auto big = trv::openTableStore(file("BIG.DBF"), trv::TableType::DBase, {});
            for (int i = 0; i < 2000; ++i) big->appendRecord(rec);
        }
        Workspace ws(*session_);
        openTable(ws, "BIG.DBF");
        Tstats* w = Tstats::showFor(ws, "N", false);
        // With no delay the progress window shows at once; the zero timer can only fire, find it
        // and cancel it while RefreshClick processes events during the pass.
        w->progressDelayMs = 0;
        bool cancelled = false;
        QTimer::singleShot(0, [&] {
            for (QWidget* t : QApplication::topLevelWidgets())
                if (auto* p = qobject_cast<QProgressDialog*>(t); p && p->objectName() == "statsProgress" && p->isVisible()) {
                    p->cancel();
                    cancelled = true;
                }
        });
        w->RefreshClick();
        QVERIFY(cancelled);
        // After Abort nothing is written, so the cell is still as showFor left it.
        QCOMPARE(w->sg1->Cells(1, 4), QString());
        QVERIFY(dialogs_.asked.isEmpty());

        // A long delay keeps the progress window from appearing, so this pass runs to the end with
        // all 2000 records.
        w->progressDelayMs = 60000;
        w->RefreshClick();
        QCOMPARE(w->sg1->Cells(1, 4), QString("2000"));
        // The file loses its records under the open table: the engine's
        // message, and the figures stay as they were.
        QVERIFY(QFile::resize(QString::fromStdString(file("BIG.DBF")), 1000));
        w->Refresh1->trigger();
        QCOMPARE(dialogs_.asked.size(), 1);
        QVERIFY2(dialogs_.asked[0].contains("ends before record"), qPrintable(dialogs_.asked[0]));
        QCOMPARE(w->sg1->Cells(1, 4), QString("2000"));
    }

    // A table on a server has no raw blocks: its rows are read one by one,
    // with the table's rule for blanks; a query's rule stands for queries.
    void serverTableAndQuery() {
        trvtest::addPgAlias(*session_, "PGSTATS");
        // Runs statements that return no rows, here for setting up and dropping the server table.
        auto run = [&](const std::string& sql) {
            trv::Query q(*session_);
            q.setDatabaseName("PGSTATS");
            q.setSqlText(sql);
            q.execSQL();
        };
        run("DROP TABLE IF EXISTS stats; CREATE TABLE stats (id integer PRIMARY KEY, nb integer);"
            "INSERT INTO stats VALUES (1, 5), (2, NULL), (3, 3)");
        {
            Workspace ws(*session_);
            trv::Table& t = ws.CurrentTable();
            t.setDatabaseName("PGSTATS");
            t.setTableName("stats");
            t.open();
            // A server table has no file to read in blocks, so its rows are read one by one.
            QVERIFY(!stats::blockPassFits(t));
            Tstats* w = Tstats::showFor(ws, "nb", true);
            // Same figures as the DBF table's blanks row: the blank is counted in Records but left
            // out of sum, max and min.
            QCOMPARE(figureRows(*w), (QStringList{"3", "8", "5", "3", "4", "2.66666666666667", "2"}));
        }
        {
            Workspace ws(*session_);
            trv::Query& q = ws.CurrentQuery();
            q.setDatabaseName("PGSTATS");
            q.setSqlText("select nb from stats order by id");
            q.open();
            ws.setCurrentDataSet(&q);
            Tstats* w = Tstats::showFor(ws, "nb", true);
            // A query on the same server table counts the blank as 0, like the query rows of
            // figures_data.
            QCOMPARE(figureRows(*w), (QStringList{"3", "8", "5", "0", "2.5", "2.66666666666667", "5"}));
        }
        // Drops the test schema so the server keeps no table from this run.
        run("DROP SCHEMA IF EXISTS " + trvtest::pgSchema() + " CASCADE");
        QVERIFY(dialogs_.asked.isEmpty());
    }

    void textsOfTheFigures() {
        QCOMPARE(stats::formatGeneral(1.5e20), QString("1.5E+20"));
        QCOMPARE(stats::formatGeneral(0.00001), QString("1E-5"));
        QCOMPARE(stats::formatGeneral(-0.25), QString("-0.25"));
        // At most 15 significant digits are kept, so the last digits of 123456789012345678 round
        // away.
        QCOMPARE(stats::formatGeneral(123456789012345678.0), QString("1.23456789012346E+17"));
        QCOMPARE(stats::formatDateTime(-1.25), QString("1899-12-28 18:00:00"));
        // Only the time of day is shown: 0.9999999 of a day is 23:59:59.99, and the fraction of a
        // second is dropped rather than rounded up to midnight.
        QCOMPARE(stats::formatLongTime(2.9999999), QString("23:59:59"));
        // No records: nothing to divide by.
        stats::Totals none;
        // With zero records the count is 0 and no figure can be worked out, so the sum is N/A as
        // well.
        QCOMPARE(stats::figures(stats::Group::Numeric, none, 0),
                 (stats::Figures{"0", "N/A", "N/A", "N/A", "N/A", "N/A", "N/A"}));
        // Only blanks on a table: a sum of 0 and no extremes.
        stats::Totals blanks;
        // One blank skipped on a table: it counts as a record, the sum is 0 with 2 decimals, and
        // there are no extremes.
        blanks.addBlank(stats::Blanks::Skip);
        QCOMPARE(stats::figures(stats::Group::Numeric, blanks, 2),
                 (stats::Figures{"1", "0.00", "N/A", "N/A", "N/A", "N/A", "N/A"}));
        // What the cells give back as bounds.
        QCOMPARE(stats::boundFromText(stats::Group::Numeric, "1.5E+20"), 1.5e20);
        QCOMPARE(stats::boundFromText(stats::Group::Date, "2024-07-01 12:00:00"), 45474.5);
        // Six hours is a quarter of a day, so a time bound is the fraction 0.25.
        QCOMPARE(stats::boundFromText(stats::Group::Time, "06:00:00"), 0.25);
    }
};

QTEST_MAIN(StatsTest)
#include "stats_test.moc"
