/*
 * Runs one pack, index regeneration or empty-table operation over the selected tables of a
 * database, one table at a time, through a single Tpacktbl. RunBatch drives the loop and
 * processTable handles one row, deselecting each table that finished so the selection left
 * afterwards is exactly what was not done. The running_ flag is set for the whole loop. Through
 * UpdateButtons it disables every button but Abort, and it makes RunBatch, ZapClick, Exit and
 * showEvent refuse to act. The progress callback pumps the event loop, which is how an Abort click
 * can set aborted_ while a table is still being processed.
 */
#include "batchwindow.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "engine/error.h"
#include "engine/session.h"
#include "platform/dialogs.h"
#include "workspace/packtable.h"
#include "workspace/workspace.h"

// Pktbl and DBProg321 are built on the workspace's session; Pktbl is the one table object reused
// for every row of every batch.
TBatchfrm::TBatchfrm(Workspace& ws, QWidget* parent)
    : QDialog(parent), Pktbl(std::make_unique<Tpacktbl>(ws.session())), DBProg321(ws.session()), ws_(ws) {
    setObjectName("TBatchfrm");
    setWindowTitle("Batch");
    auto* top = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    auto button = [&](const char* text, QPushButton*& b) {
        b = new QPushButton(text, this);
        bar->addWidget(b);
    };
    button("All", AllButton);
    button("None", NoneButton);
    button("Invert", InvertButton);
    button("Pack", PackButton);
    button("Index", IndexButton);
    button("Zap", ZapButton);
    button("Exit", ExitButton);
    top->addLayout(bar);
    Label2 = new QLabel("NONE SELECTED!", this);
    Label2->setObjectName("Label2");
    top->addWidget(Label2);
    ListBox1 = new QListWidget(this);
    ListBox1->setObjectName("ListBox1");
    ListBox1->setToolTip("Select tables to Batch");
    ListBox1->setSelectionMode(QAbstractItemView::MultiSelection);
    top->addWidget(ListBox1, 1);
    Panel5 = new QLabel(this);
    Panel5->setObjectName("Panel5");
    Panel5->setFrameShape(QFrame::StyledPanel);
    top->addWidget(Panel5);
    Gauge1 = new QProgressBar(this);
    Gauge1->setObjectName("Gauge1");
    Gauge1->setTextVisible(false);
    Gauge1->setStyleSheet("QProgressBar::chunk { background: green; }");
    Label8 = new QLabel(this);
    Label8->setObjectName("Label8");
    top->addWidget(Label8);
    top->addWidget(Gauge1);
    Label8->hide();
    Gauge1->hide();
    AbortButton = new QPushButton("Abort", this);
    AbortButton->setToolTip("Cancel Batch operation");
    AbortButton->setEnabled(false);
    top->addWidget(AbortButton);

    // Wraps an action so it runs through platform::guarded with this window as parent; only the
    // three table-changing buttons go through it.
    auto guarded = [this](auto f) { return [this, f] { platform::guarded(this, f); }; };
    connect(AllButton, &QPushButton::clicked, this, [this] {
        ListBox1->selectAll();
        UpdateButtons();
    });
    connect(NoneButton, &QPushButton::clicked, this, [this] {
        ListBox1->clearSelection();
        UpdateButtons();
    });
    connect(InvertButton, &QPushButton::clicked, this, [this] {
        for (int i = 0; i < ListBox1->count(); ++i) ListBox1->item(i)->setSelected(!ListBox1->item(i)->isSelected());
        UpdateButtons();
    });
    connect(PackButton, &QPushButton::clicked, this, guarded([this] { RunBatch(OpPack); }));
    connect(IndexButton, &QPushButton::clicked, this, guarded([this] { RunBatch(OpRegen); }));
    connect(ZapButton, &QPushButton::clicked, this, guarded([this] { ZapClick(); }));
    connect(ExitButton, &QPushButton::clicked, this, [this] {
        // Closing is refused mid-batch, so the loop never outlives the window.
        if (!running_) accept();
    });
    // Only sets the flag; RunBatch sees it after the current table returns and starts no further
    // table.
    connect(AbortButton, &QPushButton::clicked, this, [this] { aborted_ = true; });
    connect(ListBox1, &QListWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });

    // The running table's progress: a message alone goes to the label, a
    // percentage to the gauge; the window stays live so Abort can be pressed.
    DBProg321.OnStatusChange = [this](TDBProg32& p, bool&) {
        if (p.PercentDone == -1) Label8->setText(QString::fromStdString(p.StatusText));
        else Gauge1->setValue(std::clamp(p.PercentDone, 0, 100));
        // Processing events here is what lets Abort clicks and repaints happen while the engine
        // works on one table.
        QApplication::processEvents();
    };
    DBProg321.setActive(true);
    resize(420, 460);
}

