// The main window's and the platform layer's logic, without windows.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "app/commandstate.h"
#include "app/usersettings.h"
#include "engine/types.h"
#include "platform/configutil.h"
#include "platform/dialogs.h"
#include "platform/help.h"
#include "platform/inifile.h"
#include "platform/shell.h"
#include "workspace/explorer.h"

namespace {
QString readAll(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}
void writeAll(const QString& path, const QByteArray& text) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

// The commands a state enables, by name, in a fixed order.
QString enabled(const CommandState& s) {
    QStringList r;
    const std::pair<const char*, bool> all[] = {
        {"Mode", s.mode}, {"VisualSQL", s.visualSql}, {"Tables", s.tables}, {"Pack", s.pack},
        {"Indexes", s.indexes}, {"Fields", s.fields}, {"Report", s.report}, {"HTML", s.html},
        {"SaveView", s.saveView}, {"Export", s.exportData}, {"Filter", s.filter}, {"Graphs", s.graphs},
        {"ShowDeleted", s.showDeleted}, {"grid", s.gridVisible}, {"source", s.sourceEnabled},
        {"speedload", s.speedload}, {"SpdXplore", s.spdXplore}, {"speedsave", s.speedsave},
        {"speedsql", s.speedsql}, {"speedxtab", s.speedxtab}, {"speedbatch", s.speedbatch},
        {"speedhtml", s.speedhtml}, {"speedorg", s.speedorg}, {"speedsetup", s.speedsetup},
        {"speedfilter", s.speedfilter}, {"speedgraph", s.speedgraph}};
    for (auto& [n, on] : all)
        if (on) r << n;
    return r.join(' ');
}

class RecordingShell : public platform::Shell {
public:
    QList<QUrl> opened;
    bool open(const QUrl& u) override { opened << u; return true; }
    bool run(const QString&, const QStringList&, const QString&) override { return true; }
};
} // namespace

Q_DECLARE_METATYPE(CommandInputs)

class LogicTest : public QObject {
    Q_OBJECT
private slots:
    void settingsMissingFileKeepsDefaults() {
        QTemporaryDir dir;
        UserOptions def;
        def.bdePath = "/opt/trv/";
        UserOptions o = readUserOptions(dir.filePath("TRV40.urn"), def);
        QCOMPARE(o.hints, false);
        QCOMPARE(o.readOnly, false);
        QCOMPARE(o.threeD, true);
        QCOMPARE(o.zoom, QString("100"));
        QCOMPARE(o.fontSize, 8);
        QCOMPARE(o.fontName, QString("ARIAL"));
        QCOMPARE(o.bdePath, QString("/opt/trv/"));
        QCOMPARE(parseZoom(o.zoom), 100);
    }

