// Opening a table from the tree shows the grid without reading the table: a
// trace of the bytes the process reads (/proc/self/io) and the rows the grid
// fetches while a 1,000,000-record dBase table opens and paints, against a
// 1,000-record one. Bytes, not times, are compared: they do not depend on
// how busy the machine is.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <QAction>
#include <cstdio>
#include <fstream>
#include <memory>

#include "app/mainwindow.h"
#include "controls/kxdbgrid.h"
#include "engine/session.h"
#include "engine/store.h"
#include "engine/table.h"
#include "workspace/tablemodel.h"
#include "workspace/workspace.h"

namespace {

qint64 bytesReadByProcess() {
    QFile f("/proc/self/io");
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("rchar:")) return line.mid(6).trimmed().toLongLong();
    return -1;
}

trv::FieldDef field(const char* name, trv::FieldType type, char native, int size) {
    trv::FieldDef d;
    d.name = name;
    d.type = type;
    d.nativeType = native;
    d.size = size;
    return d;
}

// A dBase III table of n records. The engine writes the header; the records
// go in as one stream of bytes, which is what makes a million of them quick.
void writeTable(const std::string& path, int n) {
    trv::createTableStore(path, trv::TableType::DBase,
                          {field("ID", trv::FieldType::Integer, 'N', 8), field("NAME", trv::FieldType::String, 'C', 30),
                           field("CITY", trv::FieldType::String, 'C', 20)},
                          {}, trv::CreateOptions{0x03, "CP1252"});
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char h[12];
    f.read(reinterpret_cast<char*>(h), 12);
    const int headerLength = h[8] | h[9] << 8, recordLength = h[10] | h[11] << 8;
    QCOMPARE(recordLength, 59);
    f.seekp(headerLength);
    std::string block;
    char rec[64];
    for (int i = 0; i < n; ++i) {
        std::snprintf(rec, sizeof rec, " %8d%-30s%-20s", i, ("Customer " + std::to_string(i)).c_str(),
                      i % 3 ? "Kapaa Kauai" : "Freeport");
        block.append(rec, 59);
        if (block.size() > (1 << 20)) {
            f.write(block.data(), std::streamsize(block.size()));
            block.clear();
        }
    }
    block += '\x1a';
    f.write(block.data(), std::streamsize(block.size()));
    const unsigned char count[4] = {uchar(n), uchar(n >> 8), uchar(n >> 16), uchar(n >> 24)};
    f.seekp(4);
    f.write(reinterpret_cast<const char*>(count), 4);
}

struct Trace {
    qint64 bytes = 0;
    int rowsFetched = 0;
    qint64 ms = 0;
    qint64 rowsDecoded = 0;
};

} // namespace

class OpenTableTraceTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    std::unique_ptr<trv::Session> session_;
    std::unique_ptr<Tform1> w_;
    QTreeWidgetItem* dirNode_ = nullptr;

    QTreeWidgetItem* tableNode(const QString& name) {
        for (int i = 0; i < dirNode_->childCount(); ++i)
            if (dirNode_->child(i)->text(0) == name) return dirNode_->child(i);
        return nullptr;
    }

    // Double-clicks the table's node and lets the window paint the grid.
    Trace open(const QString& name) {
        QTreeWidgetItem* node = tableNode(name);
        w_->explorerBar().tree1->setCurrentItem(node);
        return trace([this] { w_->explorerBar().tree1DblClick(); });
    }

    // What a step costs, up to and including a paint of the grid.
    template <class F> Trace trace(F step) {
        const qint64 before = bytesReadByProcess();
        const qint64 decodedBefore = w_->MainDataSource->rowsDecoded();
        QElapsedTimer t;
        t.start();
        step();
        w_->grab();  // paints every visible cell, reading its row
        QApplication::processEvents();
        Trace r;
        r.ms = t.elapsed();
        r.bytes = bytesReadByProcess() - before;
        r.rowsFetched = w_->MainDataSource->loadedRows();
        r.rowsDecoded = w_->MainDataSource->rowsDecoded() - decodedBefore;
        return r;
    }

    Trace toLastRow() {
        return trace([this] {
            w_->DBGrid1->setFocus();
            QTest::keyClick(w_->DBGrid1, Qt::Key_End, Qt::ControlModifier);
        });
    }

