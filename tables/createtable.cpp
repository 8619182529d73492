/*
 * Lets the user describe a new table's fields in an editable grid and creates the table with one
 * SQL statement on the current alias. Row 0 holds the headers and the fixed column holds row
 * numbers. Every later row is one field, whose type is picked from a list widget laid over the
 * type cell; picking a type fills its default size and scale from lists parallel to the type list.
 * The event filter adds rows on Down at the last row and removes them on Up from an empty one. The
 * createtable helpers decide the drawn lines, which cells may be entered, when Create is enabled
 * and the statement text. crtbtnClick runs the statement and records CreatedTable only on success.
 */
#include "createtable.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include "controls/kxsgrid.h"
#include "engine/session.h"
#include "engine/sql/query.h"
#include "platform/dialogs.h"
#include "workspace/workspace.h"

using namespace createtable;

Tcrtbl::Tcrtbl(Workspace& ws, QWidget* parent) : QDialog(parent), ws_(ws) {
    setObjectName("crtbl");
    resize(460, 360);

    // One fixed header row and one fixed number column; the grid starts with a single field row.
    sg1 = new TKXSGrid(this);
    sg1->setObjectName("sg1");
    sg1->setColCount(ColumnCount);
    sg1->setRowCount(2);
    sg1->setFixedRows(1);
    sg1->setFixedCols(1);
    sg1->setEditing(true);
    sg1->setShowGrid(false);
    sg1->setCellstyle(csNone);
    sg1->OnDrawCell = [this](QPainter& p, int col, int row, const QRect& r, QStyle::State) { drawCell(p, col, row, r); };
    sg1->installEventFilter(this);

    // Laid over the grid's Data Type cell while a type is being chosen.
    typecombo = new QListWidget(sg1->viewport());
    // Parented to the grid's viewport so its geometry is in viewport coordinates, matching
    // visualRect in sg1Click.
    typecombo->setObjectName("typecombo");
    typecombo->hide();
    typecombo->installEventFilter(this);

    tblname = new QLineEdit(this);
    tblname->setObjectName("tblname");
    crtbtn = new QPushButton("Create", this);
    crtbtn->setObjectName("crtbtn");
    clrbtn = new QPushButton("Clear", this);
    clrbtn->setObjectName("clrbtn");
    closebtn = new QPushButton("Close", this);
    closebtn->setObjectName("closebtn");
    for (QPushButton* b : {crtbtn, clrbtn, closebtn}) b->setAutoDefault(false);
    Label3 = new QLabel(this);
    Label3->setObjectName("Label3");
    Label3->installEventFilter(this);

    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel("Table Name:", this));
    top->addWidget(tblname, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(Label3, 1);
    for (QPushButton* b : {crtbtn, clrbtn, closebtn}) buttons->addWidget(b);
    auto* lay = new QVBoxLayout(this);
    lay->addLayout(top);
    lay->addWidget(sg1, 1);
    lay->addLayout(buttons);

    connect(sg1, &QTableWidget::cellClicked, this, [this](int row, int col) { sg1Click(col, row); });
    connect(sg1, &QTableWidget::currentCellChanged, this, &Tcrtbl::currentCellChanged);
    connect(sg1, &QTableWidget::itemChanged, this, [this] { updateCreate(); });
    connect(typecombo, &QListWidget::itemDoubleClicked, this, [this] { typecomboTake(); });
    connect(tblname, &QLineEdit::textChanged, this, [this] { updateCreate(); });
    connect(crtbtn, &QPushButton::clicked, this, [this] { platform::guarded(this, [this] { crtbtnClick(); }); });
    connect(clrbtn, &QPushButton::clicked, this, [this] { clrbtnClick(); });
    connect(closebtn, &QPushButton::clicked, this, &QDialog::accept);

    for (int c = 1; c < ColumnCount; ++c) sg1->setCells(c, 0, Headers[c]);
    sg1->setCells(ColNumber, 1, rowNumber(1));
    // Tall enough for five items, each a grid row plus one pixel.
    const int rowHeight = sg1->verticalHeader()->defaultSectionSize();
    typecombo->setFixedHeight(5 * (rowHeight + 1));

    // The type names, default sizes and default scales depend on the current driver and are kept
    // at the same indexes.
    for (const TypeEntry& t : typeList(ws_.CurrentDriver)) {
        typecombo->addItem(t.name);
        defaultSizes_ << t.size;
        defaultScales_ << t.scale;
    }
    Label3->setText(label3Text(ws_.CurrentDriver));
    setWindowTitle(caption(ws_.CurrentAlias, ws_.CurrentDriver));
    CreatedTable.clear();
    fitColumns();
    updateCreate();
}

Tcrtbl::~Tcrtbl() = default;

void Tcrtbl::fitColumns() {
    sg1->setColumnWidth(ColScale, 40);
    sg1->setColumnWidth(ColSize, 40);
    sg1->setColumnWidth(ColType, 150);
    sg1->setColumnWidth(ColNumber, 36);
    const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    // The name column takes the width left over: a 420-pixel viewport with a 16-pixel scroll bar
    // gives 420-40-40-150-36-16-6 = 132, and anything below 60 is raised to 60.
    const int name = sg1->viewport()->width() - 40 - 40 - 150 - sg1->columnWidth(ColNumber) - scrollBar - 6;
    sg1->setColumnWidth(ColName, std::max(60, name));
}

// Refitted on show and on resize because the name column depends on the viewport width, which is
// only settled then.
void Tcrtbl::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    fitColumns();
}

void Tcrtbl::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    fitColumns();
}

