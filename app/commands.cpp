// The main window's Filter, Indexes and Fields commands, Tables > Pack and
// Options > Show Deleted. Their statements, texts and enabling are plain
// functions in query/commandslogic.*; here they meet the widgets.
#include <QApplication>
#include <QMenu>
#include <QToolButton>
#include <QStatusBar>
#include <QTreeWidget>
#include <exception>

#include "controls/kxdbgrid.h"
#include "engine/sql/query.h"
#include "engine/table.h"
#include "fields/organiserlogic.h"
#include "mainwindow.h"
#include "platform/dialogs.h"
#include "query/commandslogic.h"
#include "query/indexdialog.h"
#include "query/sqldialog.h"
#include "workspace/fieldpresentation.h"
#include "workspace/packtable.h"
#include "workspace/tablemodel.h"
#include "workspace/workspace.h"

namespace {

// Matches the caption exactly, mnemonic ampersand included; null when no item carries it.
QAction* actionNamed(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
        if (a->text() == text) return a;
    return nullptr;
}

// Each field's tag becomes its position in the dataset.
void tagByPosition(trv::DataSet& ds) {
    for (int i = 0; i < ds.fieldCount(); ++i) ds.field(i).setTag(i);
}

// Runs a statement on a database with a query of its own, so the main query
// and what it shows stay as they are.
void runStatement(trv::Session& session, const QString& database, const QStringList& lines) {
    // The query lives only for this call, so the main query's statement and its results are left
    // alone.
    trv::Query q(session);
    q.setDatabaseName(database.toStdString());
    for (const QString& l : lines) q.sql().push_back(l.toStdString());
    q.execSQL();
}

struct WaitCursor {
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

} // namespace

void Tform1::connectCommands() {
    // Every action runs its handler inside platform::guarded.
    auto on = [this](QAction* a, auto f) {
        connect(a, &QAction::triggered, this, [this, f] { platform::guarded(this, [this, f] { f(); }); });
    };
    // connectCommands needs the Fields menu to hold items captioned exactly "&Delete" and
    // "&Transpose"; they get their object names here.
    FieldDelete1 = actionNamed(FieldsMenu, "&Delete");
    FieldDelete1->setObjectName("FieldDelete1");
    Transpose1 = actionNamed(FieldsMenu, "&Transpose");
    Transpose1->setObjectName("Transpose1");

    on(EditFilter1, [this] { EditFilterClick(); });
    // The toolbar button triggers the same action, so both take the same guarded path.
    connect(speedfilter, &QToolButton::clicked, EditFilter1, &QAction::trigger);
    on(FilterCase1, [this] { ApplyFilterOptions(); });
    on(PartialCompare1, [this] { ApplyFilterOptions(); });
    connect(FilterMenu, &QMenu::aboutToShow, this, [this] { FilterMenuPopup(); });
    on(SQL1, [this] { SQLClick(); });

    // The six index actions get consecutive tags from commands::Ascending in the list's order.
    // IndexClick compares the tag with commands::DeleteIndex, so this order has to follow the
    // commands tag values.
    int tag = commands::Ascending;
    for (QAction* a : {Ascending1, Descending1, Expression1, CaseInsensitive1, Unique1, IndexDelete1}) {
        a->setData(tag);
        on(a, [this, tag] { IndexClick(tag); });
        ++tag;
    }
    connect(IndexesMenu, &QMenu::aboutToShow, this, [this] { IndexesMenuPopup(); });
    on(Pack1, [this] { PackClick(int(commands::TableWork::Pack)); });
    on(Regenerate1, [this] { PackClick(int(commands::TableWork::Regenerate)); });

    connect(FieldsMenu, &QMenu::aboutToShow, this, [this] { FieldsMenuPopup(); });
    on(FieldDelete1, [this] { FieldDeleteClick(); });
    // Transpose does nothing without a selected field or when no TransposeWindow handler is set.
    on(Transpose1, [this] {
        if (trv::Field* f = selectedField(); f && TransposeWindow) TransposeWindow(*f);
    });
}

void Tform1::ApplyFilterOptions() {
    trv::DataSet* ds = ws_->CurrentDataSet();
    if (!ds) return;
    const trv::FilterOptions o = commands::filterOptions(FilterCase1->isChecked(), PartialCompare1->isChecked());
    // Setting the options re-reads a filtered dataset; only a change is worth that.
    if (!commands::sameOptions(o, ds->filterOptions())) ds->setFilterOptions(o);
}

void Tform1::FilterMenuPopup() {
    trv::Table& t = ws_->CurrentTable();
    // The store's type is used when the table has a store; otherwise the table's own type is used.
    const trv::TableType type = t.store() ? t.store()->type() : t.tableType();
    // The enabling also depends on whether the current dataset is the current table.
    FilterCase1->setEnabled(commands::filterCaseInsensitiveEnabled(ws_->CurrentDataSet() == &t, type));
}

void Tform1::EditFilterClick() {
    if (!ws_->CurrentDataSet()) return;
    Tsqlfrm::openFilter(*ws_, *this);
}

void Tform1::SQLClick() {
    // A statement runs on a database, so the tree's selection goes up to it.
    QTreeWidgetItem* node = explorer_->tree1->currentItem();
    while (node && explorer::level(node) >= 2) node = node->parent();
    // The selection is set only when it moved, so a database node that is already selected is left
    // as it is.
    if (node && node != explorer_->tree1->currentItem()) explorer_->tree1->setCurrentItem(node);
    Tsqlfrm::openSql(*ws_, *this);
}

void Tform1::SetShowDeleted(bool show) {
    trv::Table& t = ws_->CurrentTable();
    if (!t.active()) return;
    // Controls are off while the records are re-read and come back whether the call succeeds or
    // not; a nonzero result from setShowDeleted is shown with the table's last error.
    t.disableControls();
    // The engine re-reads the records itself when the setting changes.
    if (t.setShowDeleted(show) != 0) platform::showError(this, QString::fromStdString(t.lastError()));
    t.enableControls();
}

void Tform1::StatBarClick() {
    trv::Table& t = ws_->CurrentTable();
    // Goes on only when the current table is the current dataset and has an index set.
    if (ws_->CurrentDataSet() != &t || t.indexName().empty()) return;
    // The index is found by name in any case. Only an expression index gives a message; a plain
    // index, or a name not listed, gives nothing.
    for (const trv::IndexDef& d : t.indexDefs())
        if (QString::fromStdString(d.name).compare(QString::fromStdString(t.indexName()), Qt::CaseInsensitive) == 0) {
            if (d.isExpression)
                platform::showMessage(this, commands::expressionIndexMessage(QString::fromStdString(t.indexName()),
                                                                             QString::fromStdString(d.expression)));
            return;
        }
}

void Tform1::IndexesMenuPopup() {
    trv::Table& t = ws_->CurrentTable();
    // A field counts only when the current dataset is the current table; otherwise the state is
    // formed with no field.
    const trv::Field* f = ws_->CurrentDataSet() == &t ? selectedField() : nullptr;
    const trv::TableType type = t.store() ? t.store()->type() : t.tableType();
    const commands::IndexMenuState s =
        commands::indexMenuState(f ? std::optional(f->dataType()) : std::nullopt,
                                 f ? QString::fromStdString(f->name()) : QString(), type, !t.indexName().empty());
    IndexDelete1->setEnabled(s.deleteIndex);
    // The Add submenu is found by its object name; when it is missing, the other items are still
    // set.
    if (QMenu* add = IndexesMenu->findChild<QMenu*>("IndexAdd1")) add->menuAction()->setEnabled(s.add);
    Ascending1->setEnabled(s.ascending);
    Descending1->setEnabled(s.descending);
    Expression1->setEnabled(s.expression);
    CaseInsensitive1->setEnabled(s.caseInsensitive);
    Unique1->setEnabled(s.unique);
    Ascending1->setText(s.ascendingCaption);
    Descending1->setText(s.descendingCaption);
}

// Runs work on the current table and then always puts the table back: it is made non-exclusive,
// opened if closed, its fields are tagged by position, and the field settings captured beforehand
// are applied again. An exception from work, or else from the reopen, is held and rethrown only
// after controls are enabled and the command state is updated; when both throw, the work's
// exception wins.
void Tform1::restructure(const std::function<void(trv::Table&)>& work) {
    trv::Table& t = ws_->CurrentTable();
    // The snapshot is taken before anything is closed, while the old fields still exist.
    const organiser::Snapshot snapshot(t, ws_->FieldSettings);
    // The grid lets go first: its columns point at fields a reopen replaces.
    MainDataSource->setDataSet(nullptr);
    t.disableControls();
    std::exception_ptr failure;
    try {
        work(t);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        t.setExclusive(false);
        if (!t.active()) t.open();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    // When the reopen fails, tags and settings are left as they are.
    if (t.active()) {
        tagByPosition(t);
        snapshot.apply(t, ws_->FieldSettings);
    }
    t.enableControls();
    UpdateCommandState();
    if (failure) std::rethrow_exception(failure);
}

void Tform1::IndexClick(int tag) {
    trv::Table& t = ws_->CurrentTable();
    // Only an open table that is the current dataset is changed. The table name and the selected
    // field's name are read before restructure closes the table.
    if (!t.active() || ws_->CurrentDataSet() != &t) return;
    const QString table = QString::fromStdString(t.tableName());
    const trv::Field* f = selectedField();
    const QString fieldName = f ? QString::fromStdString(f->name()) : QString();
    restructure([&](trv::Table& tbl) {
        if (tag == commands::DeleteIndex) {
            DeleteIndex(QString::fromStdString(tbl.indexName()), table);
        } else {
            Texpress dlg(&tbl, this);
            dlg.kind = tag;
            dlg.defaultName = fieldName;
            // A cancelled dialog adds nothing, but the table is still closed and reopened
            // afterwards.
            if (dlg.exec() == QDialog::Accepted) AddIndex(dlg.indexName(), dlg.indexExpression(), tag);
        }
        // The tree's list of the table's indexes is read afresh.
        QTreeWidgetItem* node = explorer_->tree1->currentItem();
        // A selected index node (level 3) gives way to its parent before the index list is
        // rebuilt.
        if (node && explorer::level(node) == 3) explorer_->tree1->setCurrentItem(node->parent());
        // Closed here so that ListIndexes, and then the reopen in restructure, see the changed set
        // of indexes.
        tbl.close();
        explorer_->ListIndexes();
    });
}

void Tform1::DeleteIndex(const QString& index, const QString& table) {
    // Refusing leaves the table open, and restructure's reopen then finds it already active.
    if (platform::messageDlg(this, commands::deleteIndexConfirmation(index, table), platform::MsgIcon::Confirmation,
                             platform::Yes | platform::No) != platform::Yes)
        return;
    trv::Table& t = ws_->CurrentTable();
    // An empty driver name counts as commands::Standard, and the driver picks the form of the drop
    // statement.
    const QString driver = ws_->CurrentDriver.isEmpty() ? QString(commands::Standard) : ws_->CurrentDriver;
    // The table is closed and its index cleared before the drop, so the table no longer has the
    // index being dropped set as its index.
    t.close();
    t.setIndexName({});
    runStatement(session_, QString::fromStdString(t.databaseName()),
                 {commands::dropIndexStatement(driver, table, index)});
}

void Tform1::AddIndex(const QString& name, const QString& fields, int kind) {
    trv::Table& t = ws_->CurrentTable();
    const QString driver = ws_->CurrentDriver.isEmpty() ? QString(commands::Standard) : ws_->CurrentDriver;
    t.close();
    t.setIndexName({});
    // Other drivers get the statement from commands::createIndexStatement, run on the table's
    // database. Only the standard driver adds the index through the engine, with the table opened
    // exclusive and then closed and made non-exclusive again.
    if (driver != commands::Standard) {
        runStatement(session_, QString::fromStdString(t.databaseName()),
                     {commands::createIndexStatement(name, QString::fromStdString(t.tableName()), fields)});
        return;
    }
    t.setExclusive(true);
    t.open();
    t.addIndex(commands::indexDefinition(kind, name, fields));
    t.close();
    t.setExclusive(false);
}

void Tform1::PackClick(int tag) {
    trv::Table& t = ws_->CurrentTable();
    if (!t.active() || ws_->CurrentDataSet() != &t) return;
    // tag carries a commands::TableWork value as an int.
    const auto work = commands::TableWork(tag);
    // Holds the first failure text: the packer's own error, or failing that the message of the
    // reopen's exception.
    std::optional<QString> failure;
    {
        // The wait cursor is restored when this block ends, before the message box shows.
        WaitCursor wait;
        try {
            restructure([&](trv::Table& tbl) {
                tbl.close();
                tbl.setIndexName({});
                tbl.setExclusive(true);
                Tpacktbl& packer = ws_->currentTableObject()->packTable();
                const bool done = work == commands::TableWork::Pack ? packer.Pack() : packer.RegenIndexes();
                // A false result from Pack or RegenIndexes records the packer's last error; the
                // reopen in restructure still runs.
                if (!done) failure = QString::fromStdString(packer.lastError());
            });
        } catch (const std::exception& e) {
            // The table did not open again; the work's own outcome still stands.
            if (!failure) failure = QString::fromUtf8(e.what());
        }
    }
    // Status panel 3 is set to the table's index name as it stands after the work.
    setStatusPanel(3, QString::fromStdString(t.indexName()));
    // One message covers success and failure, formed from the work and the failure text, if there
    // is one.
    platform::showMessage(this, commands::tableWorkMessage(work, failure));
}

void Tform1::FieldsMenuPopup() {
    trv::DataSet* ds = ws_->CurrentDataSet();
    const trv::Field* f = selectedField();
    // ds == &ws_->CurrentTable() is false for a null ds, which guards the ds->active() call that
    // follows it.
    const GridPopupState pop = gridPopupState(f ? std::optional(f->dataType()) : std::nullopt,
                                              ds == &ws_->CurrentTable(), GridWindows{.statistics = true});
    // The field count is 0 unless the dataset exists and is open.
    const commands::FieldsMenuState s = commands::fieldsMenuState(
        ds == &ws_->CurrentTable() && ds->active(), ds && ds->active() ? ds->fieldCount() : 0, pop.open);
    AddField1->setEnabled(s.add);
    FieldDelete1->setEnabled(s.deleteField);
    // Transpose also needs a TransposeWindow handler.
    Transpose1->setEnabled(s.transpose && bool(TransposeWindow));
    FieldOpen1->setEnabled(s.open);
}

void Tform1::FieldDeleteClick() {
    trv::Table& t = ws_->CurrentTable();
    const trv::Field* f = selectedField();
    // Needs a selected field and an open current table that is the current dataset.
    if (!f || !t.active() || ws_->CurrentDataSet() != &t) return;
    const QString field = QString::fromStdString(f->name());
    // Anything but Ok stops before any change is made.
    if (platform::messageDlg(this, commands::deleteFieldConfirmation(field), platform::MsgIcon::Confirmation,
                             platform::Ok | platform::Cancel, QPoint(25, 25)) != platform::Ok)
        return;
    const QString driver = ws_->CurrentDriver.isEmpty() ? QString(commands::Standard) : ws_->CurrentDriver;
    const QString table = QString::fromStdString(t.tableName());
    WaitCursor wait;
    restructure([&](trv::Table& tbl) {
        tbl.close();
        // The drop runs on the workspace's CurrentAlias, not on the table's database name, with
        // the statement lines from commands::dropFieldStatement.
        runStatement(session_, ws_->CurrentAlias, commands::dropFieldStatement(driver, table, field));
        // updateDefs refreshes the table's field definitions before restructure reopens it and
        // applies the snapshot.
        tbl.updateDefs();
    });
}
