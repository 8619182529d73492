#pragma once
// Tcrtbl: the create-table window. The user lays out the fields in a small
// grid (name, type from a list laid over the cell, size, scale) and "Create"
// runs one CREATE TABLE on the current database; the window stays open for
// more. The main window reads CreatedTable afterwards.
#include <QDialog>
#include <vector>

#include "createtablelogic.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class TKXSGrid;
class Workspace;

class Tcrtbl : public QDialog {
public:
    explicit Tcrtbl(Workspace& ws, QWidget* parent = nullptr);
    ~Tcrtbl() override;

    // The last table created here, as typed; empty until one was and after a
    // create that failed.
    QString CreatedTable;

    TKXSGrid* sg1 = nullptr;
    QListWidget* typecombo = nullptr;
    QLineEdit* tblname = nullptr;
    QPushButton *crtbtn = nullptr, *clrbtn = nullptr, *closebtn = nullptr;
    QLabel* Label3 = nullptr;

    // The grid's field rows (from row 1) as they stand.
    std::vector<createtable::FieldRow> fieldRows() const;

    void sg1Click(int col, int row);
    void typecomboTake();  // Enter or a double click in the list
    void clrbtnClick();
    void crtbtnClick();
    void updateCreate();

protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    void fitColumns();
    void drawCell(QPainter& p, int col, int row, const QRect& rect);
    void currentCellChanged(int row, int col, int prevRow, int prevCol);

    Workspace& ws_;
    // Parallel to typecombo's items.
    QStringList defaultSizes_, defaultScales_;
};
