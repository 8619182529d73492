#pragma once
// TExportfrm: the records of the current dataset written to a delimited text
// file, the fields the grid shows in the grid's order, each wrapped and
// separated, with progress in Panel2 and the main window's progress bar.
#include <QDialog>
#include <vector>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
namespace trv {
class DataSet;
class Field;
}

class TExportfrm : public QDialog {
public:
    // fields: the grid's visible fields in display order; gauge: the main
    // window's progress bar (may be null).
    TExportfrm(trv::DataSet& dataSet, std::vector<const trv::Field*> fields, QProgressBar* gauge,
               QWidget* parent = nullptr);

    QLineEdit *delim, *cwrap;
    QLabel* Panel2;
    QPushButton *ExportButton, *CloseButton;

    void ExportClick();

private:
    trv::DataSet& ds_;
    std::vector<const trv::Field*> fields_;
    QProgressBar* gauge_;
    bool running_ = false, aborted_ = false;
};
