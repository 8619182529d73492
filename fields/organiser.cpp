#include "organiser.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWindow>

#include "controls/kxsgrid.h"
#include "engine/dataset.h"
#include "platform/dialogs.h"
#include "platform/help.h"
#include "workspace/workspace.h"

using namespace organiser;

Torgfrm::Torgfrm(Workspace& ws, QWidget* parent)
    : QDialog(parent), ws_(ws), ds_(ws.CurrentDataSet()), dsObject_(ws.currentDataSetObject()) {
    setObjectName("orgfrm");
    setWindowTitle("Fields Organiser");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

    SG1 = new TKXSGrid(this);
    SG1->setObjectName("SG1");
    SG1->setColCount(ColumnCount);
    SG1->setFixedRows(1);
    SG1->setFixedCols(1);
    SG1->setRowCount(1);
    // A double-click has its own meaning per column (SG1DblClick); typing or F2 edits.
    SG1->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed);
    SG1->OnDrawCell = [this](QPainter& p, int col, int row, const QRect& rect, QStyle::State) {
        drawCell(p, col, row, rect);
    };
    connect(SG1, &QTableWidget::cellDoubleClicked, this, [this](int row, int col) { SG1DblClick(col, row); });
    SG1->viewport()->installEventFilter(this);
    SG1->installEventFilter(this);

    orgbtn = new QPushButton("Apply", this);
    orgbtn->setObjectName("orgbtn");
    orgbtn->setDefault(true);
    BitBtn1 = new QPushButton("Abort", this);
    BitBtn1->setObjectName("BitBtn1");
    connect(orgbtn, &QPushButton::clicked, this, &Torgfrm::orgbtnClick);
    connect(BitBtn1, &QPushButton::clicked, this, &QDialog::reject);
    auto* help = new QShortcut(QKeySequence::HelpContents, this);
    connect(help, &QShortcut::activated, this, [] { platform::help().showTopic("organise"); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(orgbtn);
    buttons->addWidget(BitBtn1);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(4, 4, 4, 4);
    lay->addWidget(SG1, 1);
    lay->addLayout(buttons);
    resize(560, 330);

    for (int c = 0; c < ColumnCount; ++c) SG1->setCells(c, 0, Titles[size_t(c)]);
    if (trv::DataSet* ds = dataSet(); ds && ds->active()) setRows(fillRows(*ds, ws_.FieldSettings));
    shown_ = ws_.FieldSettings;
    connect(&ws_, &Workspace::fieldSettingsChanged, this, &Torgfrm::settingsChanged);
    fitColumns();
}

Torgfrm::~Torgfrm() { giveBackWindows(); }

void Torgfrm::settingsChanged() {
    // A bound pasted from a statistics window shows in its cell; what the
    // user typed elsewhere stays.
    trv::DataSet* ds = dataSet();
    if (!ds) return;
    for (int r = 1; r < SG1->RowCount(); ++r) {
        const trv::Field* f = ds->findField(SG1->Cells(ColName, r).toStdString());
        if (!f || !hasNumberSettings(f->dataType()) || f->tag() < 0 || size_t(f->tag()) >= shown_.size()) continue;
        const FieldSetting& now = ws_.FieldSettings[size_t(f->tag())];
        FieldSetting& was = shown_[size_t(f->tag())];
        if (now.MinValue != was.MinValue) SG1->setCells(ColMin, r, floatText(now.MinValue));
        if (now.MaxValue != was.MaxValue) SG1->setCells(ColMax, r, floatText(now.MaxValue));
        was = now;
    }
}

void Torgfrm::keepUsable(QWidget* w) {
    // A modal organiser blocks every window that does not stand above it.
    if (!w || !w->isWindow() || !windowHandle()) return;
    w->winId();
    QWindow* h = w->windowHandle();
    if (!h || h->transientParent() == windowHandle()) return;
    lent_.emplace_back(w, h->transientParent());
    h->setTransientParent(windowHandle());
}

void Torgfrm::giveBackWindows() {
    for (auto& [w, before] : lent_)
        if (w && w->windowHandle() && w->windowHandle()->transientParent() == windowHandle())
            w->windowHandle()->setTransientParent(before);
    lent_.clear();
}

trv::DataSet* Torgfrm::dataSet() const { return dsObject_ ? ds_ : nullptr; }

Rows Torgfrm::rows() const {
    Rows rows;
    for (int r = 1; r < SG1->RowCount(); ++r) {
        Row row;
        for (int c = 0; c < ColumnCount; ++c) row[size_t(c)] = SG1->Cells(c, r);
        rows.push_back(row);
    }
    return rows;
}

void Torgfrm::setRows(const Rows& rows) {
    SG1->setRowCount(int(rows.size()) + 1);
    for (size_t i = 0; i < rows.size(); ++i) {
        const int r = int(i) + 1;
        for (int c = 0; c < ColumnCount; ++c) {
            SG1->setCells(c, r, rows[i][size_t(c)]);
            // "N/A" can be neither selected nor edited; the hidden mark only toggles.
            Qt::ItemFlags flags = Qt::ItemIsEnabled;
            if (!SG1->isFixed(c, r) && rows[i][size_t(c)] != NotApplicable) {
                flags |= Qt::ItemIsSelectable;
                if (c != ColHidden) flags |= Qt::ItemIsEditable;
            }
            SG1->item(r, c)->setFlags(flags);
        }
    }
}

bool Torgfrm::canClose() const { return organiser::canClose(rows()); }

void Torgfrm::ApplyOrganiser() {
    trv::DataSet* ds = dataSet();
    if (!ds || !ds->active()) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    struct Restore {
        ~Restore() { QApplication::restoreOverrideCursor(); }
    } restore;
    try {
        applyRows(rows(), *ds, ws_.FieldSettings);
    } catch (const BadCell& bad) {
        SG1->setCurrentCell(bad.row + 1, bad.column);
        throw;
    }
}

void Torgfrm::BuildFilter() {
    trv::DataSet* ds = dataSet();
    if (ds && ds->active()) applyFilter(rows(), *ds);
}

void Torgfrm::orgbtnClick() {
    // A cell being typed into is taken as it stands.
    orgbtn->setFocus();
    if (!canClose()) {
        QApplication::beep();
        return;
    }
    bool applied = false;
    platform::guarded(this, [&] {
        ApplyOrganiser();
        BuildFilter();
        applied = true;
    });
    if (applied) accept();
}

void Torgfrm::SG1DblClick(int col, int row) {
    if (row < 1 || row >= SG1->RowCount()) return;
    QTableWidgetItem* it = SG1->item(row, col);
    if (col == ColHidden) {
        SG1->setCells(col, row, toggledHidden(SG1->Cells(col, row)));
        return;
    }
    if (col == ColMin || col == ColMax || col == ColFilter) {
        trv::DataSet* ds = dataSet();
        trv::Field* f = ds ? ds->findField(SG1->Cells(ColName, row).toStdString()) : nullptr;
        if (f && OnShowStatistics) {
            keepUsable(OnShowStatistics(*f));
            return;
        }
    }
    if (it && (it->flags() & Qt::ItemIsEditable)) SG1->editItem(it);
}

void Torgfrm::moveGridRow(int from, int to) {
    Rows r = rows();
    moveRow(r, from - 1, to - 1);
    setRows(r);
    SG1->setCurrentCell(to, ColLabel);
}

bool Torgfrm::eventFilter(QObject* o, QEvent* e) {
    if (o == SG1 && e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Space &&
        SG1->currentColumn() == ColHidden && SG1->currentRow() > 0) {
        // The keyboard's double-click on the hidden mark.
        SG1DblClick(ColHidden, SG1->currentRow());
        return true;
    }
    if (o != SG1->viewport()) return QDialog::eventFilter(o, e);
    switch (e->type()) {
    case QEvent::MouseButtonPress: {
        auto* m = static_cast<QMouseEvent*>(e);
        if (m->button() != Qt::LeftButton) break;
        const int row = SG1->rowAt(m->position().toPoint().y()), col = SG1->columnAt(m->position().toPoint().x());
        dragFrom_ = -1;
        if (row == 0) {
            SG1->viewport()->setCursor(Qt::ForbiddenCursor);
        } else if (row > 0 && col == ColName) {
            SG1->viewport()->setCursor(Qt::DragMoveCursor);
            dragFrom_ = row;
        }
        break;
    }
    case QEvent::MouseMove:
        // While a row is dragged the cells under the pointer are not selected.
        if (dragFrom_ > 0) return true;
        break;
    case QEvent::MouseButtonRelease: {
        auto* m = static_cast<QMouseEvent*>(e);
        SG1->viewport()->unsetCursor();
        if (dragFrom_ > 0) {
            const int y = m->position().toPoint().y();
            int to = SG1->rowAt(y);
            if (to < 0 && y > 0) to = SG1->RowCount() - 1;  // below the last row
            const int from = dragFrom_;
            dragFrom_ = -1;
            if (to > 0 && to != from) {
                moveGridRow(from, to);
                return true;
            }
        }
        break;
    }
    default:
        break;
    }
    return QDialog::eventFilter(o, e);
}

void Torgfrm::drawCell(QPainter& p, int col, int row, const QRect& rect) {
    const QString text = SG1->Cells(col, row);
    SG1->setCellstyle(col == ColName || text == NotApplicable ? csRaised : csNone);
    if (!SG1->isFixed(col, row)) return;
    p.fillRect(rect, SG1->palette().color(QPalette::Button));
    p.setPen(Qt::blue);
    p.setFont(SG1->font());
    p.setClipRect(rect);
    p.drawText(rect.adjusted(2, 2, -1, 0), Qt::AlignLeft | Qt::AlignTop, text);
}

void Torgfrm::FormActivate() {
    if (parentWidget()) setFont(parentWidget()->font());
    for (int c = 0; c < ColumnCount; ++c) SG1->setCells(c, 0, Titles[size_t(c)]);
    fitColumns();
}

void Torgfrm::fitColumns() {
    // Rows just high enough for the text, so that the titles written at the
    // top and the cells' centred text line up; the narrow columns widen as
    // far as the font needs to show "N/A" and their titles whole.
    const QFontMetrics fm(SG1->font());
    SG1->verticalHeader()->setDefaultSectionSize(fm.height() + 5);
    for (int c = 0; c < ColumnCount - 1; ++c) {
        int w = Widths[size_t(c)];
        if (c >= ColHidden)
            for (int r = 0; r < SG1->RowCount(); ++r) w = std::max(w, fm.horizontalAdvance(SG1->Cells(c, r)) + 8);
        SG1->setColumnWidth(c, w);
    }
    fitLastColumn();
}

void Torgfrm::fitLastColumn() {
    int used = 0;
    for (int c = 0; c < ColumnCount - 1; ++c) used += SG1->columnWidth(c);
    SG1->setColumnWidth(ColFilter, std::max(60, SG1->viewport()->width() - used));
}

void Torgfrm::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    FormActivate();
}

void Torgfrm::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    fitLastColumn();
}

void Torgfrm::done(int r) {
    // Every field hidden would leave the grid without a column.
    if (!canClose()) {
        QApplication::beep();
        return;
    }
    giveBackWindows();
    QDialog::done(r);
}

void Torgfrm::closeEvent(QCloseEvent* e) {
    if (!canClose()) {
        QApplication::beep();
        e->ignore();
        return;
    }
    QDialog::closeEvent(e);
}
