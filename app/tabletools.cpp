// The main window's commands that open the table tools: import, export, copy,
// append, batch and transpose.
#include <QAction>
#include <QProgressBar>

#include "controls/kxdbgrid.h"
#include "engine/dataset.h"
#include "engine/table.h"
#include "mainwindow.h"
#include "platform/dialogs.h"
#include "tables/batchwindow.h"
#include "tables/copywindows.h"
#include "tables/exportwindow.h"
#include "tables/importwindow.h"
#include "tables/transposewindow.h"
#include "workspace/explorer.h"
#include "workspace/workspace.h"

void Tform1::connectTableTools() {
    auto on = [this](QAction* a, void (Tform1::*f)()) {
        connect(a, &QAction::triggered, this, [this, f] { platform::guarded(this, [this, f] { (this->*f)(); }); });
    };
    on(Import1, &Tform1::ImportClick);
    on(Export1, &Tform1::ExportClick);
    on(CopyDataset1, &Tform1::CopyDatasetClick);
    on(Append1, &Tform1::AppendClick);
    on(Batch1, &Tform1::BatchClick);
    TransposeWindow = [this](trv::Field& source) {
        Tfldcopy w(ws_->CurrentTable(), this);
        w.SourceField = &source;
        w.exec();
        DBGrid1->viewport()->update();
    };
}

void Tform1::ImportClick() {
    if (ws_->CurrentAlias.isEmpty()) return;
    trv::DataSet* ds = ws_->CurrentDataSet();
    if (ds && ds->active() &&
        platform::messageDlg(this, "Close Current Dataset?", platform::MsgIcon::Confirmation,
                             platform::Yes | platform::Cancel, QPoint(30, 30)) != platform::Yes)
        return;
    {
        Treadfrm w(*ws_, this);
        w.exec();
    }
    const trv::Table& t = ws_->CurrentTable();
    if (!t.tableName().empty() && !t.active())
        explorer_->OpenTable(QString::fromStdString(t.databaseName()), QString::fromStdString(t.tableName()), QString());
    explorer_->fullCollapse();
    UpdateCommandState();
}

// The grid's columns: the visible fields in display order.
void Tform1::ExportClick() {
    trv::DataSet* ds = ws_->CurrentDataSet();
    if (!ds || !ds->active()) return;
    std::vector<const trv::Field*> shown;
    for (const trv::Field* f : ds->fields())
        if (f->visible()) shown.push_back(f);
    TExportfrm w(*ds, shown, gauge1, this);
    w.exec();
    UpdateCommandState();
}

void Tform1::CopyDatasetClick() {
    QStringList databases = explorer_->databaseList();
    explorer_->fullCollapse();
    TCpyTblFrm w(*ws_, databases, this);
    w.exec();
}

void Tform1::AppendClick() {
    QStringList databases = explorer_->databaseList();
    explorer_->fullCollapse();
    Tappendfrm w(*ws_, databases, this);
    w.exec();
    DBGrid1->viewport()->update();
}

void Tform1::BatchClick() {
    SQL1->setChecked(false);
    ResetDataSets();
    {
        TBatchfrm w(*ws_, this);
        w.DatabaseName = ws_->CurrentAlias;
        w.ReadOnly = ws_->ReadOnlyData;
        w.exec();
    }
    ResetDataSets();
    UpdateCommandState();
}
