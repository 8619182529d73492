#pragma once
// Taddfrm: the add-field window. One field at a time is added to the main
// window's table by ALTER TABLE ... ADD on the table's database; the table is
// closed for it and opened again, and its presentation (order, labels,
// hidden fields, decimals, bounds) is carried across by field name.
#include <QDialog>

#include "addfieldlogic.h"

class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class Workspace;

class Taddfrm : public QDialog {
public:
    explicit Taddfrm(Workspace& ws, QWidget* parent = nullptr);
    ~Taddfrm() override;

    // Whether the table last seen here is a dBase file; kept between
    // openings, and left as it was for an Access database.
    static bool IsDbfTable;

    QGroupBox* typegrp = nullptr;
    QComboBox* typecombo = nullptr;
    QGroupBox *gbxy = nullptr, *gbn = nullptr;
    QLineEdit *parx = nullptr, *pary = nullptr, *parn = nullptr;
    QLineEdit* Edit1 = nullptr;  // the field name
    QPushButton *addbtn = nullptr, *closebtn = nullptr;

    void typecomboChange();
    void updateParams();
    void addbtnClick();

protected:
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    Workspace& ws_;
};