TBatchfrm::~TBatchfrm() = default;

void TBatchfrm::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // Skipped during a batch, since refilling the list would clear the selection the loop is
    // walking.
    if (!running_) fillList();
}

void TBatchfrm::fillList() {
    ListBox1->clear();
    Label2->setText(DatabaseName);
    // Set even when the name is empty; an empty name leaves the list empty and, through
    // UpdateButtons, every button but Exit disabled.
    Pktbl->setDatabaseName(DatabaseName.toStdString());
    if (!DatabaseName.isEmpty()) {
        platform::guarded(this, [this] {
            auto names = ws_.session().tableNames(DatabaseName.toStdString(), "*.*", true, false);
            std::sort(names.begin(), names.end());
            for (const auto& n : names) ListBox1->addItem(QString::fromStdString(n));
        });
    }
    UpdateButtons();
}

void TBatchfrm::UpdateButtons() {
    const int count = ListBox1->count();
    const int sel = int(ListBox1->selectedItems().size());
    const bool idle = !running_;
    // All is offered only while something is unselected: with 5 rows and 5 selected it is
    // disabled, with 5 rows and 3 selected it is enabled.
    AllButton->setEnabled(idle && count > sel && count > 0);
    InvertButton->setEnabled(idle && count > 0);
    NoneButton->setEnabled(idle && sel > 0 && count > 0);
    ZapButton->setEnabled(idle && sel > 0 && count > 0);
    // Pack and Index need the driver to be empty or "STANDARD"; Zap works on any driver.
    const bool files = ws_.CurrentDriver.isEmpty() || ws_.CurrentDriver == "STANDARD";
    PackButton->setEnabled(idle && sel > 0 && files);
    IndexButton->setEnabled(idle && sel > 0 && files);
    ExitButton->setEnabled(idle);
}

void TBatchfrm::ZapClick() {
    if (running_) return;
    if (ReadOnly) {
        platform::showMessage(this, "ReadOnly is checked!");
        return;
    }
    if (platform::messageDlg(this, "ZAP  (DELETE)  ALL\nRECORDS FROM SELECTED\nFILES? (no undo)",
                             platform::MsgIcon::Confirmation, platform::Yes | platform::No) != platform::Yes)
        return;
    RunBatch(OpZap);
}

bool TBatchfrm::processTable(int row, Operation op) {
    Label8->clear();
    Gauge1->setValue(0);
    // Names the table before the wait cursor and the work start; processEvents lets the label
    // repaint first.
    Panel5->setText(ListBox1->item(row)->text());
    QApplication::processEvents();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    bool done = false;
    try {
        // A table still open from the previous row is closed before the object is pointed at the
        // next one, which the operation then uses exclusively.
        if (Pktbl->active()) Pktbl->close();
        Pktbl->setTableName(ListBox1->item(row)->text().toStdString());
        Pktbl->setTableType(trv::TableType::Default);
        Pktbl->setIndexName("");
        Pktbl->setExclusive(true);
        switch (op) {
        case OpPack: done = Pktbl->Pack(); break;
        case OpRegen: done = Pktbl->RegenIndexes(); break;
        case OpZap:
            Pktbl->emptyTable();
            done = true;
            break;
        }
    } catch (const std::exception&) {
        done = false;  // the table stays selected; the summary reports it
    }
    // A finished table is deselected and a failed one stays selected, so after the loop the
    // selection is exactly the tables not done.
    ListBox1->item(row)->setSelected(!done);
    QApplication::restoreOverrideCursor();
    QApplication::processEvents();
    return done;
}

void TBatchfrm::RunBatch(Operation op) {
    if (running_) return;  // never a batch inside another
    running_ = true;
    aborted_ = false;
    Label8->show();
    Gauge1->show();
    AbortButton->setEnabled(true);
    UpdateButtons();
    for (int row = 0; row < ListBox1->count(); ++row) {
        // Once aborted, the loop still walks to the end but starts nothing, leaving the remaining
        // tables selected.
        if (!ListBox1->item(row)->isSelected() || aborted_) continue;
        if (onTableStarted) onTableStarted(row);
        processTable(row, op);
    }
    // Fires for failed tables as well as for those skipped after Abort.
    if (!ListBox1->selectedItems().isEmpty())
        platform::messageDlg(this, "Remaining Selected Tables\nwere not actioned", platform::MsgIcon::Warning, platform::Ok);
    if (Pktbl->active()) Pktbl->close();
    AbortButton->setEnabled(false);
    Panel5->clear();
    Label8->hide();
    Gauge1->hide();
    // Cleared last so the UpdateButtons below enables the buttons again for the new selection.
    running_ = false;
    UpdateButtons();
}
