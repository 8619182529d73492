#include "commandstate.h"

CommandState computeCommandState(const CommandInputs& in) {
    CommandState s;
    const bool anyOpen = in.tableOpen || in.queryOpen;
    s.mode = in.aliasSet;
    s.visualSql = in.aliasSet;
    s.tables = in.tableOpen;
    s.pack = in.standard;
    s.indexes = in.tableOpen;
    s.fields = anyOpen;
    s.report = s.html = s.saveView = s.exportData = s.filter = anyOpen;
    s.graphs = anyOpen && in.chartsAvailable;
    s.showDeleted = in.tableOpen && in.tableIsDBase;

    s.gridVisible = anyOpen;
    s.sourceEnabled = anyOpen;

    s.speedload = s.spdXplore = true;
    s.speedsave = s.saveView;
    s.speedsql = s.speedxtab = in.aliasSet;
    s.speedbatch = in.aliasSet && in.standard;
    s.speedhtml = s.html;
    s.speedorg = anyOpen;
    s.speedsetup = s.report;
    s.speedfilter = s.filter;
    s.speedgraph = s.graphs;

    s.panel1 = in.databaseName;
    s.panel2 = in.panel2;
    if (in.tableOpen) {
        s.panel2 = in.tableName;
        s.panel3 = in.indexName;
        s.setPanel3 = true;
    } else if (in.queryOpen) {
        s.panel3 = "SQL";
        s.setPanel3 = true;
    } else {
        s.panel2.clear();
    }
    s.panel4 = in.viewFile;
    s.applyFilterOptions = anyOpen;
    return s;
}
