#pragma once
// TKXDBGrid: the data grid. A table view that draws a three-state frame
// around each data cell after its default painting and after the owner's
// cell painting handler, which may choose the frame for that cell.
#include <QTableView>
#include <functional>

#include "cellstyle.h"

class QStyleOptionViewItem;

// A model that can load every row at once, so that Ctrl+End reaches the last
// row without fetching chunk after chunk.
class FetchAllModel {
public:
    virtual ~FetchAllModel() = default;
    virtual void fetchAll() = 0;
};

class TKXDBGrid : public QTableView {
public:
    explicit TKXDBGrid(QWidget* parent = nullptr);
    ~TKXDBGrid() override;

    Tcellstyle Cellstyle() const { return cellstyle_; }
    // A change repaints the grid, except from within its own cell painting,
    // where the owner sets the frame of the cell being painted.
    void setCellstyle(Tcellstyle s);

    // Raised before the grid's own mouse handling.
    std::function<void(QMouseEvent*)> OnMouseDown, OnMouseUp;
    // The owner's painting of a data cell, after the default painting.
    std::function<void(QPainter&, const QStyleOptionViewItem&, const QModelIndex&)> OnDrawColumnCell;

    // The last data cell painted.
    int lastPaintedRow() const { return lastRow_; }
    int lastPaintedColumn() const { return lastCol_; }

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void changeEvent(QEvent* e) override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;

private:
    friend class KXDBGridDelegate;
    void afterCell(QPainter& p, const QStyleOptionViewItem& option, const QModelIndex& index);
    void fitRowHeight();

    Tcellstyle cellstyle_ = csNone;
    bool painting_ = false;
    int lastRow_ = -1, lastCol_ = -1;
};
