#pragma once
// TBatchfrm: pack, regenerate the indexes of, or empty any selection of the
// tables of one database, one after the other, with the engine's progress on a
// gauge and an Abort that lets the running table finish and starts no other.
// Tables that were not done stay selected.
#include <QDialog>
#include <functional>
#include <memory>

#include "dbprog.h"

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class Tpacktbl;
class Workspace;

class TBatchfrm : public QDialog {
public:
    enum Operation { OpPack, OpRegen, OpZap };

    TBatchfrm(Workspace& ws, QWidget* parent = nullptr);
    ~TBatchfrm() override;

    QString DatabaseName;
    bool ReadOnly = false;

    QListWidget* ListBox1;
    QPushButton *AllButton, *NoneButton, *InvertButton, *PackButton, *IndexButton, *ZapButton, *ExitButton, *AbortButton;
    QLabel *Label2, *Panel5, *Label8;
    QProgressBar* Gauge1;
    std::unique_ptr<Tpacktbl> Pktbl;
    TDBProg32 DBProg321;

    void UpdateButtons();
    void RunBatch(Operation op);
    void ZapClick();
    bool running() const { return running_; }
    // Called as each table starts (its list row); lets a test act mid-batch.
    std::function<void(int row)> onTableStarted;

protected:
    void showEvent(QShowEvent* e) override;

private:
    void fillList();
    bool processTable(int row, Operation op);
    Workspace& ws_;
    bool running_ = false, aborted_ = false;
};
