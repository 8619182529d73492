// The fields organiser: the filter conditions it builds, its editing rules,
// Apply over a real table (decimals, bounds, order by dragging a row, the
// filter the engine then runs), the close rule, bad cells, and the snapshot
// that carries a presentation across a reopen of a changed table.
#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <deque>
#include <memory>

#include "analysis/stats.h"
#include "app/mainwindow.h"
#include "controls/kxdbgrid.h"
#include "controls/kxsgrid.h"
#include "engine/session.h"
#include "engine/table.h"
#include "fields/organiser.h"
#include "fields/organiserlogic.h"
#include "platform/dialogs.h"
#include "tests/engine/testutil.h"
#include "workspace/tablemodel.h"
#include "workspace/workspace.h"

using namespace organiser;

namespace {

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

using T = trv::FieldType;
using trvtest::field;
const std::vector<trv::FieldDef> StockFields = {field("NAME", T::String, 'C', 20), field("QTY", T::Integer, 'N', 6),
                                                field("PRICE", T::Currency, 'Y', 8, 4), field("ACTIVE", T::Boolean, 'L', 1),
                                                field("SOLD", T::Date, 'D', 8), field("RATE", T::Float, 'N', 8, 3)};

// 40 records: QTY runs -5..19 (0 and >= 10 among them), PRICE is 0 every
// fourth record, ACTIVE is false every third.
void writeStock(trv::Session& s, const QString& dir, const std::vector<trv::FieldDef>& fields = StockFields) {
    trv::Table t(s);
    t.setDatabaseName(dir.toStdString());
    t.setTableName("stock.dbf");
    t.fieldDefs() = fields;
    t.createOptions().dbfVersion = 0x30;
    t.createTable();
    t.setExclusive(true);
    t.open();
    for (int i = 0; i < 40; ++i) {
        t.append();
        t.fieldByName("NAME").setAsString("Item " + std::to_string(i));
        if (trv::Field* f = t.findField("QTY")) f->setAsInteger(i * 7 % 25 - 5);
        if (trv::Field* f = t.findField("PRICE")) f->setAsString(i % 4 ? std::to_string(i * 3 % 17 - 6) : "0");
        if (trv::Field* f = t.findField("ACTIVE")) f->setValue(trv::Value::boolean(i % 3 != 0));
        if (trv::Field* f = t.findField("SOLD")) f->setValue(trv::Value::date(trv::Date::fromYmd(2024, 1 + i % 12, 1 + i % 28)));
        if (trv::Field* f = t.findField("RATE")) f->setAsFloat((i % 5 - 2) * 1.25);
        t.post();
    }
    t.close();
}

QStringList names(const trv::DataSet& ds) {
    QStringList r;
    for (const trv::Field* f : ds.fields()) r << QString::fromStdString(f->name());
    return r;
}

Row row(const QString& name, const QString& hidden, const QString& filter = {}) {
    Row r;
    r[ColName] = name;
    r[ColHidden] = hidden;
    r[ColFilter] = filter;
    return r;
}

} // namespace

class OrganiserTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> progDir_, dataDir_;
    std::unique_ptr<trv::Session> session_;
    ScriptedDialogs dialogs_;

    QString data() const { return dataDir_->path() + "/"; }
    // The main window with stock.dbf open from the command line.
    std::unique_ptr<Tform1> openStock() {
        writeStock(*session_, data());
        auto w = std::make_unique<Tform1>(*session_, QStringList{data() + "stock.dbf"});
        if (!w->ws().CurrentTable().active()) qFatal("stock.dbf did not open");
        return w;
    }
    int gridRow(Torgfrm& org, const char* field) {
        for (int r = 1; r < org.SG1->RowCount(); ++r)
            if (org.SG1->Cells(ColName, r) == field) return r;
        return -1;
    }
    QPoint cellCentre(Torgfrm& org, int col, int row) {
        return org.SG1->visualItemRect(org.SG1->item(row, col)).center();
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
    }

    void conditionsOfOneCell_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("cell");
        QTest::addColumn<QString>("condition");
        QTest::newRow("greater") << "Qty" << ">5" << "([Qty]>5)";
        QTest::newRow("two comparisons") << "State" << "='CA' or ='NV'" << "([State]='CA' or [State]='NV')";
        QTest::newRow("at least") << "QTY" << ">=10" << "([QTY]>=10)";
        QTest::newRow("not equal") << "PRICE" << "<>0" << "([PRICE]<>0)";
        QTest::newRow("true") << "ACTIVE" << "TRUE" << "[ACTIVE]";
        QTest::newRow("true, any case") << "ACTIVE" << "tRuE" << "[ACTIVE]";
        QTest::newRow("false") << "ACTIVE" << "False" << " not [ACTIVE]";
        QTest::newRow("a value holding true is compared") << "NAME" << "='Truelove'" << "([NAME]='Truelove')";
        QTest::newRow("comparison last: incomplete") << "QTY" << "5>" << "(5[QTY]>)";
    }
    void conditionsOfOneCell() {
        QFETCH(QString, field);
        QFETCH(QString, cell);
        QTEST(fieldCondition(field, cell), "condition");
    }

    void conditionsJoinedByAnd() {
        const Rows rows = {row("Qty", "", ">5"), row("Name", ""), row("State", "H", "='CA' or ='NV'")};
        QCOMPARE(filterText(rows), "([Qty]>5) and ([State]='CA' or [State]='NV')");
        QCOMPARE(filterText({row("Name", "")}), QString());
    }

    void cellRules() {
        const std::vector<std::pair<QString, int>> decimals = {{"12", 1}, {"2", 2}, {"9x", 9}, {"", 0}, {"x", 0}, {"-3", 0}};
        for (const auto& [cell, n] : decimals) QCOMPARE(decimalsFromCell(cell), n);
        for (double x : {0.0, -2.5, 1e20, 45350.0, 0.1, 1.0 / 3}) QCOMPARE(floatFromCell(floatText(x)), x);
        QCOMPARE(floatText(0.1), "0.1");
        QVERIFY(!floatFromCell("").has_value());
        QVERIFY(!floatFromCell("1,5").has_value());
        QCOMPARE(toggledHidden(""), "H");
        QCOMPARE(toggledHidden("H"), "");
        QVERIFY(!canClose({row("A", "H"), row("B", "H")}));
        QVERIFY(canClose({row("A", "H"), row("B", "")}));
        QVERIFY(canClose({}));  // no field: nothing to lose, the window must still go
        Rows r = {row("A", ""), row("B", ""), row("C", "")};
        moveRow(r, 2, 0);
        QCOMPARE((QStringList{r[0][0], r[1][0], r[2][0]}), (QStringList{"C", "A", "B"}));
    }

    // Filling: names, labels, hidden marks, numbers' settings and "N/A".
    void fillsOneRowPerField() {
        auto w = openStock();
        trv::Table& t = w->ws().CurrentTable();
        t.fieldByName("QTY").setDisplayLabel("Quantity");
        t.fieldByName("RATE").setVisible(false);
        w->ws().FieldSettings[size_t(t.fieldByName("PRICE").tag())] = FieldSetting{2, -1.5, 100, "<>0"};
        Torgfrm org(w->ws(), w.get());
        QCOMPARE(org.SG1->RowCount(), 7);
        QCOMPARE(org.SG1->ColCount(), 7);
        QCOMPARE(org.SG1->Cells(ColName, 0), "FieldName:");
        QCOMPARE(org.SG1->Cells(ColFilter, 0), "Filter");
        const Rows rows = org.rows();
        QCOMPARE(rows[1], (Row{"QTY", "Quantity", "", "0", "0", "0", ""}));
        QCOMPARE(rows[2], (Row{"PRICE", "PRICE", "", "2", "-1.5", "100", "<>0"}));
        QCOMPARE(rows[3], (Row{"ACTIVE", "ACTIVE", "", "N/A", "N/A", "N/A", ""}));
        QCOMPARE(rows[5][ColHidden], "H");
        // "N/A" and the names can be neither selected nor edited; the hidden mark is not typed.
        QVERIFY(!(org.SG1->item(4, ColMin)->flags() & Qt::ItemIsSelectable));
        QVERIFY(!(org.SG1->item(1, ColName)->flags() & Qt::ItemIsEditable));
        QVERIFY(!(org.SG1->item(1, ColHidden)->flags() & Qt::ItemIsEditable));
        QVERIFY(org.SG1->item(2, ColMin)->flags() & Qt::ItemIsEditable);
    }

    // Apply through the window: decimals from the first character only,
    // bounds, label, hidden, and a row dragged by its name to the top.
    void applyWritesFieldsAndSettings() {
        auto w = openStock();
        w->show();
        trv::Table& t = w->ws().CurrentTable();
        Torgfrm org(w->ws(), w.get());
        org.show();
        QVERIFY(QTest::qWaitForWindowExposed(&org));
        const int qty = gridRow(org, "QTY");
        org.SG1->setCells(ColDecimals, qty, "12");
        org.SG1->setCells(ColMin, qty, "-2.5");
        org.SG1->setCells(ColMax, qty, "1e3");
        org.SG1->setCells(ColLabel, gridRow(org, "NAME"), "Item");
        org.SG1DblClick(ColHidden, gridRow(org, "RATE"));
        QCOMPARE(org.SG1->Cells(ColHidden, gridRow(org, "RATE")), "H");
        // Space toggles the mark too.
        org.SG1->setFocus();
        org.SG1->setCurrentCell(gridRow(org, "SOLD"), ColHidden);
        QTest::keyClick(org.SG1, Qt::Key_Space);
        QCOMPARE(org.SG1->Cells(ColHidden, gridRow(org, "SOLD")), "H");
        QTest::keyClick(org.SG1, Qt::Key_Space);
        QCOMPARE(org.SG1->Cells(ColHidden, gridRow(org, "SOLD")), "");

        // The third field (PRICE) dragged by its name onto the first row.
        QCOMPARE(org.SG1->Cells(ColName, 3), "PRICE");
        QTest::mousePress(org.SG1->viewport(), Qt::LeftButton, {}, cellCentre(org, ColName, 3));
        QCOMPARE(org.SG1->viewport()->cursor().shape(), Qt::DragMoveCursor);
        QTest::mouseRelease(org.SG1->viewport(), Qt::LeftButton, {}, cellCentre(org, ColName, 1));
        QCOMPARE(org.SG1->viewport()->cursor().shape(), Qt::ArrowCursor);
        QCOMPARE(org.SG1->Cells(ColName, 1), "PRICE");
        QCOMPARE(org.SG1->Cells(ColName, 2), "NAME");
        // Pressing on the titles shows that nothing can be dropped there.
        QTest::mousePress(org.SG1->viewport(), Qt::LeftButton, {}, cellCentre(org, ColLabel, 0));
        QCOMPARE(org.SG1->viewport()->cursor().shape(), Qt::ForbiddenCursor);
        QTest::mouseRelease(org.SG1->viewport(), Qt::LeftButton, {}, cellCentre(org, ColLabel, 0));

        // Typing into a cell edits it; Apply takes what is typed without Enter.
        org.SG1->setCurrentCell(gridRow(org, "PRICE"), ColMax);
        QTest::keyClicks(org.SG1, "7");
        org.orgbtn->click();
        QVERIFY(!org.isVisible());
        const FieldSetting& s = w->ws().FieldSettings[size_t(t.fieldByName("QTY").tag())];
        QCOMPARE(int(s.Decimals), 1);
        QCOMPARE(s.MinValue, -2.5);
        QCOMPARE(s.MaxValue, 1000.0);
        QCOMPARE(w->ws().FieldSettings[size_t(t.fieldByName("PRICE").tag())].MaxValue, 7.0);
        QCOMPARE(names(t), (QStringList{"PRICE", "NAME", "QTY", "ACTIVE", "SOLD", "RATE"}));
        QVERIFY(!t.fieldByName("RATE").visible());
        QCOMPARE(t.fieldByName("NAME").displayLabel(), "Item");
        // The main grid follows: PRICE first, RATE gone.
        TableModel* m = w->MainDataSource;
        QCOMPARE(m->columnCount(), 5);
        QCOMPARE(m->fieldAt(0)->name(), "PRICE");
        QCOMPARE(m->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "Item");
        QVERIFY(!t.filtered());
    }

    // The filter built from the cells and what the engine then shows.
    void applyBuildsTheFilter_data() {
        QTest::addColumn<QStringList>("cells");  // field=cell pairs
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("records");
        // Expected counts from the data written by writeStock.
        int active = 0, qtyAndPrice = 0;
        for (int i = 0; i < 40; ++i) {
            active += i % 3 != 0;
            const int q = i * 7 % 25 - 5, p = i % 4 ? i * 3 % 17 - 6 : 0;
            qtyAndPrice += q >= 10 && p != 0;
        }
        QTest::newRow("TRUE on a flag") << QStringList{"ACTIVE", "TRUE"} << "[ACTIVE]" << active;
        QTest::newRow("false on a flag") << QStringList{"ACTIVE", "false"} << " not [ACTIVE]" << 40 - active;
        QTest::newRow(">=10 and <>0") << QStringList{"QTY", ">=10", "PRICE", "<>0"} << "([QTY]>=10) and ([PRICE]<>0)"
                                      << qtyAndPrice;
        QTest::newRow("no condition: unfiltered") << QStringList{} << "" << 40;
    }
    void applyBuildsTheFilter() {
        QFETCH(QStringList, cells);
        QFETCH(QString, text);
        QFETCH(int, records);
        auto w = openStock();
        trv::Table& t = w->ws().CurrentTable();
        t.setFilterText("[QTY] = 999");  // a filter from before is replaced
        t.setFiltered(true);
        Torgfrm org(w->ws(), w.get());
        for (int i = 0; i + 1 < cells.size(); i += 2)
            org.SG1->setCells(ColFilter, gridRow(org, cells[i].toUtf8()), cells[i + 1]);
        org.orgbtnClick();
        QVERIFY(dialogs_.asked.isEmpty());
        QCOMPARE(QString::fromStdString(t.filterText()), text);
        QCOMPARE(t.filtered(), !text.isEmpty());
        QCOMPARE(int(t.recordCount()), records);
        QCOMPARE(w->ws().FieldSettings[size_t(t.fieldByName(cells.value(0, "NAME").toStdString()).tag())].FieldFilter,
                 cells.value(1));
    }

    // Every row hidden: neither Apply, Abort, Escape nor the window's close
    // gets rid of it, and Apply changes nothing; one row shown again and it closes.
    void allHiddenBlocksClosing() {
        auto w = openStock();
        trv::Table& t = w->ws().CurrentTable();
        Torgfrm org(w->ws(), w.get());
        org.show();
        QVERIFY(QTest::qWaitForWindowExposed(&org));
        for (int r = 1; r < org.SG1->RowCount(); ++r) org.SG1DblClick(ColHidden, r);
        QVERIFY(!org.canClose());
        org.orgbtn->click();
        QVERIFY(org.isVisible());
        QVERIFY(t.fieldByName("NAME").visible());
        org.BitBtn1->click();
        QVERIFY(org.isVisible());
        QTest::keyClick(&org, Qt::Key_Escape);
        QVERIFY(org.isVisible());
        QVERIFY(!org.close());
        QVERIFY(org.isVisible());
        org.SG1DblClick(ColHidden, 4);
        QVERIFY(org.canClose());
        org.BitBtn1->click();
        QVERIFY(!org.isVisible());
        QVERIFY(t.fieldByName("NAME").visible());  // Abort applies nothing
    }

    // A bound that is no number: its message, its cell made current, nothing
    // applied and the window still open. A condition the engine refuses: its
    // message, the dataset unfiltered, the window open.
    void badCellsKeepTheWindowOpen() {
        auto w = openStock();
        trv::Table& t = w->ws().CurrentTable();
        Torgfrm org(w->ws(), w.get());
        org.show();
        QVERIFY(QTest::qWaitForWindowExposed(&org));
        org.SG1->setCells(ColLabel, 1, "First");
        org.SG1->setCells(ColDecimals, gridRow(org, "QTY"), "3");
        org.SG1->setCells(ColMax, gridRow(org, "RATE"), "abc");
        org.orgbtn->click();
        QCOMPARE(dialogs_.asked, QStringList{"'abc' is not a valid number"});
        QVERIFY(org.isVisible());
        QCOMPARE(org.SG1->currentRow(), gridRow(org, "RATE"));
        QCOMPARE(org.SG1->currentColumn(), int(ColMax));
        QCOMPARE(t.fieldByName("NAME").displayLabel(), "NAME");
        QCOMPARE(int(w->ws().FieldSettings[size_t(t.fieldByName("QTY").tag())].Decimals), 0);
        // An empty bound is no number either.
        dialogs_.asked.clear();
        org.SG1->setCells(ColMax, gridRow(org, "RATE"), "");
        org.orgbtn->click();
        QCOMPARE(dialogs_.asked, QStringList{"'' is not a valid number"});

        dialogs_.asked.clear();
        org.SG1->setCells(ColMax, gridRow(org, "RATE"), "0");
        org.SG1->setCells(ColFilter, gridRow(org, "QTY"), ">");
        org.orgbtn->click();
        QCOMPARE(dialogs_.asked.size(), 1);
        QVERIFY2(dialogs_.asked[0].startsWith("Filter error"), qPrintable(dialogs_.asked[0]));
        QVERIFY(org.isVisible());
        QVERIFY(!t.filtered());
        QCOMPARE(int(t.recordCount()), 40);
        dialogs_.asked.clear();
        org.SG1->setCells(ColFilter, gridRow(org, "QTY"), "");
        org.orgbtn->click();
        QVERIFY(dialogs_.asked.isEmpty());
        QVERIFY(!org.isVisible());
        QCOMPARE(t.fieldByName("NAME").displayLabel(), "First");
    }

    // The snapshot taken before a table is changed and reopened: QTY is gone,
    // NOTE is new. Order, labels, hidden fields, filters and every field's
    // settings, a date's bounds included, follow the names to their new tags.
    void snapshotFollowsFieldsByName() {
        auto w = openStock();
        Workspace& ws = w->ws();
        trv::Table& t = ws.CurrentTable();
        t.fieldByName("SOLD").setIndex(0);
        t.fieldByName("NAME").setDisplayLabel("Item");
        t.fieldByName("ACTIVE").setVisible(false);
        ws.FieldSettings[size_t(t.fieldByName("PRICE").tag())] = FieldSetting{2, -1, 5, "<>0"};
        ws.FieldSettings[size_t(t.fieldByName("SOLD").tag())] = FieldSetting{0, 45300, 45500, {}};
        ws.FieldSettings[size_t(t.fieldByName("RATE").tag())] = FieldSetting{3, 0, 9, {}};

        const Snapshot snap(t, ws.FieldSettings);
        t.close();
        std::vector<trv::FieldDef> changed = StockFields;
        changed.erase(changed.begin() + 1);  // QTY
        changed.push_back(field("NOTE", T::Integer, 'N', 4));
        QVERIFY(QFile::remove(data() + "stock.dbf"));
        writeStock(*session_, data(), changed);
        t.open();
        for (int i = 0; i < t.fieldCount(); ++i) t.field(i).setTag(i);
        snap.apply(t, ws.FieldSettings);

        QCOMPARE(names(t), (QStringList{"SOLD", "NAME", "PRICE", "ACTIVE", "RATE", "NOTE"}));
        QCOMPARE(t.fieldByName("NAME").displayLabel(), "Item");
        QVERIFY(!t.fieldByName("ACTIVE").visible());
        auto setting = [&](const char* f) { return ws.FieldSettings[size_t(t.fieldByName(f).tag())]; };
        QCOMPARE(setting("PRICE").Decimals, uint8_t(2));
        QCOMPARE(setting("PRICE").FieldFilter, "<>0");
        QCOMPARE(setting("SOLD").MinValue, 45300.0);
        QCOMPARE(setting("RATE").Decimals, uint8_t(3));
        // NOTE sits at RATE's old tag; it starts afresh.
        QCOMPARE(setting("NOTE").Decimals, uint8_t(0));
        QCOMPARE(setting("NOTE").MaxValue, 0.0);
    }

    // Through the main window: Fields > Organise opens the organiser modally
    // over the grid; the picture of both is kept for a look.
    void openedFromTheMainWindow() {
        auto w = openStock();
        w->resize(1000, 560);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        trv::Table& t = w->ws().CurrentTable();
        QVERIFY(w->speedorg->isEnabled());
        w->ws().FieldSettings[size_t(t.fieldByName("QTY").tag())] = FieldSetting{0, 0, 10, {}};
        w->ws().FieldSettings[size_t(t.fieldByName("PRICE").tag())] = FieldSetting{2, -2, 5, {}};
        w->DBGrid1->setCurrentIndex(w->MainDataSource->index(2, 0));
        bool seen = false;
        QTimer::singleShot(0, [&] {
            auto* org = dynamic_cast<Torgfrm*>(QApplication::activeModalWidget());
            QVERIFY(org);
            seen = true;
            // A failed check returns early: the organiser must still go.
            struct Close {
                Torgfrm* org;
                ~Close() {
                    if (org->isVisible()) org->done(QDialog::Rejected);
                }
            } close{org};
            QCOMPARE(org->windowTitle(), "Fields Organiser");
            QCOMPARE(org->font(), w->font());
            const int rate = gridRow(*org, "RATE");
            org->SG1->setCells(ColDecimals, rate, "2");
            org->SG1->setCells(ColFilter, gridRow(*org, "ACTIVE"), "True");
            org->SG1->setCurrentCell(rate, ColDecimals);
            // The last column takes the rest of the width.
            int used = 0;
            for (int c = 0; c < ColumnCount; ++c) used += org->SG1->columnWidth(c);
            QCOMPARE(used, org->SG1->viewport()->width());
            QApplication::processEvents();
            QDir().mkpath(TRV_SCREENSHOT_DIR);
            QImage shot = w->grab().toImage();
            {
                QPainter p(&shot);
                p.drawImage(w->mapFromGlobal(org->mapToGlobal(QPoint(0, 0))), org->grab().toImage());
            }
            QVERIFY(shot.save(TRV_SCREENSHOT_DIR "/organiser.png"));
            // Title cells are written in blue.
            const QImage img = org->SG1->viewport()->grab().toImage();
            const QRect title = org->SG1->visualItemRect(org->SG1->item(0, ColLabel));
            bool blue = false;
            for (int y = title.top(); y <= title.bottom(); ++y)
                for (int x = title.left(); x <= title.right(); ++x) {
                    const QColor c = img.pixelColor(x, y);
                    blue |= c.blue() > 200 && c.red() < 80 && c.green() < 80;
                }
            QVERIFY(blue);

            // A double-click on a bound shows the field's statistics, usable
            // above the modal organiser: a click through the window system
            // selects its Min, pasted back as the field's lower bound.
            const int qty = gridRow(*org, "QTY");
            org->SG1DblClick(ColMin, qty);
            Tstats* st = Tstats::find(w->ws().currentDataSetObject(), "QTY");
            QVERIFY(st && st->isVisible());
            QVERIFY(QTest::qWaitForWindowExposed(st));
            st->RefreshClick();
            int minRow = -1;
            for (int r = 0; r < st->sg1->RowCount(); ++r)
                if (st->sg1->Cells(0, r) == "Min") minRow = r;
            const QPoint at = st->sg1->viewport()->mapTo(st, st->sg1->visualItemRect(st->sg1->item(minRow, 1)).center());
            QTest::mouseClick(st->windowHandle(), Qt::LeftButton, {}, at);
            QCOMPARE(st->sg1->currentRow(), minRow);
            org->SG1->setCells(ColMax, qty, "12");  // typed before the paste: kept
            st->PasteToMinClick();
            QCOMPARE(org->SG1->Cells(ColMin, qty), "-5");
            QCOMPARE(org->SG1->Cells(ColMax, qty), "12");
            org->orgbtn->click();
        });
        w->Organise1->trigger();
        QVERIFY(seen);
        QVERIFY(!QApplication::activeModalWidget());
        QCOMPARE(int(w->ws().FieldSettings[size_t(t.fieldByName("RATE").tag())].Decimals), 2);
        QCOMPARE(w->ws().FieldSettings[size_t(t.fieldByName("QTY").tag())].MinValue, -5.0);
        QCOMPARE(w->ws().FieldSettings[size_t(t.fieldByName("QTY").tag())].MaxValue, 12.0);
        QVERIFY(t.filtered());
        QCOMPARE(QString::fromStdString(t.filterText()), "[ACTIVE]");
        QApplication::processEvents();
        QVERIFY(w->grab().save(TRV_SCREENSHOT_DIR "/organiser_applied.png"));
        w->close();
    }
};

QTEST_MAIN(OrganiserTest)
#include "organiser_test.moc"
