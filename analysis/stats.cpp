/*
 * Shows one field's statistics in a two-column grid window and lets a shown value be written back
 * as the field's Min or Max setting. showFor brings forward the window that find locates among the
 * top-level widgets, or builds a new one. Fill looks the field up by name through dataSet on every
 * call, runs stats::collect with a PassProgress and writes the texts of stats::figures into the
 * value column. The owner object ties the window's life to the dataset: dataSet turns null once
 * the owner is gone, and busy_ keeps a running pass from being closed or deleted under itself.
 */
#include "stats.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QProgressDialog>
#include <QVBoxLayout>

#include "controls/kxsgrid.h"
#include "engine/dataset.h"
#include "engine/error.h"
#include "platform/dialogs.h"
#include "statslogic.h"
#include "workspace/fieldpresentation.h"
#include "workspace/workspace.h"

namespace {

// Row labels from top to bottom; each entry's index is its grid row, and row 0 is the header.
const char* const kRowLabels[] = {"STAT", "Name", "Label", "DataType", "Records", "Sum",
                                  "Max",  "Min",  "Mean",  "Average",  "Variance"};
// Must equal the number of kRowLabels: the constructor indexes the array up to it and sizes the
// window by it.
constexpr int kRows = 11;
// The row of "Records"; Fill writes the stats::kFigureRows figure texts into rows 4 to 10, the
// last of the kRows rows.
constexpr int kFirstFigureRow = 4;

// The hourglass for the length of a pass, restored on every way out.
struct WaitCursor {
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

// The progress of a pass: nothing for a short one; after a moment a modal
// window with a bar (or a running count when the total is unknown) and
// Abort, which is also what keeps the windows painting while it runs.
class PassProgress {
public:
    // The clock starts at construction, so delayMs counts from the start of the pass, not from the
    // first call.
    PassProgress(QWidget* parent, QObject* owner, int delayMs) : parent_(parent), owner_(owner), delayMs_(delayMs) {
        clock_.start();
    }
    ~PassProgress() { delete dialog_; }

    // Called between blocks or rows; returning false stops the pass. A call less than 50 ms after
    // the last one returns true at once, without touching the dialog or the event loop. A pass
    // that ends before delayMs never shows a window.
    bool operator()(int64_t done, int64_t total) {
        const qint64 now = clock_.elapsed();
        if (now < nextMs_) return true;
        nextMs_ = now + 50;
        if (!dialog_) {
            if (now < delayMs_) return true;
            // With a known total the bar runs from 0 to 1000, so done * 1000 / total is in tenths
            // of a percent: 256 of 1024 records sets 250. A maximum of 0 makes the bar a busy
            // indicator, and the count goes into the label instead.
            dialog_ = new QProgressDialog("Reading records...", "Abort", 0, total > 0 ? 1000 : 0, parent_);
            dialog_->setObjectName("statsProgress");
            dialog_->setWindowTitle("Properties");
            dialog_->setWindowModality(Qt::ApplicationModal);
            dialog_->setMinimumDuration(0);
            // With auto close and reset off, the dialog stays up at full value and wasCanceled
            // keeps its state until the pass ends; the destructor deletes the dialog.
            dialog_->setAutoClose(false);
            dialog_->setAutoReset(false);
            dialog_->show();
        }
        if (total > 0)
            dialog_->setValue(int(done * 1000 / total));
        else
            dialog_->setLabelText("Reading records... " + QString::number(done));
        // Lets Abort, repaints and the owner's destruction through; owner_, a QPointer, turns null
        // if the dataset object was deleted while these events ran.
        QCoreApplication::processEvents();
        // The dataset may have gone while events ran: not one more read then.
        return owner_ && !dialog_->wasCanceled();
    }

private:
    QWidget* parent_;
    QPointer<QObject> owner_;
    int delayMs_;
    QElapsedTimer clock_;
    qint64 nextMs_ = 0;
    QProgressDialog* dialog_ = nullptr;
};

} // namespace

// Matches by owner pointer and by field name in any case; a null owner matches nothing.
Tstats* Tstats::find(QObject* owner, const QString& fieldName) {
    if (!owner) return nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* s = dynamic_cast<Tstats*>(w))
            if (s->owner_ == owner && s->fieldName_.compare(fieldName, Qt::CaseInsensitive) == 0) return s;
    return nullptr;
}