private slots:
    void initTestCase() {
        if (bytesReadByProcess() < 0) QSKIP("no /proc/self/io on this system");
        writeTable(dir_.filePath("small.dbf").toStdString(), 1000);
        writeTable(dir_.filePath("big.dbf").toStdString(), 1000000);
        writeTable(dir_.filePath("warm.dbf").toStdString(), 1000);
        qputenv("TRV_PROGRAM_DIR", dir_.path().toUtf8());
        session_ = std::make_unique<trv::Session>(dir_.filePath("engine.cfg").toStdString());
        w_ = std::make_unique<Tform1>(*session_, QStringList{});
        w_->resize(1000, 640);
        w_->show();
        QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
        dirNode_ = new QTreeWidgetItem(w_->explorerBar().topNode(explorer::FileSystem), QStringList{dir_.path() + "/"});
        w_->explorerBar().tree1->setCurrentItem(dirNode_);
        w_->explorerBar().tree1DblClick();
        QCOMPARE(dirNode_->childCount(), 3);
    }

    void millionRecordsOpenLikeAThousand() {
        open("warm.dbf");  // fonts, styles and the like are loaded once, here
        const Trace big = open("big.dbf");
        QCOMPARE(w_->ws().CurrentTable().recordCount(), int64_t(1000000));  // counted after the trace
        const Trace small = open("small.dbf");
        const qint64 bigFile = QFileInfo(dir_.filePath("big.dbf")).size();
        qInfo("open + first paint, 1,000 records:     %lld bytes read, %d rows fetched, %lld ms",
              small.bytes, small.rowsFetched, small.ms);
        qInfo("open + first paint, 1,000,000 records: %lld bytes read, %d rows fetched, %lld ms (file %lld bytes)",
              big.bytes, big.rowsFetched, big.ms, bigFile);

        // The grid fetched one chunk of rows for either table, and the grid shows them.
        QCOMPARE(big.rowsFetched, int(TableModel::Chunk));
        QCOMPARE(small.rowsFetched, int(TableModel::Chunk));
        QVERIFY(w_->DBGrid1->isVisible());
        // What opening reads does not grow with the table: a sliver of the big
        // file, and about what the small table costs (which is read whole).
        QVERIFY2(big.bytes < bigFile / 100, qPrintable(QString::number(big.bytes)));
        QVERIFY2(big.bytes <= 2 * small.bytes + 256 * 1024, qPrintable(QString::number(big.bytes)));
    }

    // Ctrl+End on a million records: the last row is painted after decoding
    // one screen of rows, as the first screen was. With deleted records hidden
    // (the default) the engine reads every record's deleted flag once to know
    // which row is last; with them shown it reads no more than the first screen.
    void lastRowOfAMillionCostsAFirstScreen() {
        open("warm.dbf");
        // Deleted records shown first, while no block of the file's end has been read.
        const Trace firstShown = open("big.dbf");
        w_->ShowDel1->trigger();
        const Trace lastShown = toLastRow();
        QCOMPARE(w_->DBGrid1->currentIndex().row(), 999999);
        w_->ShowDel1->trigger();

        open("small.dbf");
        const Trace first = open("big.dbf");
        const Trace last = toLastRow();
        QCOMPARE(w_->DBGrid1->currentIndex().row(), 999999);
        QCOMPARE(w_->MainDataSource->data(w_->MainDataSource->index(999999, 0), Qt::DisplayRole).toString(),
                 QString("999999"));
        const qint64 bigFile = QFileInfo(dir_.filePath("big.dbf")).size();
        qInfo("first screen:                %lld bytes read, %lld rows decoded, %lld ms", first.bytes,
              first.rowsDecoded, first.ms);
        qInfo("Ctrl+End, deleted hidden:    %lld bytes read, %lld rows decoded, %lld ms (file %lld bytes)",
              last.bytes, last.rowsDecoded, last.ms, bigFile);
        qInfo("first screen, deleted shown: %lld bytes read, %lld rows decoded, %lld ms", firstShown.bytes,
              firstShown.rowsDecoded, firstShown.ms);
        qInfo("Ctrl+End, deleted shown:     %lld bytes read, %lld rows decoded, %lld ms", lastShown.bytes,
              lastShown.rowsDecoded, lastShown.ms);
        // Painting the last screen decodes no more rows than the first.
        QVERIFY2(last.rowsDecoded <= first.rowsDecoded + 2, qPrintable(QString::number(last.rowsDecoded)));
        QVERIFY2(lastShown.rowsDecoded <= first.rowsDecoded + 2, qPrintable(QString::number(lastShown.rowsDecoded)));
        // The flags are read once, never the records behind them twice.
        QVERIFY2(last.bytes < bigFile + bigFile / 10, qPrintable(QString::number(last.bytes)));
        QVERIFY2(lastShown.bytes <= first.bytes + 64 * 1024, qPrintable(QString::number(lastShown.bytes)));
    }

    void cleanupTestCase() {
        if (w_) w_->close();
        w_.reset();
    }
};

QTEST_MAIN(OpenTableTraceTest)
#include "opentable_trace_test.moc"
