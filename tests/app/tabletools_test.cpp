// The table tools reached from the main window's menus: each opens its modal
// window over the current dataset, and the main window takes up the result.
#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QtTest>

#include <fstream>
#include <functional>
#include <sstream>

#include "commandfixture.h"
#include "tables/batchwindow.h"
#include "tables/exportwindow.h"
#include "tables/importwindow.h"
#include "workspace/tablemodel.h"

namespace {

// Each test starts from a fresh bench with the stock table written and FileDialogs installed, so
// every open or save prompt returns the preset `file` and the inherited `asked` list shows which
// messages appeared. A test registers a driver with whenShown before it triggers a menu action.
// The action then blocks in the modal window, and the queued driver clicks its controls and
// accepts it. Once the action returns, the test checks the prompts and what the main window or the
// disk now holds.
struct FileDialogs : cmdtest::ScriptedDialogs {
    QString file;
    QString openFileName(QWidget*, const QString&, const QString&) override { return file; }
    QString saveFileName(QWidget*, const QString&, const QString&, const QString&, const QString&) override { return file; }
};

// Runs `drive` on the modal window the next command opens.
template <class W> void whenShown(std::function<void(W&)> drive) {
    // Queued with a zero delay so it runs only once the modal window's event loop is spinning
    // inside trigger(); called directly, it would find no modal widget yet.
    QTimer::singleShot(0, [drive] {
        auto* w = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (auto* target = dynamic_cast<W*>(w)) {
            drive(*target);
            target->accept();
        } else if (w) {
            w->reject();
        }
    });
}

std::string slurp(const QString& path) {
    // Binary mode keeps "\r\n" line ends as written, so tests can compare them byte for byte; a
    // missing file yields an empty string.
    std::ifstream in(path.toStdString(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

class TableToolsTest : public QObject {
    Q_OBJECT
    cmdtest::Bench bench_;
    FileDialogs dialogs_;

private slots:
    void init() {
        bench_.fresh();
        dialogs_.asked.clear();
        platform::setDialogs(&dialogs_);
        cmdtest::writeStock(*bench_.session, bench_.data().toStdString());
    }
    void cleanup() { platform::setDialogs(nullptr); }

    // The grid's columns as they stand: hidden ones left out, moved ones in their place.
    void exportWritesTheGridsColumns() {
        auto w = bench_.open("stock.dbf");
        trv::DataSet& ds = *w->ws().CurrentDataSet();
        ds.fieldByName("QTY").setVisible(false);
        // Hiding QTY and moving PRICE to the front sets the grid's order, which is why the first
        // exported value below is the price.
        ds.moveField(ds.fieldByName("PRICE"), 0);
        dialogs_.file = bench_.data() + "out.txt";
        whenShown<TExportfrm>([](TExportfrm& e) { e.ExportButton->click(); });
        w->Export1->trigger();
        QVERIFY(dialogs_.asked.empty());
        std::string out = slurp(dialogs_.file);
        // Only the first record is compared, cut at its "\r\n".
        QCOMPARE(QString::fromStdString(out.substr(0, out.find("\r\n"))),
                 QString("\"0.00\",\"Item 0\",\"\",\"2024-01-01\",\"-2.500\""));
        QCOMPARE(std::count(out.begin(), out.end(), '\n'), 37L);  // deleted records are not shown
    }

    void importAsksThenOpensTheNewTable() {
        auto w = bench_.open("stock.dbf");
        // The import window writes its new table into the current alias, here the bench data
        // folder where people.csv is placed.
        w->ws().CurrentAlias = bench_.data();
        { std::ofstream(bench_.data().toStdString() + "people.csv") << "Ann,3\nBob,4\n"; }
        dialogs_.file = bench_.data() + "people.csv";
        whenShown<Treadfrm>([](Treadfrm& r) {
            r.OpenButton->click();
            r.ApplyButton->click();
        });
        w->Import1->trigger();
        QCOMPARE(dialogs_.asked.size(), size_t(1));
        // The scripted dialog answers this confirmation, so the current table is closed and
        // replaced by the import.
        QCOMPARE(dialogs_.asked[0].text, QString("Close Current Dataset?"));
        trv::Table& t = w->ws().CurrentTable();
        QVERIFY(t.active());
        QCOMPARE(QString::fromStdString(t.tableName()), QString("people.DBF"));
        QCOMPARE(t.recordCount(), 2);
        QCOMPARE(w->MainDataSource->rowCount(), 2);
    }

    void batchPacksTheChosenTables() {
        auto w = bench_.open("stock.dbf");
        w->ws().CurrentAlias = bench_.data();
        whenShown<TBatchfrm>([](TBatchfrm& b) {
            b.AllButton->click();
            b.PackButton->click();
        });
        w->Batch1->trigger();
        QVERIFY(dialogs_.asked.empty());
        QVERIFY(!w->ws().CurrentTable().active());  // the datasets were reset
        // The store is opened directly, bypassing the workspace, to count the records left in the
        // file after packing.
        auto st = trv::openTableStore((bench_.data() + "stock.dbf").toStdString(), trv::TableType::DBase, {});
        QCOMPARE(int(st->recordCount()), 37);
    }
};

QTEST_MAIN(TableToolsTest)
#include "tabletools_test.moc"
