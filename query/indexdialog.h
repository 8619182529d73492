#pragma once
// Texpress: asks for the name and, for an expression index, the key
// expression of a new index on the main table. The caller creates the index
// from what it reads after an Apply; the dialog never touches the table.
#include <QDialog>

class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
namespace trv {
class DataSet;
}

class Texpress : public QDialog {
    Q_OBJECT
public:
    // table: the main table, whose fields an expression is built from.
    explicit Texpress(const trv::DataSet* table, QWidget* parent = nullptr);

    // Set before showing.
    int kind = 0;
    QString defaultName;

    QString indexName() const;
    QString indexExpression() const;

    void FormActivate();  // runs when the dialog is first shown
    void ListBox1DblClick(QListWidgetItem* item);
    void clearbtnClick();
    void helpbtnClick();

    QGroupBox* GroupBox1 = nullptr;  // "Index Description"
    QGroupBox* GroupBox2 = nullptr;  // "Index Fields [DataType]"
    QLineEdit* xname = nullptr;
    QLineEdit* xexpression = nullptr;
    QLabel* Label2 = nullptr;
    QListWidget* ListBox1 = nullptr;
    QPushButton *okbtn = nullptr, *abortbtn = nullptr, *clearbtn = nullptr, *helpbtn = nullptr;

protected:
    void showEvent(QShowEvent* e) override;

private:
    const trv::DataSet* table_;
    bool activated_ = false;
};