// Both the dataset and its Qt-side object must exist. A window that is already open is only
// brought to the front; fill does not apply to it.
Tstats* Tstats::showFor(Workspace& ws, const QString& fieldName, bool fill) {
    trv::DataSet* ds = ws.CurrentDataSet();
    QObject* owner = ws.currentDataSetObject();
    if (!ds || !owner) return nullptr;
    if (Tstats* open = find(owner, fieldName)) {
        open->show();
        open->raise();
        open->activateWindow();
        return open;
    }
    // The workspace's parent becomes the window's parent; qobject_cast gives null when that parent
    // is not a widget.
    auto* s = new Tstats(ws, *ds, owner, fieldName, qobject_cast<QWidget*>(ws.parent()));
    s->show();
    // Fill runs inside platform::guarded, the same wrapper the popup actions use.
    if (fill) platform::guarded(s, [s] { s->Fill(); });
    return s;
}

Tstats::Tstats(Workspace& ws, trv::DataSet& ds, QObject* owner, const QString& fieldName, QWidget* parent)
    : QWidget(parent, Qt::Window), ws_(ws), ds_(&ds), owner_(owner), fieldName_(fieldName) {
    setObjectName("stats");
    // Closing deletes the window, so a pointer from showFor or find is good only while the window
    // is open.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Properties");
    // The program's font is the one the main window (the parent) carries.
    setFont(parent ? parent->font() : QApplication::font());
    // The window belongs to the data: it goes when the dataset object does.
    // A pass running then stops at its next look at the progress and the
    // window goes once it has unwound.
    if (owner)
        connect(owner, &QObject::destroyed, this, [this] {
            // With no pass on the stack the window can go at once. During a pass, deleting it
            // would pull the object out from under Fill, so it is hidden and deleted from the
            // event loop after Fill has returned.
            if (!busy_) {
                delete this;
                return;
            }
            hide();
            deleteLater();
        });

    sg1 = new TKXSGrid(this);
    sg1->setObjectName("sg1");
    sg1->setColCount(2);
    sg1->setRowCount(kRows);
    sg1->setFixedRows(1);
    sg1->setFixedCols(0);
    QPalette pal = sg1->palette();
    pal.setColor(QPalette::Text, QColor(0, 0, 128));
    sg1->setPalette(pal);
    sg1->setFont(font());
    sg1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    sg1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    const QFontMetrics fm(font());
    // Column widths come from sample texts in the window's font: the widest label, and a value of
    // 13 integer and 4 decimal digits, each with a trailing space.
    sg1->setColumnWidth(0, fm.horizontalAdvance("Data Type "));
    sg1->setColumnWidth(1, fm.horizontalAdvance("0000000000000.0000 "));
    // Rows are the font height plus 4 pixels; the resize at the end uses the same height, so all
    // rows fit without scroll bars.
    sg1->verticalHeader()->setDefaultSectionSize(fm.height() + 4);
    sg1->verticalHeader()->setMinimumSectionSize(1);
    for (int r = 0; r < kRows; ++r) {
        sg1->setCells(0, r, kRowLabels[r]);
        // Only the values can take the selection.
        if (QTableWidgetItem* it = sg1->item(r, 0)) it->setFlags(Qt::ItemIsEnabled);
    }
    sg1->setCells(1, 0, "Value");
    // Cell painting goes to drawCell, with the style state reduced to a selected flag.
    sg1->OnDrawCell = [this](QPainter& p, int col, int row, const QRect& rect, QStyle::State state) {
        drawCell(p, col, row, rect, state & QStyle::State_Selected);
    };

    popup = new QMenu(this);
    popup->setObjectName("popup");
    PasteMax1 = popup->addAction("Paste to Max");
    PasteMin1 = popup->addAction("Paste to Min");
    Refresh1 = popup->addAction("Refresh");
    auto on = [this](QAction* a, void (Tstats::*f)()) {
        connect(a, &QAction::triggered, this, [this, f] { platform::guarded(this, [this, f] { (this->*f)(); }); });
    };
    on(PasteMax1, &Tstats::PasteToMaxClick);
    on(PasteMin1, &Tstats::PasteToMinClick);
    on(Refresh1, &Tstats::RefreshClick);
    sg1->setContextMenuPolicy(Qt::CustomContextMenu);
    // popupOpening runs before the menu shows, so the paste items follow the field's type at that
    // moment.
    connect(sg1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        popupOpening();
        popup->popup(sg1->viewport()->mapToGlobal(at));
    });

    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(sg1);
    const int frame = 2 * sg1->frameWidth();
    // The width is both columns plus the grid's two frame edges; the height is kRows rows of the
    // height set above plus the frame.
    resize(sg1->columnWidth(0) + sg1->columnWidth(1) + frame, kRows * (fm.height() + 4) + frame);
}

Tstats::~Tstats() = default;

// Null once the owner is destroyed, even though ds_ still holds the old address; every read of the
// dataset goes through here.
trv::DataSet* Tstats::dataSet() const { return owner_ ? ds_ : nullptr; }

