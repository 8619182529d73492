#include "kxdbgrid.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

class KXDBGridDelegate : public QStyledItemDelegate {
public:
    explicit KXDBGridDelegate(TKXDBGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyledItemDelegate::paint(p, option, index);
        grid_->afterCell(*p, option, index);
    }

private:
    TKXDBGrid* grid_;
};

TKXDBGrid::TKXDBGrid(QWidget* parent) : QTableView(parent) {
    setItemDelegate(new KXDBGridDelegate(this));
    fitRowHeight();
}

TKXDBGrid::~TKXDBGrid() = default;

void TKXDBGrid::setCellstyle(Tcellstyle s) {
    if (s == cellstyle_) return;
    cellstyle_ = s;
    // Set per cell while painting: a repaint from here would paint for ever.
    if (!painting_) viewport()->update();
}

void TKXDBGrid::afterCell(QPainter& p, const QStyleOptionViewItem& option, const QModelIndex& index) {
    lastRow_ = index.row();
    lastCol_ = index.column();
    if (OnDrawColumnCell) {
        p.save();
        OnDrawColumnCell(p, option, index);
        p.restore();
    }
    ::drawFrame(p, dbGridFrame(option.rect, cellstyle_), palette());
}

void TKXDBGrid::paintEvent(QPaintEvent* e) {
    painting_ = true;
    QTableView::paintEvent(e);
    painting_ = false;
}

void TKXDBGrid::mousePressEvent(QMouseEvent* e) {
    if (OnMouseDown) OnMouseDown(e);
    QTableView::mousePressEvent(e);
}

void TKXDBGrid::mouseReleaseEvent(QMouseEvent* e) {
    if (OnMouseUp) OnMouseUp(e);
    QTableView::mouseReleaseEvent(e);
}

void TKXDBGrid::changeEvent(QEvent* e) {
    QTableView::changeEvent(e);
    if (e->type() == QEvent::FontChange) fitRowHeight();
}

void TKXDBGrid::fitRowHeight() {
    // Rows follow the font, with the 2-pixel margins the cell text keeps.
    const int h = QFontMetrics(font()).height() + 5;
    verticalHeader()->setMinimumSectionSize(std::min(h, verticalHeader()->minimumSectionSize()));
    verticalHeader()->setDefaultSectionSize(h);
}

QModelIndex TKXDBGrid::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
    if (action == MoveEnd && (modifiers & Qt::ControlModifier) && model()) {
        if (auto* m = dynamic_cast<FetchAllModel*>(model())) m->fetchAll();
        // Without a current cell the view would stop at the first one.
        if (!currentIndex().isValid() && model()->rowCount() > 0 && model()->columnCount() > 0)
            return model()->index(model()->rowCount() - 1, 0);
    }
    return QTableView::moveCursor(action, modifiers);
}
