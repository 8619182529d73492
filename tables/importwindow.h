#pragma once
// Treadfrm: a delimited text file analysed into a proposal of text fields
// (Open), then made into a new dBase or Paradox table of the current alias
// and loaded (Apply). The table's database and name are left in CurrentTable
// for the main window to open.
#include <QDialog>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class TKXSGrid;
class Workspace;

class Treadfrm : public QDialog {
public:
    Treadfrm(Workspace& ws, QWidget* parent = nullptr);

    TKXSGrid* sg1;
    QLineEdit *Edit1, *Edit2, *dlm;
    QRadioButton *rgDBase, *rgParadox;  // the "Type" group rg1
    QLabel* Panel4;
    QPushButton *OpenButton, *ApplyButton, *CloseButton;

    void OpenClick();
    void ApplyClick();
    // The file Open analysed (whole path).
    const QString& fileName() const { return file_; }

private:
    void resetGrid();
    bool progress(const std::string& message);
    Workspace& ws_;
    QString file_;
    bool running_ = false, aborted_ = false;
};
