#pragma once
// The program-wide dataset state the main window owns: the current database,
// the main table and the dataset shown in the grid, the per-field settings,
// the view file. The windows read it; the explorer and the main window's
// commands change it.
#include <QObject>
#include <QString>
#include <array>
#include <memory>

#include "fieldpresentation.h"

namespace trv {
class DataSet;
class Query;
class Session;
class Table;
}
class Tpacktbl;

// A dataset's Qt-side object: windows that belong to the data take it as their
// parent, so they go when the dataset is reset.
class TableObject : public QObject {
public:
    TableObject(trv::Session& session, QObject* parent);
    ~TableObject() override;
    trv::Table& table();
    // The same table with its pack and regenerate operations.
    Tpacktbl& packTable() { return *table_; }

private:
    std::unique_ptr<Tpacktbl> table_;
};

class QueryObject : public QObject {
public:
    QueryObject(trv::Session& session, QObject* parent);
    ~QueryObject() override;
    trv::Query& query() { return *query_; }

private:
    std::unique_ptr<trv::Query> query_;
};


class Workspace : public QObject {
    Q_OBJECT
public:
    explicit Workspace(trv::Session& session, QObject* parent = nullptr);
    ~Workspace() override;

    trv::Session& session() const { return session_; }

    QString ProgramDir;      // ends in "/"
    QString CurrentAlias;    // alias name or directory path; empty = none
    QString CurrentDriver;   // upper case; "STANDARD" for a directory of table files
    QString CurrentViewFile;
    bool ReadOnlyData = false;
    // By field tag. Fields past the 256th carry no settings: they are painted
    // with the reset values and "0.00" leaves them alone.
    std::array<FieldSetting, 256> FieldSettings;
    const FieldSetting& settingFor(int tag) const;
    FieldSetting* settingAt(int tag);  // null past the table

    trv::Table& CurrentTable() const;
    trv::Query& CurrentQuery() const;
    TableObject* currentTableObject() const { return table_; }
    QueryObject* currentQueryObject() const { return query_; }
    trv::DataSet* CurrentDataSet() const { return current_; }
    void setCurrentDataSet(trv::DataSet* ds) { current_ = ds; }
    // The Qt-side object of CurrentDataSet.
    QObject* currentDataSetObject() const;

    // Frees the datasets (and every window they own) and starts afresh with an
    // empty table and query; keeps CurrentAlias.
    void ResetDataSets();
    // "STANDARD" unless an alias is given and the current dataset is open; then
    // the engine's driver type for it, "STANDARD" when the engine cannot tell.
    QString GetDriverType(const QString& alias) const;

signals:
    // Emitted after ResetDataSets: status panel 3 is emptied.
    void dataSetsReset();
    // A FieldSettings entry was changed by a window other than the grid's
    // own commands; whatever paints with the settings repaints.
    void fieldSettingsChanged();

private:
    trv::Session& session_;
    TableObject* table_ = nullptr;
    QueryObject* query_ = nullptr;
    trv::DataSet* current_ = nullptr;
};
