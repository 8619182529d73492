// trvcfg: what may be stored as an alias, the command line, and the window
// adding, editing and deleting aliases with the file following each step.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <deque>
#include <sstream>

#include "cli/trvcfg.h"
#include "config/configwindow.h"
#include "engine/error.h"
#include "engine/session.h"
#include "platform/dialogs.h"

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& text) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

struct Run {
    int rc;
    std::string out, err;
};

Run trvcfg(const QString& config, std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", config.toStdString()});
    std::ostringstream out, err;
    const int rc = trv::runTrvcfg(args, out, err);
    return {rc, out.str(), err.str()};
}

class ScriptedDialogs : public platform::Dialogs {
public:
    std::deque<int> answers;
    QStringList asked;
    QString directory;
    int message(QWidget*, const platform::Message& m) override {
        asked << m.text;
        if (answers.empty()) return platform::Ok;
        const int a = answers.front();
        answers.pop_front();
        return a;
    }
    QString openFileName(QWidget*, const QString&, const QString&) override { return {}; }
    QString chooseDirectory(QWidget*, const QString&) override { return directory; }
    bool chooseFont(QWidget*, QFont&, int, int) override { return false; }
};

QStringList listTexts(const QListWidget* l) {
    QStringList r;
    for (int i = 0; i < l->count(); ++i) r << l->item(i)->text();
    return r;
}

} // namespace

class TrvcfgTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir_;
    ScriptedDialogs dialogs_;
    QString cfg() const { return dir_->filePath("engine.cfg"); }

