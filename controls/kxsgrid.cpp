#include "kxsgrid.h"

#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>

class KXSGridDelegate : public QStyledItemDelegate {
public:
    explicit KXSGridDelegate(TKXSGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const int col = index.column(), row = index.row();
        if (grid_->isFixed(col, row)) {
            // Title cells: button face, plain text, never shown as selected.
            p->fillRect(option.rect, option.palette.color(QPalette::Button));
            p->setPen(option.palette.color(QPalette::ButtonText));
            p->drawText(option.rect.adjusted(2, 0, -2, 0), Qt::AlignLeft | Qt::AlignVCenter,
                        index.data(Qt::DisplayRole).toString());
        } else {
            QStyledItemDelegate::paint(p, option, index);
        }
        if (grid_->OnDrawCell) {
            p->save();
            grid_->OnDrawCell(*p, col, row, option.rect, option.state);
            p->restore();
        }
        ::drawFrame(*p, sGridFrame(option.rect, grid_->cellstyle_), option.palette);
    }

private:
    TKXSGrid* grid_;
};

TKXSGrid::TKXSGrid(QWidget* parent) : QTableWidget(parent) {
    setItemDelegate(new KXSGridDelegate(this));
    horizontalHeader()->hide();
    verticalHeader()->hide();
    horizontalHeader()->setDefaultSectionSize(64);
    verticalHeader()->setDefaultSectionSize(24);
    setEditTriggers(NoEditTriggers);
    setSelectionMode(SingleSelection);
    QTableWidget::setRowCount(5);
    QTableWidget::setColumnCount(5);
}

TKXSGrid::~TKXSGrid() = default;

void TKXSGrid::setRowCount(int n) {
    QTableWidget::setRowCount(std::max(0, n));
    refreshFixed();
}

void TKXSGrid::setColCount(int n) {
    QTableWidget::setColumnCount(std::max(0, n));
    refreshFixed();
}

void TKXSGrid::setFixedRows(int n) {
    fixedRows_ = std::max(0, n);
    refreshFixed();
}

void TKXSGrid::setFixedCols(int n) {
    fixedCols_ = std::max(0, n);
    refreshFixed();
}

void TKXSGrid::setEditing(bool on) {
    setEditTriggers(on ? QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                             QAbstractItemView::AnyKeyPressed
                       : NoEditTriggers);
}

void TKXSGrid::refreshFixed() {
    // Fixed cells can take neither the selection nor the keyboard focus.
    for (int r = 0; r < rowCount(); ++r)
        for (int c = 0; c < columnCount(); ++c)
            if (QTableWidgetItem* it = item(r, c)) {
                const Qt::ItemFlags normal = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable;
                it->setFlags(isFixed(c, r) ? Qt::ItemIsEnabled : normal);
            }
    viewport()->update();
}

QString TKXSGrid::Cells(int col, int row) const {
    const QTableWidgetItem* it = item(row, col);
    return it ? it->text() : QString();
}

void TKXSGrid::setCells(int col, int row, const QString& text) {
    if (row < 0 || col < 0 || row >= rowCount() || col >= columnCount()) return;
    QTableWidgetItem* it = item(row, col);
    if (!it) {
        it = new QTableWidgetItem;
        if (isFixed(col, row)) it->setFlags(Qt::ItemIsEnabled);
        setItem(row, col, it);
    }
    it->setText(text);
}

bool TKXSGrid::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
    if (index.isValid() && isFixed(index.column(), index.row())) return false;
    return QTableWidget::edit(index, trigger, event);
}
