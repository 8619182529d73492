#pragma once
// Tfldcopy: the values of one field of the current table (the grid's selected
// field) copied into another field of the same table in every record,
// converted by the destination's type; a text into a date is read from fixed
// character positions.
#include <QDialog>

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QWidget;
namespace trv {
class Field;
class Table;
}

class Tfldcopy : public QDialog {
public:
    Tfldcopy(trv::Table& table, QWidget* parent = nullptr);

    // The source field, set before the window is shown.
    trv::Field* SourceField = nullptr;

    QGroupBox* GroupBox1;
    QComboBox* ComboBox2;
    QLabel* Label4;
    QGroupBox *gbdate, *gbyear, *gbcentury;
    QSpinBox *y1, *m1, *d1;
    QRadioButton *year2, *year4, *century1900, *century2000;
    QPushButton *ApplyButton, *CloseButton;
    QWidget *Panel1, *Panel2;  // the button panel and the "Transpose" panel

    int collapsedHeight() const;
    void ApplyClick();

protected:
    void showEvent(QShowEvent* e) override;

private:
    void activate();
    void destinationChosen();
    trv::Table& table_;
    bool running_ = false, aborted_ = false;
};