private slots:
    void initTestCase() { platform::setDialogs(&dialogs_); }
    void cleanupTestCase() { platform::setDialogs(nullptr); }
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        dialogs_.answers.clear();
        dialogs_.asked.clear();
        dialogs_.directory.clear();
    }
    void cleanup() { QVERIFY2(dialogs_.answers.empty(), "a scripted answer was not asked for"); }

    // Every entry either reads back from the file exactly as stored, or is refused.
    void aliasRules_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QStringList>("params");  // KEY::VALUE
        QTest::addColumn<QString>("refusal");     // part of the message; empty = stored
        QTest::newRow("directory") << "demo" << "standard" << QStringList{"PATH::/data/demo"} << "";
        QTest::newRow("sqlite file") << "Books" << "SQLITE" << QStringList{"path::/data/books.db"} << "";
        QTest::newRow("postgres") << "pg" << "POSTGRESQL" << QStringList{"HOST::db.example", "PORT::5432", "USER::"} << "";
        QTest::newRow("odbc") << "acc" << "MSACCESS" << QStringList{"DSN::Northwind | Sales"} << "";
        QTest::newRow("no name") << "  " << "STANDARD" << QStringList{"PATH::/x"} << "needs a name";
        QTest::newRow("bracket in name") << "a]b" << "STANDARD" << QStringList{"PATH::/x"} << "cannot hold";
        QTest::newRow("line break in name") << "a\nb" << "STANDARD" << QStringList{"PATH::/x"} << "cannot hold";
        QTest::newRow("unknown driver") << "x" << "SQLLITE" << QStringList{"PATH::/x"} << "Unknown driver";
        QTest::newRow("directory missing") << "x" << "STANDARD" << QStringList{} << "needs the directory";
        QTest::newRow("sqlite file missing") << "x" << "SQLITE" << QStringList{"PATH:: "} << "needs the path";
        QTest::newRow("value injects a section")
            << "x" << "SQLITE" << QStringList{"PATH::a\n[Alias:EVIL]\nTYPE=STANDARD"} << "line breaks";
        QTest::newRow("equals in key") << "x" << "ODBC" << QStringList{"D=SN::a"} << "cannot hold";
        QTest::newRow("comment key") << "x" << "ODBC" << QStringList{";DSN::a"} << "nor begin";
        QTest::newRow("TYPE as parameter") << "x" << "ODBC" << QStringList{"TYPE::STANDARD"} << "TYPE is the driver";
        QTest::newRow("key twice") << "x" << "ODBC" << QStringList{"dsn::a", "DSN::b"} << "given twice";
        QTest::newRow("empty key") << "x" << "ODBC" << QStringList{"::a"} << "has no name";
    }
    void aliasRules() {
        QFETCH(QString, name);
        QFETCH(QString, driver);
        QFETCH(QStringList, params);
        QFETCH(QString, refusal);
        writeAll(cfg(), "[Engine]\nDLLPATH=/opt/trv\n");
        trv::AliasEntry a{name.toStdString(), driver.toStdString(), {}};
        for (const QString& p : params) {
            const int sep = p.indexOf("::");
            a.params[p.left(sep).toStdString()] = p.mid(sep + 2).toStdString();
        }
        try {
            trv::storeAlias(cfg().toStdString(), a);
            QVERIFY2(refusal.isEmpty(), "stored what should have been refused");
        } catch (const trv::EngineError& e) {
            QVERIFY2(!refusal.isEmpty() && QString(e.what()).contains(refusal), e.what());
            QCOMPARE(e.code(), trv::EngineError::InvalidValue);
            QCOMPARE(readAll(cfg()), QByteArray("[Engine]\nDLLPATH=/opt/trv\n"));
            return;
        }
        const auto back = trv::readAliases(cfg().toStdString());
        QCOMPARE(back.size(), size_t(1));
        const trv::AliasEntry want = trv::normalisedAlias(a);
        QCOMPARE(back[0].name, want.name);
        QCOMPARE(back[0].driver, driver.toUpper().toStdString());
        QVERIFY(back[0].params == want.params);
        QCOMPARE(trv::Session(cfg().toStdString()).config().read("Engine", "DLLPATH"), std::string("/opt/trv"));
    }

    void commandLine() {
        QVERIFY(QDir().mkpath(dir_->filePath("tables")));
        const QString nested = dir_->filePath("fresh/trv40/engine.cfg");  // no folder yet
        QCOMPARE(trvcfg(nested, {"add", "demo", dir_->filePath("tables").toStdString()}).rc, 0);
        QCOMPARE(trvcfg(nested, {"add", "pg", "--type", "postgresql", "HOST=h", "PORT=5432"}).rc, 0);
        Run r = trvcfg(nested, {"list"});
        QCOMPARE(r.rc, 0);
        QCOMPARE(QString::fromStdString(r.out),
                 "demo STANDARD PATH=" + dir_->filePath("tables") + "\npg POSTGRESQL HOST=h PORT=5432\n");
        // add replaces an alias of the same name, as it always has.
        QCOMPARE(trvcfg(nested, {"add", "PG", "--type", "ODBC", "DSN=x"}).rc, 0);
        QCOMPARE(QString::fromStdString(trvcfg(nested, {"list"}).out).count('\n'), 2);
        QCOMPARE(trvcfg(nested, {"remove", "pg"}).rc, 0);
        r = trvcfg(nested, {"remove", "pg"});
        QCOMPARE(r.rc, 1);
        QVERIFY(r.err.find("Unknown database: pg") != std::string::npos);
        // Refused input leaves the file as it was and says why.
        const QByteArray before = readAll(nested);
        r = trvcfg(nested, {"add", "a]b", "/tmp"});
        QCOMPARE(r.rc, 1);
        QVERIFY(r.err.rfind("trvcfg: ", 0) == 0);
        QCOMPARE(trvcfg(nested, {"add", "x", "--type", "SQLITE", "PATH=a\nb"}).rc, 1);
        QCOMPARE(readAll(nested), before);
        QCOMPARE(trvcfg(nested, {"frobnicate"}).rc, 2);
        // A relative directory is stored as the absolute one it names here.
        const QString cwd = QDir::currentPath();
        QDir::setCurrent(dir_->path());
        QCOMPARE(trvcfg(nested, {"add", "rel", "tables"}).rc, 0);
        QDir::setCurrent(cwd);
        QCOMPARE(trv::Session(nested.toStdString()).describeDatabase("rel").directory,
                 dir_->filePath("tables").toStdString());
    }

    void renamesAndKeepsOthersWork() {
        const std::string file = cfg().toStdString();
        trv::storeAlias(file, {"one", "STANDARD", {{"PATH", "/a"}}});
        trv::storeAlias(file, {"two", "STANDARD", {{"PATH", "/b"}}});
        // Another program's change made after we read the list survives ours.
        const auto seen = trv::readAliases(file);
        QCOMPARE(trvcfg(cfg(), {"add", "three", "/c"}).rc, 0);
        trv::storeAlias(file, {"uno", "STANDARD", {{"PATH", "/a2"}}}, seen[0].name);
        QStringList names;
        for (const auto& a : trv::readAliases(file)) names << QString::fromStdString(a.name);
        QCOMPARE(names, (QStringList{"three", "two", "uno"}));
        // Renaming onto another alias, or adding a second of a name, is refused.
        QVERIFY_THROWS_EXCEPTION(trv::EngineError, trv::storeAlias(file, {"two", "STANDARD", {{"PATH", "/x"}}}, "uno"));
        QVERIFY_THROWS_EXCEPTION(trv::EngineError, trv::storeAlias(file, {"TWO", "STANDARD", {{"PATH", "/x"}}}));
        // A change of case is the same alias.
        trv::storeAlias(file, {"Two", "STANDARD", {{"PATH", "/b"}}}, "two");
        QCOMPARE(trv::readAliases(file)[1].name, std::string("Two"));
        // Editing an alias another program removed meanwhile does not bring it back.
        QVERIFY_THROWS_EXCEPTION(trv::EngineError, trv::storeAlias(file, {"gone", "STANDARD", {{"PATH", "/x"}}}, "gone"));
    }

    void windowAddsEditsAndDeletes() {
        writeAll(cfg(), "[Engine]\nDLLPATH=/opt/trv\n\n[Alias:keep]\nTYPE=STANDARD\nPATH=/k\n");
        ConfigWindow w(cfg());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(listTexts(w.aliasList), QStringList{"keep"});
        QCOMPARE(w.pathEdit->text(), QString("/k"));

        // Add a directory alias, the directory chosen through Browse.
        QTest::mouseClick(w.newButton, Qt::LeftButton);
        QVERIFY(w.nameEdit->text().isEmpty());
        QVERIFY(!w.deleteButton->isEnabled());
        QTest::keyClicks(w.nameEdit, "Demo");
        dialogs_.directory = dir_->path();
        QTest::mouseClick(w.browseButton, Qt::LeftButton);
        QTest::mouseClick(w.saveButton, Qt::LeftButton);
        QCOMPARE(listTexts(w.aliasList), (QStringList{"Demo", "keep"}));
        QCOMPARE(w.editing(), QString("Demo"));
        trv::Session s1(cfg().toStdString());
        QCOMPARE(s1.describeDatabase("Demo").directory, dir_->path().toStdString());

        // Edit it into a PostgreSQL alias under another name: the driver's
        // parameters appear, a blank row is no parameter.
        w.nameEdit->setText("Sales");
        w.driverBox->setCurrentText("POSTGRESQL");
        QVERIFY(w.pathEdit->isHidden() && w.paramTable->isVisible());
        QCOMPARE(w.paramTable->rowCount(), 4);
        QCOMPARE(w.paramTable->item(0, 0)->text(), QString("HOST"));
        w.paramTable->item(0, 1)->setText("db.example");
        w.paramTable->item(2, 1)->setText("sales");
        QTest::mouseClick(w.addParamButton, Qt::LeftButton);
        w.paramTable->item(4, 0)->setText("sslmode");
        w.paramTable->item(4, 1)->setText("require");
        w.paramTable->setCurrentCell(3, 0);  // USER: removed
        QTest::mouseClick(w.removeParamButton, Qt::LeftButton);
        QDir().mkpath(TRV_SCREENSHOT_DIR);
        w.grab().save(TRV_SCREENSHOT_DIR "/trvcfg.png");
        QTest::mouseClick(w.saveButton, Qt::LeftButton);
        QCOMPARE(dialogs_.asked, QStringList());
        QCOMPARE(listTexts(w.aliasList), (QStringList{"keep", "Sales"}));
        trv::Session s2(cfg().toStdString());
        const trv::DatabaseDesc pg = s2.describeDatabase("Sales");
        QCOMPARE(pg.driverType, std::string("POSTGRESQL"));
        QVERIFY((pg.params == std::map<std::string, std::string>{
                     {"HOST", "db.example"}, {"PORT", ""}, {"DATABASE", "sales"}, {"SSLMODE", "require"}}));
        QVERIFY_THROWS_EXCEPTION(trv::EngineError, s2.describeDatabase("Demo"));

        // Something the file could not hold: the error box says why, nothing is written.
        const QByteArray before = readAll(cfg());
        w.nameEdit->setText("bad]name");
        QTest::mouseClick(w.saveButton, Qt::LeftButton);
        QCOMPARE(dialogs_.asked.size(), 1);
        QVERIFY(dialogs_.asked[0].contains("cannot hold"));
        QCOMPARE(readAll(cfg()), before);

        // Delete asks first; No keeps the alias, Yes removes it from the file.
        w.aliasList->setCurrentRow(0);
        w.aliasList->setCurrentRow(1);
        QCOMPARE(w.editing(), QString("Sales"));
        QCOMPARE(w.nameEdit->text(), QString("Sales"));
        dialogs_.asked.clear();
        dialogs_.answers = {platform::No};
        QTest::mouseClick(w.deleteButton, Qt::LeftButton);
        QCOMPARE(dialogs_.asked, QStringList{"Delete alias Sales?"});
        QCOMPARE(readAll(cfg()), before);
        dialogs_.answers = {platform::Yes};
        QTest::mouseClick(w.deleteButton, Qt::LeftButton);
        QCOMPARE(listTexts(w.aliasList), QStringList{"keep"});
        QCOMPARE(readAll(cfg()), QByteArray("[Engine]\nDLLPATH=/opt/trv\n\n[Alias:keep]\nTYPE=STANDARD\nPATH=/k\n"));
    }
};

QTEST_MAIN(TrvcfgTest)
#include "trvcfg_test.moc"
