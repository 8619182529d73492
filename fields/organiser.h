#pragma once
// Torgfrm: the fields organiser. One row per field of the current dataset,
// edited in place: label, hidden mark, decimals, bounds and a filter
// condition; rows are dragged by their name to reorder the fields. "Apply"
// writes the rows back and builds the dataset's filter from the conditions.
#include <QDialog>
#include <QPointer>
#include <functional>

#include "organiserlogic.h"

class QPushButton;
class QWindow;
class TKXSGrid;
class Workspace;
namespace trv {
class DataSet;
class Field;
}

class Torgfrm : public QDialog {
public:
    // Filled from the workspace's current dataset and its field settings;
    // shown modally by the main window, or kept hidden as a snapshot.
    Torgfrm(Workspace& ws, QWidget* parent = nullptr);
    ~Torgfrm() override;

    // The grid's rows (without the title row) and back.
    organiser::Rows rows() const;
    void setRows(const organiser::Rows& rows);

    // Writes the rows to the fields and FieldSettings. A bound that is no
    // number throws before anything changes, and its cell is made current.
    void ApplyOrganiser();
    // Builds and sets the dataset's filter from the filter column.
    void BuildFilter();
    bool canClose() const;

    void orgbtnClick();  // Apply
    void SG1DblClick(int col, int row);
    void moveGridRow(int from, int to);  // grid rows, 1-based like the grid's

    // Shows the statistics window of a field and returns it; set by the main
    // window. While the organiser is open that window stays usable above it.
    // Without it a double-click in the bounds or the filter edits the cell.
    std::function<QWidget*(trv::Field&)> OnShowStatistics;

    TKXSGrid* SG1 = nullptr;
    QPushButton* orgbtn = nullptr;   // "Apply"
    QPushButton* BitBtn1 = nullptr;  // "Abort"

    void done(int r) override;

protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    void FormActivate();
    void settingsChanged();
    void keepUsable(QWidget* w);
    void giveBackWindows();
    void fitColumns();
    void fitLastColumn();
    void drawCell(QPainter& p, int col, int row, const QRect& rect);
    trv::DataSet* dataSet() const;

    Workspace& ws_;
    trv::DataSet* ds_;
    QPointer<QObject> dsObject_;  // gone when the datasets are reset
    int dragFrom_ = -1;
    // The settings as the grid last showed them, to see which bound another
    // window changed.
    organiser::FieldSettingsTable shown_;
    // Windows made to stay usable above the organiser, with whom they stood above before.
    std::vector<std::pair<QPointer<QWidget>, QPointer<QWindow>>> lent_;
};
