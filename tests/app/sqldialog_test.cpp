// The SQL dialog in both modes over real tables: the filter applied, emptied
// and refused; statements run with and without rows, refused, and the table
// shown again after one that changed it; one dialog per dataset.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <memory>

#include "app/mainwindow.h"
#include "commandfixture.h"
#include "engine/sql/query.h"
#include "platform/shell.h"
#include "query/commandslogic.h"
#include "query/indexdialog.h"
#include "query/sqldialog.h"
#include "query/sqldialoglogic.h"
#include "workspace/tablemodel.h"
#include "workspace/workspace.h"

using cmdtest::ScriptedDialogs;

namespace {
// Records the help pages asked for instead of opening them.
class RecordingShell : public platform::Shell {
public:
    QStringList opened;
    bool open(const QUrl& url) override {
        opened << QFileInfo(url.toLocalFile()).fileName();
        return true;
    }
};
} // namespace

class SqlDialogTest : public QObject {
    Q_OBJECT

    cmdtest::Bench bench_;
    ScriptedDialogs& dialogs_ = bench_.dialogs;

    QString data() const { return bench_.data(); }
    std::unique_ptr<Tform1> openStock() {
        cmdtest::writeStock(*bench_.session, data().toStdString());
        return bench_.open("stock.dbf");
    }
    static Tsqlfrm* apply(Tsqlfrm* d, const QString& text) {
        d->Memo1->setPlainText(text);
        QTest::mouseClick(d->xbtn, Qt::LeftButton);
        return d;
    }
    static int64_t rows(trv::DataSet& ds) {
        int64_t n = 0;
        while (ds.hasRow(n)) ++n;
        return n;
    }

private slots:
    void initTestCase() { bench_.install(); }
    void cleanupTestCase() { bench_.uninstall(); }
    void init() { bench_.fresh(); }

    // Help and F1: the topic by the program-wide mode; the index dialog's by kind.
    void helpTopics() {
        QDir(bench_.progDir->path()).mkpath("help");
        for (const char* topic : {"filters", "sql", "expression", "idh_addindex"}) {
            QFile page(bench_.progDir->path() + "/help/" + topic + ".html");
            QVERIFY(page.open(QIODevice::WriteOnly));
        }
        RecordingShell shell;
        platform::setShell(&shell);
        auto w = openStock();
        w->EditFilterClick();
        Tsqlfrm* filter = Tsqlfrm::dialogsOf(w->ws().currentTableObject()).value(0);
        QTest::keyClick(filter->Memo1, Qt::Key_F1);
        QTest::keyClick(filter->Memo1, Qt::Key_A);  // other keys are the text box's
        QCOMPARE(filter->Memo1->toPlainText(), "a");
        w->SQLClick();
        QTest::mouseClick(filter->spdhelp, Qt::LeftButton);  // the last dialog opened decides
        Texpress one(nullptr), three(nullptr);
        one.kind = commands::Ascending;
        three.kind = commands::Expression;
        one.helpbtn->click();
        three.helpbtn->click();
        platform::setShell(nullptr);
        QCOMPARE(shell.opened, (QStringList{"filters.html", "sql.html", "idh_addindex.html", "expression.html"}));
    }

