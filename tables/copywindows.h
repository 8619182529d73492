#pragma once
// The two windows that move records with the engine's batch move:
// TCpyTblFrm copies the current dataset into a new table of a chosen
// database, type and name (or only its structure); Tappendfrm appends a
// chosen table's records to the current table through a field mapping built
// pair by pair. Offending records go to side tables beside the destination.
#include <QDialog>
#include <QStringList>
#include <memory>

#include "dbprog.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class Workspace;
namespace trv {
class BatchMove;
class DataSet;
class Table;
}

class TCpyTblFrm : public QDialog {
public:
    // databases: the names the main window offers; "[Drives]" is added to pick
    // a folder through a file dialog.
    TCpyTblFrm(Workspace& ws, const QStringList& databases, QWidget* parent = nullptr);
    ~TCpyTblFrm() override;

    QComboBox *ComboBox1, *ComboBox2;
    QLineEdit* Edit1;
    QCheckBox *AbortProblem, *AbortKeyViol, *StructureOnly;
    QPushButton *CopyButton, *CloseButton;

    void CopyClick();
    // The records the last copy moved (for the caller's status line).
    int64_t copied() const { return copied_; }

private:
    void databaseChosen();
    Workspace& ws_;
    int lastDatabase_ = -1;
    int64_t copied_ = 0;
};

class Tappendfrm : public QDialog {
public:
    Tappendfrm(Workspace& ws, const QStringList& databases, QWidget* parent = nullptr);
    ~Tappendfrm() override;

    QLineEdit *Edit1, *Edit2;
    QListWidget *lb1, *lb2, *lb3;
    QComboBox *ComboBox1, *ComboBox2;
    QLabel* Panel4;
    QCheckBox *AbortProblem, *AbortKeyViol;
    QPushButton *MapButton, *AppendButton, *CloseButton;
    std::unique_ptr<trv::Table> cpytbl;
    TDBProg32 DBProg321;

    void MapClick();
    void AppendClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fillTables();
    void sourceChosen();
    void fillDestinationFields();
    void updateMap();
    Workspace& ws_;
};