trv::Field& Tstats::field() const {
    trv::DataSet* ds = dataSet();
    // The field is looked up by name on each call; a missing dataset or field throws NotFound.
    trv::Field* f = ds ? ds->findField(fieldName_.toStdString()) : nullptr;
    if (!f) throw trv::EngineError("Field '" + fieldName_.toStdString() + "' not found", trv::EngineError::NotFound);
    return *f;
}

void Tstats::Fill() {
    // Fill can be reached again while the progress dialog runs events; that inner call returns at
    // once.
    if (busy_) return;
    trv::Field& f = field();
    setWindowTitle("Properties");
    // Name, label and type are written before the pass, so they show even when the pass throws or
    // is aborted.
    sg1->setCells(1, 1, QString::fromStdString(f.name()));
    sg1->setCells(1, 2, QString::fromStdString(f.displayLabel()));
    sg1->setCells(1, 3, FieldTypeName(f));
    const stats::Group g = stats::groupOf(f.dataType());
    stats::Figures fig = stats::notApplicable();
    // A field with no group skips the pass and shows N/A in every figure row.
    if (g != stats::Group::None) {
        busy_ = true;
        // Resets busy_ on every way out of this block, including the rethrow and the return after
        // an abort.
        struct Idle {
            bool& busy;
            ~Idle() { busy = false; }
        } idle{busy_};
        WaitCursor wait;
        PassProgress progress(this, owner_, progressDelayMs);
        stats::Totals t;
        try {
            t = stats::collect(*dataSet(), f, std::ref(progress));
        } catch (const trv::EngineError& e) {
            // An aborted pass returns before the figure rows are written, so they keep their
            // earlier texts; any other engine error goes on to the caller.
            if (e.code() == trv::EngineError::Aborted) return;
            throw;
        }
        fig = stats::figures(g, t, ws_.settingFor(f.tag()).Decimals);
    }
    for (int i = 0; i < stats::kFigureRows; ++i) sg1->setCells(1, kFirstFigureRow + i, fig[size_t(i)]);
}

void Tstats::RefreshClick() {
    Fill();
    // Keeps the current cell in the value column and off the header: no current row (-1) and row 0
    // both become row 1.
    sg1->setCurrentCell(std::max(sg1->currentRow(), 1), 1);
}

void Tstats::popupOpening() {
    // The paste items also stay disabled when the dataset or the field is gone.
    bool statistical = false;
    if (trv::DataSet* ds = dataSet())
        if (trv::Field* f = ds->findField(fieldName_.toStdString()))
            statistical = stats::groupOf(f->dataType()) != stats::Group::None;
    PasteMax1->setEnabled(statistical);
    PasteMin1->setEnabled(statistical);
}

void Tstats::PasteToMaxClick() { paste(true); }
void Tstats::PasteToMinClick() { paste(false); }

void Tstats::paste(bool toMax) {
    trv::Field& f = field();
    const stats::Group g = stats::groupOf(f.dataType());
    const int row = sg1->currentRow();
    // The header row and fields with no group change nothing.
    if (g == stats::Group::None || row < 1) return;
    // The current row's text is read back as the bound; text that does not convert throws from
    // boundFromText before any setting changes.
    const double x = stats::boundFromText(g, sg1->Cells(1, row));
    FieldSetting* s = ws_.settingAt(f.tag());
    // With no setting at the field's tag, nothing changes and nothing is announced.
    if (!s) return;
    (toMax ? s->MaxValue : s->MinValue) = x;
    emit ws_.fieldSettingsChanged();
}

void Tstats::drawCell(QPainter& p, int col, int row, const QRect& rect, bool selected) {
    // Only the value column's rows below the header are painted here; every other cell returns
    // without painting.
    if (col != 1 || row < 1) return;
    const QPalette& pal = sg1->palette();
    p.fillRect(rect, pal.color(selected ? QPalette::Highlight : QPalette::Base));
    p.setPen(selected ? pal.color(QPalette::HighlightedText) : QColor(Qt::black));
    p.setFont(sg1->font());
    p.setClipRect(rect);
    const QString text = sg1->Cells(col, row);
    const int w = p.fontMetrics().horizontalAdvance(text);
    // Right-aligned by hand with a 4-pixel margin: for rect.right() 199 and a text 50 wide, the
    // text starts at x 146 and ends at 195. The clip rect keeps longer text inside the cell.
    p.drawText(QRect(rect.right() + 1 - 4 - w, rect.top() + 2, w, rect.height() - 2), Qt::AlignLeft | Qt::AlignTop,
               text);
}

void Tstats::closeEvent(QCloseEvent* e) {
    // A pass in progress is stopped with its Abort, not by closing under it.
    if (busy_) {
        // The close is ignored, so the window stays until the pass ends.
        e->ignore();
        return;
    }
    QWidget::closeEvent(e);
}
