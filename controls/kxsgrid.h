#pragma once
// TKXSGrid: the string grid of the tool windows. Cells of text addressed as
// (column, row), fixed title rows and columns that are part of the grid, and
// a frame drawn around every cell, fixed or not, after its content and after
// the owner's cell drawing handler (which may change Cellstyle for the cell
// it draws).
#include <QStyle>
#include <QTableWidget>
#include <functional>

#include "cellstyle.h"

class TKXSGrid : public QTableWidget {
public:
    explicit TKXSGrid(QWidget* parent = nullptr);
    ~TKXSGrid() override;

    Tcellstyle Cellstyle() const { return cellstyle_; }
    // Takes effect at the next repaint.
    void setCellstyle(Tcellstyle s) { cellstyle_ = s; }

    int RowCount() const { return rowCount(); }
    void setRowCount(int n);
    int ColCount() const { return columnCount(); }
    void setColCount(int n);
    int FixedRows() const { return fixedRows_; }
    void setFixedRows(int n);
    int FixedCols() const { return fixedCols_; }
    void setFixedCols(int n);
    bool isFixed(int col, int row) const { return row < fixedRows_ || col < fixedCols_; }
    // Editing of the non-fixed cells (off by default).
    void setEditing(bool on);

    QString Cells(int col, int row) const;
    void setCells(int col, int row, const QString& text);

    using QTableWidget::edit;

    // The owner's drawing of a cell, after its default drawing.
    std::function<void(QPainter&, int col, int row, const QRect& rect, QStyle::State state)> OnDrawCell;

protected:
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;

private:
    friend class KXSGridDelegate;
    void refreshFixed();

    Tcellstyle cellstyle_ = csRaised;
    int fixedRows_ = 1, fixedCols_ = 1;
};
