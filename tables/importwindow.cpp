/*
 * Import dialog in two steps that share file_, the grid and the running_ and aborted_ flags.
 * OpenClick resets the window, analyses the chosen file and fills sg1 with one text field per
 * column plus a proposed table name. ApplyClick reads the possibly edited grid back and points the
 * workspace's current table at the new name. It then has trv::delimited::importFile create and
 * load the table file. Both steps report through progress, which keeps the window responsive, so
 * Close can stop a running step.
 */
#include "importwindow.h"

#include <QApplication>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "controls/kxsgrid.h"
#include "engine/error.h"
#include "engine/session.h"
#include "engine/table.h"
#include "platform/dialogs.h"
#include "textfilelogic.h"
#include "workspace/workspace.h"

namespace {

// Holds the busy cursor for one scope and restores it also when an exception leaves the scope.
struct WaitCursor {
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

} // namespace

Treadfrm::Treadfrm(Workspace& ws, QWidget* parent) : QDialog(parent), ws_(ws) {
    setObjectName("Treadfrm");
    setWindowTitle("TRV:Import to " + ws.CurrentAlias);
    auto* top = new QVBoxLayout(this);

    sg1 = new TKXSGrid(this);
    sg1->setObjectName("sg1");
    sg1->setToolTip("Fields Analysis");
    sg1->setColCount(3);
    sg1->setFixedCols(0);
    // Row 0 is the fixed header; one empty data row stays in place before any file has been read.
    sg1->setRowCount(2);
    sg1->setFixedRows(1);
    sg1->setEditing(true);
    sg1->setCells(0, 0, "Fld No");
    sg1->setCells(1, 0, "Size");
    sg1->setCells(2, 0, "Field Name");
    sg1->horizontalHeader()->setStretchLastSection(true);
    top->addWidget(sg1, 1);

    auto* form = new QHBoxLayout;
    auto* type = new QGroupBox("Type", this);
    type->setObjectName("rg1");
    auto* tl = new QVBoxLayout(type);
    rgDBase = new QRadioButton("DBase", type);
    rgParadox = new QRadioButton("Paradox", type);
    rgDBase->setChecked(true);
    tl->addWidget(rgDBase);
    tl->addWidget(rgParadox);
    form->addWidget(type);
    auto* fields = new QVBoxLayout;
    auto labelled = [&](const QString& label, QLineEdit*& edit, const char* name) {
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(label, this));
        edit = new QLineEdit(this);
        edit->setObjectName(name);
        row->addWidget(edit, 1);
        fields->addLayout(row);
    };
    labelled("New Table:", Edit1, "Edit1");
    Edit1->setToolTip("New Table Name");
    labelled("Delimiter:", dlm, "dlm");
    dlm->setText(",");
    labelled("File:", Edit2, "Edit2");
    Edit2->setReadOnly(true);
    Panel4 = new QLabel("0 records", this);
    Panel4->setObjectName("Panel4");
    Panel4->setFrameShape(QFrame::StyledPanel);
    fields->addWidget(Panel4);
    form->addLayout(fields, 1);
    top->addLayout(form);

    auto* buttons = new QHBoxLayout;
    OpenButton = new QPushButton("Open", this);
    OpenButton->setToolTip("Open A TXT File for Analysis");
    ApplyButton = new QPushButton("Apply", this);
    ApplyButton->setToolTip("Generate Table");
    ApplyButton->setEnabled(false);
    CloseButton = new QPushButton("Close", this);
    for (auto* b : {OpenButton, ApplyButton, CloseButton}) buttons->addWidget(b);
    top->addLayout(buttons);
    connect(OpenButton, &QPushButton::clicked, this, [this] { platform::guarded(this, [this] { OpenClick(); }); });
    connect(ApplyButton, &QPushButton::clicked, this, [this] { platform::guarded(this, [this] { ApplyClick(); }); });
    // While a file is read, Close stops it: a table being loaded is removed.
    connect(CloseButton, &QPushButton::clicked, this, [this] {
        if (running_) aborted_ = true;
        else reject();
    });
    resize(460, 420);
}

// Shared by analyse and importFile. It shows the engine's message and runs pending events so Close
// can set aborted_, then returns false once it has, which stops the engine.
bool Treadfrm::progress(const std::string& message) {
    Panel4->setText(QString::fromStdString(message));
    QApplication::processEvents();
    return !aborted_;
}