std::vector<FieldRow> Tcrtbl::fieldRows() const {
    std::vector<FieldRow> rows;
    for (int r = 1; r < sg1->RowCount(); ++r)
        rows.push_back({sg1->Cells(ColName, r), sg1->Cells(ColType, r), sg1->Cells(ColSize, r), sg1->Cells(ColScale, r)});
    return rows;
}

void Tcrtbl::sg1Click(int col, int row) {
    if (row < 1) return;
    // Clicking a row stamps its number, so rows added with Down get numbered as they are used.
    sg1->setCells(ColNumber, row, rowNumber(row));
    typecombo->hide();
    if (col != ColType) return;
    // The list is placed at the cell's left and made as wide as the cell; listTop chooses its
    // vertical position from the cell's edges, the list height and the viewport height.
    const QRect cell = sg1->visualRect(sg1->model()->index(row, col));
    const int height = typecombo->height();
    typecombo->setGeometry(cell.left() + 2, listTop(cell.top(), cell.bottom(), height, sg1->viewport()->height()),
                           cell.width(), height);
    const QList<QListWidgetItem*> same = typecombo->findItems(sg1->Cells(ColType, row), Qt::MatchExactly);
    // Starts on the row's current type, or on the first type when the cell is empty or holds a
    // name not in the list.
    typecombo->setCurrentRow(same.isEmpty() ? 0 : typecombo->row(same.first()));
    typecombo->show();
    typecombo->raise();
    typecombo->setFocus();
}

void Tcrtbl::typecomboTake() {
    const int i = typecombo->currentRow();
    const int row = sg1->currentRow();
    // Ignored when no list row is current or the grid's current row is the header.
    if (i >= 0 && row >= 1) {
        sg1->setCells(ColType, row, typecombo->item(i)->text());
        // QStringList::value yields an empty string for a missing index, so size and scale are
        // blanked instead of failing.
        sg1->setCells(ColSize, row, defaultSizes_.value(i));
        sg1->setCells(ColScale, row, defaultScales_.value(i));
    }
    typecombo->hide();
    sg1->setFocus();
    sg1->viewport()->update();
}

void Tcrtbl::currentCellChanged(int row, int col, int, int) {
    // Only a type with a default size or scale lets the user change it.
    if (row >= 1 && !cellSelectable(col, sg1->Cells(col, row))) sg1->setCurrentCell(row, ColName);
}

void Tcrtbl::clrbtnClick() {
    typecombo->hide();
    // Empties every field cell, then drops back to one field row.
    for (int r = 1; r < sg1->RowCount(); ++r)
        for (int c = ColName; c < ColumnCount; ++c) sg1->setCells(c, r, {});
    sg1->setRowCount(2);
    updateCreate();
}

// Create depends on the table name and the first row's field name.
void Tcrtbl::updateCreate() {
    crtbtn->setEnabled(createEnabled(tblname->text(), sg1->Cells(ColName, 1)));
}

void Tcrtbl::crtbtnClick() {
    trv::Query q(ws_.session());
    q.setDatabaseName(ws_.CurrentAlias.toStdString());
    for (const QString& line : buildStatement(tblname->text(), fieldRows())) q.sql().push_back(line.toStdString());
    // Cleared before execution so a create that throws leaves CreatedTable empty; the guard
    // restores the busy cursor either way.
    CreatedTable.clear();
    QApplication::setOverrideCursor(Qt::BusyCursor);
    struct Restore {
        ~Restore() { QApplication::restoreOverrideCursor(); }
    } restore;
    q.execSQL();
    CreatedTable = tblname->text();
}

bool Tcrtbl::eventFilter(QObject* o, QEvent* e) {
    if (o == Label3 && e->type() == QEvent::MouseButtonRelease) {
        clrbtnClick();
        return true;
    }
    // Entering the grid rechecks whether Create may be enabled.
    if (o == sg1 && e->type() == QEvent::FocusIn) updateCreate();
    if (o == typecombo && e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(e)->key();
        // Enter takes the highlighted type; Escape closes the list and leaves the cell unchanged.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            typecomboTake();
            return true;
        }
        if (key == Qt::Key_Escape) {
            typecombo->hide();
            sg1->setFocus();
            return true;
        }
    }
    if (o == sg1 && e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(e)->key();
        const int row = sg1->currentRow();
        // Down on the last row appends a row and moves to it, in the same column but never before
        // the name column.
        if (key == Qt::Key_Down && row == sg1->RowCount() - 1) {
            sg1->setRowCount(sg1->RowCount() + 1);
            sg1->setCurrentCell(row + 1, std::max(int(ColName), sg1->currentColumn()));
            return true;
        }
        // Up from an empty name at row 2 or below drops the grid's last row; at row 1 the key
        // passes on, so one field row always remains.
        if (key == Qt::Key_Up && row >= 2 && sg1->Cells(ColName, row).isEmpty()) {
            sg1->setRowCount(sg1->RowCount() - 1);
            return true;
        }
    }
    return QDialog::eventFilter(o, e);
}

void Tcrtbl::drawCell(QPainter& p, int col, int row, const QRect& rect) {
    if (sg1->isFixed(col, row)) return;
    // Fixed cells get no lines here; cellLines compares each other cell with the one above it to
    // choose its bottom, right and top lines.
    const CellLines l = cellLines(col, sg1->Cells(col, row), sg1->Cells(col, row - 1));
    p.setPen(palette().color(QPalette::Dark));
    if (l.bottom) p.drawLine(rect.bottomLeft(), rect.bottomRight());
    if (l.right) p.drawLine(rect.topRight(), rect.bottomRight());
    if (l.top) p.drawLine(rect.topLeft(), rect.topRight());
}