    // A long statement shows a window whose Abort ends it; the table stays current.
    void abortLongStatement() {
        auto w = openStock();
        w->SQLClick();
        Tsqlfrm* d = Tsqlfrm::dialogsOf(w->ws().currentTableObject()).value(0);
        bool seen = false;
        std::function<void()> abortWhenShown = [&] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* p = qobject_cast<QProgressDialog*>(top); p && p->objectName() == "sqlabort" && p->isVisible()) {
                    seen = true;
                    p->cancel();
                    return;
                }
            QTimer::singleShot(50, abortWhenShown);
        };
        QTimer::singleShot(50, abortWhenShown);
        QElapsedTimer clock;
        clock.start();
        apply(d, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) "
                 "SELECT count(*) FROM c");
        QVERIFY(seen);
        QVERIFY(clock.elapsed() < 20000);
        QVERIFY(dialogs_.last().startsWith("SQL Failed.\n"));
        QCOMPARE(w->ws().CurrentDataSet(), &w->ws().CurrentTable());
        QVERIFY(w->ws().CurrentTable().active());
        QVERIFY(!QApplication::overrideCursor());
        for (QWidget* top : QApplication::topLevelWidgets()) QVERIFY(top->objectName() != "sqlabort");
    }

    void rules() {
        const std::vector<std::pair<QString, bool>> selects = {
            {"select * from t", true},
            {"INSERT INTO a SELECT * FROM b", true},
            {"update t set name = 'selected'", true},  // the word anywhere counts
            {"UPDATE t SET x = 1", false},
            {"DELETE FROM t", false}};
        for (const auto& [text, select] : selects) QCOMPARE(sqldialog::isSelect(text), select);
        QCOMPARE(sqldialog::caption(sqldialog::FilterMode, "DBDEMOS"), "FILTER:");
        QCOMPARE(sqldialog::caption(sqldialog::SqlMode, "DBDEMOS"), "SQL: DBDEMOS");
        QCOMPARE(sqldialog::applyHint(sqldialog::FilterMode), "Apply Filter");
        QCOMPARE(sqldialog::applyHint(sqldialog::SqlMode), "Execute SQL");
        QCOMPARE(sqldialog::helpTopic(sqldialog::FilterMode), "filters");
        QCOMPARE(sqldialog::helpTopic(sqldialog::SqlMode), "sql");
        QCOMPARE(sqldialog::failedMessage("no such table: x"), "SQL Failed.\nno such table: x");
    }

    // Filter mode: applied, emptied (every record), refused (the engine's
    // text, the dialog keeps what was typed); one dialog per dataset, gone
    // with it.
    void filterMode() {
        auto w = openStock();
        trv::Table& t = w->ws().CurrentTable();
        t.setFilterText("[QTY] < 0");
        w->EditFilterClick();
        QList<Tsqlfrm*> open = Tsqlfrm::dialogsOf(w->ws().currentTableObject());
        QCOMPARE(open.size(), 1);
        Tsqlfrm* d = open.first();
        QCOMPARE(d->windowTitle(), "FILTER:");
        QCOMPARE(d->xbtn->toolTip(), "Apply Filter");
        QCOMPARE(d->Memo1->toPlainText(), "[QTY] < 0");

        apply(d, "[QTY] >= 10");
        QVERIFY(t.filtered());
        QCOMPARE(rows(t), 14);
        QCOMPARE(w->findChild<TableModel*>()->rowCount(), 14);

        apply(d, "");
        QVERIFY(t.filtered());
        QCOMPARE(rows(t), 37);  // every live record

        apply(d, "[QTY] >= 10");
        apply(d, "[QTY] >>> 1");
        QCOMPARE(dialogs_.asked.size(), size_t(1));
        QCOMPARE(dialogs_.asked.back().icon, platform::MsgIcon::Error);
        QVERIFY(!dialogs_.last().isEmpty());
        QVERIFY(!dialogs_.last().startsWith("SQL Failed."));
        QCOMPARE(d->Memo1->toPlainText(), "[QTY] >>> 1");
        QCOMPARE(rows(t), 14);  // the last good filter still holds
        QVERIFY(!QApplication::overrideCursor());

        QTest::mouseClick(w->speedfilter, Qt::LeftButton);  // a second one replaces the first
        QCOMPARE(Tsqlfrm::dialogsOf(w->ws().currentTableObject()).size(), 1);
        QPointer<Tsqlfrm> last = Tsqlfrm::dialogsOf(w->ws().currentTableObject()).first();
        w->ResetDataSets();
        QVERIFY(last.isNull());

        w->EditFilterClick();
        QPointer<Tsqlfrm> esc = Tsqlfrm::dialogsOf(w->ws().currentTableObject()).value(0);
        QVERIFY(esc);
        QTest::keyClick(esc->Memo1, Qt::Key_Escape);  // Escape is Close
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(esc.isNull());
    }

    // An UPDATE runs and the table shows again with the change; a SELECT
    // becomes the current dataset; an INSERT ... SELECT is opened and fails,
    // as does a bad statement, each saying why, with the dataset before
    // still current.
    void sqlMode() {
        auto w = openStock();
        trv::Table& t = w->ws().CurrentTable();
        w->SQLClick();
        Tsqlfrm* d = Tsqlfrm::dialogsOf(w->ws().currentTableObject()).value(0);
        QVERIFY(d);
        QCOMPARE(d->windowTitle(), "SQL: " + data());
        QCOMPARE(d->xbtn->toolTip(), "Execute SQL");
        QCOMPARE(d->Memo1->toPlainText(), QString());

        apply(d, "UPDATE \"stock.dbf\"\nSET QTY = 99 WHERE NAME = 'Item 1'");
        QVERIFY(dialogs_.asked.empty());
        QCOMPARE(w->ws().CurrentDataSet(), &t);
        QVERIFY(t.active());
        t.moveTo(1);
        QCOMPARE(t.fieldByName("QTY").asInteger(), 99);
        TableModel* model = w->findChild<TableModel*>();
        QCOMPARE(model->data(model->index(1, 1), Qt::DisplayRole).toString().trimmed(), "99");

        apply(d, "DELETE FROM \"stock.dbf\" WHERE QTY = 99");
        QCOMPARE(rows(t), 36);

        apply(d, "INSERT INTO \"stock.dbf\" SELECT * FROM \"stock.dbf\"");
        QCOMPARE(dialogs_.asked.size(), size_t(1));
        QVERIFY(dialogs_.last().startsWith("SQL Failed.\n"));
        QVERIFY(dialogs_.last().size() > QString("SQL Failed.\n").size());
        QCOMPARE(w->ws().CurrentDataSet(), &t);
        QCOMPARE(rows(t), 36);

        apply(d, "UPDATE nosuchtable SET x = 1");
        QCOMPARE(dialogs_.asked.size(), size_t(2));
        QVERIFY(dialogs_.last().startsWith("SQL Failed.\n"));
        QCOMPARE(w->ws().CurrentDataSet(), &t);
        QVERIFY(t.active());

        apply(d, "SELECT NAME, QTY FROM \"stock.dbf\" WHERE QTY >= 10");
        trv::Query& q = w->ws().CurrentQuery();
        QCOMPARE(w->ws().CurrentDataSet(), &q);
        QCOMPARE(rows(q), 14);
        QCOMPARE(model->columnCount(), 2);
        QCOMPARE(q.field(1).tag(), 1);
        QVERIFY(!QApplication::overrideCursor());

        // A failure leaves the result on show as it was.
        apply(d, "SELECT NOPE FROM \"stock.dbf\"");
        QVERIFY(dialogs_.last().startsWith("SQL Failed.\n"));
        QCOMPARE(w->ws().CurrentDataSet(), &q);
        QVERIFY(q.active());
        QCOMPARE(rows(q), 14);
        QCOMPARE(model->rowCount(), 14);

        // With the query current, a new SQL dialog starts from its statement.
        w->SQLClick();
        QList<Tsqlfrm*> mine = Tsqlfrm::dialogsOf(w->ws().currentQueryObject());
        QCOMPARE(mine.size(), 1);
        QCOMPARE(mine.first()->Memo1->toPlainText(), "SELECT NAME, QTY FROM \"stock.dbf\" WHERE QTY >= 10");
        w->SQLClick();  // the query's dialog is replaced, not added to
        QCOMPARE(Tsqlfrm::dialogsOf(w->ws().currentQueryObject()).size(), 1);

        QCOMPARE(sqldialog::mode(), int(sqldialog::SqlMode));
        w->EditFilterClick();  // the last dialog opened decides the mode of all
        QCOMPARE(sqldialog::mode(), int(sqldialog::FilterMode));
    }
};

QTEST_MAIN(SqlDialogTest)
#include "sqldialog_test.moc"