void Treadfrm::resetGrid() {
    // Blanks every data row before shrinking to one row, so a later grow shows no old cells. The
    // file and table name edits are emptied as well, while file_ keeps the last file.
    for (int r = 1; r < sg1->RowCount(); ++r)
        for (int c = 0; c < 3; ++c) sg1->setCells(c, r, QString());
    sg1->setRowCount(2);
    Edit2->clear();
    Edit1->clear();
}

void Treadfrm::OpenClick() {
    // Runs before the file dialog, so cancelling that dialog still leaves an empty grid and table
    // name.
    resetGrid();
    QString file = platform::dialogs().openFileName(this, "*.txt|*.txt|*.csv|*.csv|*.asc|*.asc|*.*|*.*", QString());
    if (file.isEmpty()) return;
    file_ = file;
    Edit2->setText(QFileInfo(file).fileName());
    WaitCursor wait;
    trv::delimited::Analysis a;
    running_ = true;
    aborted_ = false;
    OpenButton->setEnabled(false);
    try {
        a = trv::delimited::analyse(file.toStdString(), {dlm->text().toStdString()},
                                    [this](int, const std::string& m) { return progress(m); });
    } catch (...) {
        running_ = false;
        OpenButton->setEnabled(true);
        Panel4->setText("0 records");
        throw;
    }
    running_ = false;
    OpenButton->setEnabled(true);
    auto rows = importRows(a);
    // At least one data row is kept, even when the analysis found no columns.
    sg1->setRowCount(std::max<int>(2, int(rows.size()) + 1));
    for (size_t i = 0; i < rows.size(); ++i) {
        sg1->setCells(0, int(i) + 1, rows[i].number);
        sg1->setCells(1, int(i) + 1, rows[i].size);
        sg1->setCells(2, int(i) + 1, rows[i].name);
    }
    Panel4->setText(QString::number(a.records) + " Records");
    // Edit1 was emptied by resetGrid; anything typed into it while the file was read stays in
    // front of the proposed name.
    Edit1->setText(Edit1->text() + importTableName(file));
    ApplyButton->setEnabled(true);
}

void Treadfrm::ApplyClick() {
    // Without a table name or a current alias, nothing happens.
    if (Edit1->text().isEmpty() || ws_.CurrentAlias.isEmpty()) return;
    std::vector<ImportRow> rows;
    for (int r = 1; r < sg1->RowCount(); ++r)
        if (!sg1->Cells(0, r).isEmpty() || !sg1->Cells(2, r).isEmpty())
            rows.push_back({sg1->Cells(0, r), sg1->Cells(1, r), sg1->Cells(2, r)});
    WaitCursor wait;
    ws_.ResetDataSets();
    const bool paradox = rgParadox->isChecked();
    const trv::TableType type = paradox ? trv::TableType::Paradox : trv::TableType::DBase;
    // The extension sets the file the engine writes: orders with Paradox chosen becomes orders.DB.
    Edit1->setText(Edit1->text() + (paradox ? ".DB" : ".DBF"));
    // The current table is given the new database, name and type before the fields and the driver
    // are checked.
    trv::Table& t = ws_.CurrentTable();
    t.setDatabaseName(ws_.CurrentAlias.toStdString());
    t.setTableName(Edit1->text().toStdString());
    t.setTableType(type);
    // Fields are built before the driver check, so an empty field name is reported before a wrong
    // alias.
    auto fields = importFields(rows, type);
    trv::DatabaseDesc db = ws_.session().describeDatabase(ws_.CurrentAlias.toStdString());
    if (db.driverType != "STANDARD")
        throw trv::EngineError("Import makes dBase and Paradox tables; " + db.name + " is not a directory of table files");
    const std::string path = ws_.session().tablePath(db.name, Edit1->text().toStdString());
    running_ = true;
    aborted_ = false;
    OpenButton->setEnabled(false);
    ApplyButton->setEnabled(false);
    struct Done {
        Treadfrm* w;
        // Runs after success and failure alike; the Apply button is handled on each path
        // separately.
        ~Done() {
            w->running_ = false;
            w->OpenButton->setEnabled(true);
        }
    } done{this};
    int64_t n = 0;
    try {
        n = trv::delimited::importFile(file_.toStdString(), {dlm->text().toStdString()}, path, type, fields,
                                       [this](int, const std::string& m) { return progress(m); });
    } catch (...) {
        // Only on failure does Apply come back, with the grid untouched.
        ApplyButton->setEnabled(true);  // the proposal stays for another try
        throw;
    }
    Panel4->setText(QString::number(n) + " Records");
    // After a load the grid and names are cleared, and Apply stays off until the next Open.
    ApplyButton->setEnabled(false);
    resetGrid();
}
