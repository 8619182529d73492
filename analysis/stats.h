#pragma once
// Tstats: the statistics of one field of the current dataset (caption
// "Properties"): its name, label and type and, for numbers, dates and times,
// the record count, sum, maximum, minimum, midrange, average and range. A
// value can be pasted into the field's Min or Max bound. One window per
// field; the window belongs to the dataset and goes with it.
#include <QPointer>
#include <QString>
#include <QWidget>

class QAction;
class QMenu;
class TKXSGrid;
class Workspace;
namespace trv {
class DataSet;
class Field;
}

class Tstats : public QWidget {
public:
    // The window for `fieldName` of the workspace's current dataset: the one
    // already open is brought to the front, else a new one is shown, and
    // filled at once when `fill` (else it shows its labels until Refresh).
    // It stays above the workspace's window (the main window). Null when
    // there is no current dataset. A pasted bound is announced by the
    // workspace's fieldSettingsChanged.
    static Tstats* showFor(Workspace& ws, const QString& fieldName, bool fill);
    // The open window of a dataset's field (by name, any case), or null.
    static Tstats* find(QObject* owner, const QString& fieldName);

    // owner: the Qt-side object of ds; the window is deleted with it.
    Tstats(Workspace& ws, trv::DataSet& ds, QObject* owner, const QString& fieldName, QWidget* parent = nullptr);
    ~Tstats() override;

    const QString& fieldName() const { return fieldName_; }
    trv::DataSet* dataSet() const;  // null once the dataset is gone

    // Fills the grid from a pass over the dataset. Engine errors escape (the
    // figures already shown stay); an aborted pass leaves them as they were.
    void Fill();
    void PasteToMaxClick();
    void PasteToMinClick();
    void RefreshClick();
    void popupOpening();  // enables the paste items by the field's type

    // How long a pass runs before its progress window appears.
    int progressDelayMs = 400;

    TKXSGrid* sg1 = nullptr;
    QMenu* popup = nullptr;
    QAction *PasteMax1 = nullptr, *PasteMin1 = nullptr, *Refresh1 = nullptr;

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    trv::Field& field() const;
    void paste(bool toMax);
    void drawCell(QPainter& p, int col, int row, const QRect& rect, bool selected);

    Workspace& ws_;
    trv::DataSet* ds_;
    QPointer<QObject> owner_;
    QString fieldName_;
    bool busy_ = false;
};
