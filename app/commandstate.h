#pragma once
// Which commands are enabled and what the status bar shows, as a function of
// the workspace's state. The main window gathers the inputs and applies the result.
#include <QString>

struct CommandInputs {
    bool aliasSet = false;
    bool standard = true;      // the current database is a directory of table files
    bool tableOpen = false;    // active with at least one field
    bool queryOpen = false;
    bool tableIsDBase = false; // dBase/FoxPro: has soft delete
    bool chartsAvailable = false;
    QString databaseName;      // of the current dataset
    QString tableName, indexName;
    QString viewFile;
    QString panel2;            // status panel 2 as it stands
};

struct CommandState {
    // menus
    bool mode = false, visualSql = false, tables = false, pack = false, indexes = false, fields = false;
    bool report = false, html = false, saveView = false, exportData = false, filter = false, graphs = false;
    bool showDeleted = false;
    // grid
    bool gridVisible = false, sourceEnabled = false;
    // tool bar
    bool speedload = true, spdXplore = true, speedsave = false, speedsql = false, speedxtab = false;
    bool speedbatch = false, speedhtml = false, speedorg = false, speedsetup = false, speedfilter = false;
    bool speedgraph = false;
    // status panels 1 to 4
    QString panel1, panel2, panel3, panel4;
    bool setPanel3 = false;    // panel 3 keeps its text when nothing is open
    bool applyFilterOptions = false;
};

CommandState computeCommandState(const CommandInputs& in);