    void settingsConversions_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("expect");  // hints readonly threed zoom size name bdepath
        QTest::newRow("all given") << QByteArray("[USEROPTIONS]\nhints=1\nreadonly=1\nthreed=0\nzoom=55\nFontSize=11\n"
                                                 "FontName=Courier New\n[BDEPATH]\nbdepath=/usr/lib/trv\n")
                                   << "1 1 0 55 11 Courier New|/usr/lib/trv";
        QTest::newRow("names in any case") << QByteArray("[useroptions]\nHINTS=1\nThreeD=0\n")
                                           << "1 0 0 100 8 ARIAL|/def";
        QTest::newRow("non-zero is true, text is the default")
            << QByteArray("[USEROPTIONS]\nhints=7\nreadonly=yes\nthreed=x\n") << "1 0 1 100 8 ARIAL|/def";
        QTest::newRow("bad font size keeps the rest")
            << QByteArray("[USEROPTIONS]\nFontSize=9.5\nzoom=abc\nhints=1\nFontName=Times\n")
            << "1 0 1 abc 8 Times|/def";
    }
    void settingsConversions() {
        QFETCH(QByteArray, file);
        QFETCH(QString, expect);
        QTemporaryDir dir;
        writeAll(dir.filePath("TRV40.urn"), file);
        UserOptions def;
        def.bdePath = "/def";
        UserOptions o = readUserOptions(dir.filePath("TRV40.urn"), def);
        QString got = QString("%1 %2 %3 %4 %5 %6|%7")
                          .arg(int(o.hints)).arg(int(o.readOnly)).arg(int(o.threeD)).arg(o.zoom)
                          .arg(o.fontSize).arg(o.fontName, o.bdePath);
        QCOMPARE(got, expect);
    }

    void settingsWriteOrderAndReadBack() {
        QTemporaryDir dir;
        const QString path = dir.filePath("TRV40.urn");
        writeAll(path, "[Other]\nkeep=me|too\n[USEROPTIONS]\nFontName=old\n");
        UserOptions o;
        o.hints = true;
        o.readOnly = true;
        o.threeD = false;
        o.fontSize = 12;
        o.fontName = QString(300, 'F');
        o.bdePath = "/x/y";
        QVERIFY(writeUserOptions(path, o, 75));
        QCOMPARE(readAll(path), QString("[Other]\nkeep=me|too\n\n[USEROPTIONS]\nFontName=" + QString(300, 'F') +
                                        "\nhints=1\nthreed=0\nreadonly=1\nzoom=75\nFontSize=12\n\n[BDEPATH]\nbdepath=/x/y\n"));
        UserOptions back = readUserOptions(path, UserOptions{});
        QCOMPARE(back.fontName, QString(255, 'F'));
        QCOMPARE(back.zoom, QString("75"));
        QCOMPARE(back.readOnly, true);

        QTemporaryDir fresh;
        QVERIFY(writeUserOptions(fresh.filePath("TRV40.urn"), UserOptions{}, 100));
        QCOMPARE(readAll(fresh.filePath("TRV40.urn")),
                 QString("[USEROPTIONS]\nhints=0\nthreed=1\nreadonly=0\nzoom=100\nFontSize=8\nFontName=ARIAL\n\n"
                         "[BDEPATH]\nbdepath=\n"));
        QVERIFY(!writeUserOptions(fresh.filePath("missing/TRV40.urn"), UserOptions{}, 100));
    }

    void zoom() {
        QCOMPARE(parseZoom(" 60"), 60);
        QCOMPARE(parseZoom("75%"), 100);
        QCOMPARE(parseZoom(""), 100);
        QList<int> seen;
        for (int z = 40, i = 0; i < 5; ++i, z = nextZoom(z)) seen << z;
        QCOMPARE(seen, (QList<int>{40, 60, 75, 100, 40}));
        QCOMPARE(nextZoom(55), 55);
        QCOMPARE(zoomCaption(55), QString("&Zoom 55%"));
    }

    void commandState_data() {
        QTest::addColumn<CommandInputs>("in");
        QTest::addColumn<QString>("expect");
        const QString always = "speedload SpdXplore";
        CommandInputs none;
        QTest::newRow("nothing open") << none << "Pack " + always;
        CommandInputs alias;
        alias.aliasSet = true;
        QTest::newRow("directory selected")
            << alias << "Mode VisualSQL Pack " + always + " speedsql speedxtab speedbatch";
        CommandInputs dbf = alias;
        dbf.tableOpen = dbf.tableIsDBase = true;
        const QString tableCmds = "Mode VisualSQL Tables Pack Indexes Fields Report HTML SaveView Export Filter";
        const QString tableButtons = " grid source " + always +
                                     " speedsave speedsql speedxtab speedbatch speedhtml speedorg speedsetup speedfilter";
        QTest::newRow("dBase table") << dbf << tableCmds + " ShowDeleted" + tableButtons;
        CommandInputs charts = dbf;
        charts.chartsAvailable = true;
        QTest::newRow("dBase table, charts")
            << charts << tableCmds + " Graphs ShowDeleted" + tableButtons + " speedgraph";
        CommandInputs px = alias;
        px.tableOpen = true;
        QTest::newRow("Paradox table") << px << tableCmds + tableButtons;
        CommandInputs sql;
        sql.aliasSet = true;
        sql.standard = false;
        sql.queryOpen = true;
        QTest::newRow("SQL query on a server alias")
            << sql << "Mode VisualSQL Fields Report HTML SaveView Export Filter grid source " + always +
                          " speedsave speedsql speedxtab speedhtml speedorg speedsetup speedfilter";
    }
    void commandState() {
        QFETCH(CommandInputs, in);
        QFETCH(QString, expect);
        QCOMPARE(enabled(computeCommandState(in)), expect);
    }

    void statusPanels() {
        CommandInputs in;
        in.databaseName = "TRVDEMO";
        in.tableName = "customer.dbf";
        in.indexName = "CUSTNO";
        in.viewFile = "/p/a.viw";
        in.panel2 = "old";
        CommandState s = computeCommandState(in);
        QCOMPARE(s.panel1, QString("TRVDEMO"));
        QCOMPARE(s.panel2, QString());  // nothing open: the table panel empties
        QVERIFY(!s.setPanel3);
        QCOMPARE(s.panel4, QString("/p/a.viw"));
        in.queryOpen = true;
        s = computeCommandState(in);
        QCOMPARE(s.panel2, QString("old"));
        QVERIFY(s.setPanel3);
        QCOMPARE(s.panel3, QString("SQL"));
        in.tableOpen = true;
        s = computeCommandState(in);
        QCOMPARE(s.panel2, QString("customer.dbf"));
        QCOMPARE(s.panel3, QString("CUSTNO"));
    }

    void iniProfileSemantics() {
        QTemporaryDir dir;
        const QString path = dir.filePath("x.ini");
        writeAll(path, "[Fields]\nName=\nCity=a|b|c\n[Long]\nv=" + QByteArray(2000, 'x') + "\n");
        platform::IniFile ini(path);
        QVERIFY(ini.exists());
        QCOMPARE(ini.readSection("FIELDS"), (QStringList{"Name", "City"}));
        QCOMPARE(ini.readString("fields", "CITY"), QString("a|b|c"));
        QCOMPARE(ini.readString("Fields", "Name", "def"), QString());
        QVERIFY(ini.valueExists("Fields", "name"));
        QCOMPARE(ini.readString("Long", "v").size(), 1023);
        ini.eraseSection("long");
        ini.writeBool("New", "flag", true);
        QVERIFY(ini.updateFile());
        platform::IniFile back(path);
        QCOMPARE(back.readSections(), (QStringList{"Fields", "New"}));
        QCOMPARE(back.readInteger("New", "flag", 0), 1);
        QVERIFY(!platform::IniFile(dir.filePath("none.ini")).exists());
    }

    void configUtilityDir() {
        QTemporaryDir root;
        QStringList dirs;
        for (const char* d : {"a", "b", "c"}) {
            QDir(root.path()).mkdir(d);
            dirs << root.filePath(d);
        }
        writeAll(dirs[1] + "/trvcfg", "");
        writeAll(dirs[2] + "/trvcfg", "");
        QCOMPARE(platform::findConfigUtilityDir(dirs.join(';'), "trvcfg", "/cur"), dirs[2]);
        QCOMPARE(platform::findConfigUtilityDir(dirs[1] + ";" + dirs[0], "trvcfg", "/cur"), dirs[1]);
        QCOMPARE(platform::findConfigUtilityDir(dirs[0], "trvcfg", "/cur"), QString("/cur"));
        QCOMPARE(platform::findConfigUtilityDir("", "trvcfg", "/cur"), QString("/cur"));
    }

    void fileFilter() {
        QCOMPARE(platform::qtFileFilter("Dbase/Paradox/Foxpro Tables|*.db*|All Files|*.*"),
                 QString("Dbase/Paradox/Foxpro Tables (*.db* *.DB*);;All Files (*)"));
    }

    void addresses_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("url");
        QTest::newRow("www") << "www.example.org" << "http://www.example.org";
        QTest::newRow("http") << "https://example.org/a?b=1" << "https://example.org/a?b=1";
        QTest::newRow("mail") << " sales@example.com " << "mailto:sales@example.com";
        QTest::newRow("mailto") << "mailto:a@b.org" << "mailto:a@b.org";
        QTest::newRow("plain") << "Kauai Dive Shoppe" << "";
        QTest::newRow("number") << "1221" << "";
        QTest::newRow("two words with @") << "a@b.org c" << "";
    }
    void addresses() {
        QFETCH(QString, text);
        QFETCH(QString, url);
        QUrl u = platform::addressUrl(text);
        QCOMPARE(u.isValid() ? u.toString() : QString(), url);
    }

    void helpPages() {
        QTemporaryDir dir;
        QDir(dir.path()).mkdir("help");
        writeAll(dir.filePath("help/quickstart.html"), "<html></html>");
        writeAll(dir.filePath("help/contexts.ini"), "[Contexts]\n120=quickstart\n121=missing\n");
        platform::Help h;
        h.setHelpFile(dir.filePath("TRV40.hlp"));
        QCOMPARE(h.topicPage("QuickStart"), dir.filePath("help/quickstart.html"));
        QCOMPARE(h.topicPage("../quickstart"), QString());
        QCOMPARE(h.contextPage(120), dir.filePath("help/quickstart.html"));
        QCOMPARE(h.contextPage(121), QString());
        QCOMPARE(h.contextPage(7), QString());
        RecordingShell shell;
        platform::setShell(&shell);
        QVERIFY(h.showContext(120));
        QVERIFY(!h.showTopic("nothing"));
        platform::setShell(nullptr);
        QCOMPARE(shell.opened, (QList<QUrl>{QUrl::fromLocalFile(dir.filePath("help/quickstart.html"))}));
    }

    void explorerHelpers() {
        QCOMPARE(explorer::tableTypeForName("a.db"), int(trv::TableType::Paradox));
        QCOMPARE(explorer::tableTypeForName("A.DBF"), int(trv::TableType::DBase));
        QCOMPARE(explorer::tableTypeForName("notes.Txt"), int(trv::TableType::ASCII));
        QCOMPARE(explorer::tableTypeForName("x.dbt"), int(trv::TableType::Default));
        QVERIFY(explorer::isPathText("/data/"));
        QVERIFY(!explorer::isPathText("TRVDEMO"));
        QCOMPARE(explorer::fileDateText("/no/such/file"), QString());
    }
};

QTEST_GUILESS_MAIN(LogicTest)
#include "logic_test.moc"
