#pragma once
// What the command and SQL dialog tests share: message boxes answered from a
// script and recorded, and the tables they work on, written afresh into a
// temporary directory by the engine.
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/mainwindow.h"
#include "engine/session.h"
#include "engine/sql/query.h"
#include "engine/table.h"
#include "platform/dialogs.h"
#include "tests/engine/testutil.h"
#include "workspace/workspace.h"

namespace cmdtest {

class ScriptedDialogs : public platform::Dialogs {
public:
    std::vector<platform::Message> asked;
    std::deque<int> answers;  // empty: Yes when offered, else Ok
    int message(QWidget*, const platform::Message& m) override {
        asked.push_back(m);
        if (!answers.empty()) {
            const int a = answers.front();
            answers.pop_front();
            return a;
        }
        return (m.buttons & platform::Yes) ? platform::Yes : platform::Ok;
    }
    QString openFileName(QWidget*, const QString&, const QString&) override { return {}; }
    bool chooseFont(QWidget*, QFont&, int, int) override { return false; }
    QString last() const { return asked.empty() ? QString() : asked.back().text; }
};

// Per test: a program directory of its own, a data directory, a session
// and the scripted message boxes, emptied.
struct Bench {
    std::unique_ptr<QTemporaryDir> progDir, dataDir;
    std::unique_ptr<trv::Session> session;
    ScriptedDialogs dialogs;

    void install() { platform::setDialogs(&dialogs); }
    void uninstall() { platform::setDialogs(nullptr); }
    void fresh() {
        progDir = std::make_unique<QTemporaryDir>();
        dataDir = std::make_unique<QTemporaryDir>();
        qputenv("TRV_PROGRAM_DIR", progDir->path().toUtf8());
        session = std::make_unique<trv::Session>();
        dialogs.asked.clear();
        dialogs.answers.clear();
    }
    QString data() const { return dataDir->path() + "/"; }
    // The main window with a table of the data directory open, as from the command line.
    std::unique_ptr<Tform1> open(const QString& table) {
        auto w = std::make_unique<Tform1>(*session, QStringList{data() + table});
        if (!w->ws().CurrentTable().active()) qFatal("%s did not open", qPrintable(table));
        return w;
    }
};

inline void exec(trv::Session& s, const std::string& database, const std::string& sql) {
    trv::Query q(s);
    q.setDatabaseName(database);
    q.setSqlText(sql);
    q.execSQL();
}

using T = trv::FieldType;
using trvtest::field;

// orders.db, Paradox: 12 orders keyed by OrderNo, a secondary index ByName.
inline void writeOrders(trv::Session& s, const std::string& dir) {
    trv::Table t(s);
    t.setDatabaseName(dir);
    t.setTableName("orders.db");
    t.setTableType(trv::TableType::Paradox);
    t.fieldDefs() = {field("OrderNo", T::Integer, 'I', 0), field("Name", T::String, 'A', 20),
                     field("Qty", T::Integer, 'I', 0), field("Price", T::Currency, '$', 0)};
    trv::IndexDef key;
    key.primary = true;
    key.fields = "OrderNo";
    t.indexDefs() = {key};
    t.createTable();
    t.setExclusive(true);
    t.open();
    for (int i = 0; i < 12; ++i) {
        t.append();
        t.fieldByName("OrderNo").setAsInteger(1000 + i);
        t.fieldByName("Name").setAsString(std::string(1, char('L' - i)) + "ustomer");
        t.fieldByName("Qty").setAsInteger(i * 3 % 7);
        t.fieldByName("Price").setAsFloat(i * 1.5);
        t.post();
    }
    t.close();
    exec(s, dir, "CREATE INDEX ByName ON \"orders.db\" (Name)");
}

// stock.dbf, dBase: 40 records, QTY runs -5..19, records 3, 17 and 30 deleted.
inline void writeStock(trv::Session& s, const std::string& dir) {
    trv::Table t(s);
    t.setDatabaseName(dir);
    t.setTableName("stock.dbf");
    t.fieldDefs() = {field("NAME", T::String, 'C', 20), field("QTY", T::Integer, 'N', 6),
                     field("PRICE", T::Float, 'N', 10, 2), field("ACTIVE", T::Boolean, 'L', 1),
                     field("SOLD", T::Date, 'D', 8), field("RATE", T::Float, 'N', 8, 3)};
    t.createOptions().dbfVersion = 0x03;
    t.createTable();
    t.setExclusive(true);
    t.open();
    for (int i = 0; i < 40; ++i) {
        t.append();
        t.fieldByName("NAME").setAsString("Item " + std::to_string(i));
        t.fieldByName("QTY").setAsInteger(i * 7 % 25 - 5);
        t.fieldByName("PRICE").setAsFloat(i * 0.25);
        t.fieldByName("ACTIVE").setValue(trv::Value::boolean(i % 3 != 0));
        t.fieldByName("SOLD").setValue(trv::Value::date(trv::Date::fromYmd(2024, 1 + i % 12, 1 + i % 28)));
        t.fieldByName("RATE").setAsFloat((i % 5 - 2) * 1.25);
        t.post();
    }
    for (int r : {30, 17, 3}) {
        t.moveTo(r);
        t.deleteRecord();
    }
    t.close();
}

} // namespace cmdtest
