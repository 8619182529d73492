#include "indexdialog.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "engine/dataset.h"
#include "indexdialoglogic.h"
#include "platform/help.h"
#include "workspace/fieldpresentation.h"

Texpress::Texpress(const trv::DataSet* table, QWidget* parent) : QDialog(parent), table_(table) {
    setObjectName("express");
    setWindowTitle(indexdialog::DefaultCaption);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(4, 4, 4, 4);

    GroupBox1 = new QGroupBox("Index Description", this);
    GroupBox1->setObjectName("GroupBox1");
    auto* g = new QGridLayout(GroupBox1);
    g->addWidget(new QLabel("Index Name", GroupBox1), 0, 0);
    xname = new QLineEdit(GroupBox1);
    xname->setObjectName("xname");
    xname->setToolTip("Unique Name");
    g->addWidget(xname, 0, 1, 1, 3);
    Label2 = new QLabel("Index Expression", GroupBox1);
    g->addWidget(Label2, 1, 0);
    xexpression = new QLineEdit(GroupBox1);
    xexpression->setObjectName("xexpression");
    g->addWidget(xexpression, 1, 1, 1, 3);
    okbtn = new QPushButton("Apply", GroupBox1);
    okbtn->setObjectName("okbtn");
    okbtn->setDefault(true);
    abortbtn = new QPushButton("Abort", GroupBox1);
    abortbtn->setObjectName("abortbtn");
    clearbtn = new QPushButton("Clear", GroupBox1);
    clearbtn->setObjectName("clearbtn");
    helpbtn = new QPushButton("Help", GroupBox1);
    helpbtn->setObjectName("helpbtn");
    g->addWidget(okbtn, 2, 0);
    g->addWidget(abortbtn, 2, 1);
    g->addWidget(clearbtn, 2, 2);
    g->addWidget(helpbtn, 2, 3);
    lay->addWidget(GroupBox1);

    GroupBox2 = new QGroupBox("Index Fields [DataType]", this);
    GroupBox2->setObjectName("GroupBox2");
    auto* gl = new QVBoxLayout(GroupBox2);
    ListBox1 = new QListWidget(GroupBox2);
    ListBox1->setObjectName("ListBox1");
    ListBox1->setSortingEnabled(true);
    gl->addWidget(ListBox1);
    lay->addWidget(GroupBox2);
    GroupBox2->hide();

    connect(okbtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(abortbtn, &QPushButton::clicked, this, &QDialog::reject);
    connect(clearbtn, &QPushButton::clicked, this, &Texpress::clearbtnClick);
    connect(helpbtn, &QPushButton::clicked, this, &Texpress::helpbtnClick);
    connect(ListBox1, &QListWidget::itemDoubleClicked, this, &Texpress::ListBox1DblClick);
}

QString Texpress::indexName() const { return xname->text(); }
QString Texpress::indexExpression() const { return xexpression->text(); }

void Texpress::showEvent(QShowEvent* e) {
    if (!activated_) FormActivate();
    QDialog::showEvent(e);
}

void Texpress::FormActivate() {
    activated_ = true;
    xname->setText(defaultName);
    xexpression->setText(defaultName);
    const bool expression = indexdialog::isExpressionKind(kind);
    if (kind != 0) setWindowTitle(indexdialog::caption(kind));
    if (expression) {
        ListBox1->clear();
        if (table_)
            for (const trv::Field* f : table_->fields())
                ListBox1->addItem(indexdialog::fieldEntry(QString::fromStdString(f->name()), FieldTypeName(*f)));
        GroupBox2->show();
        xname->setText(indexdialog::ExpressionName);
        xexpression->clear();
    }
    xexpression->setEnabled(expression);
    clearbtn->setEnabled(expression);
    const int height = GroupBox1->sizeHint().height() + layout()->contentsMargins().top() +
                       layout()->contentsMargins().bottom() + (expression ? indexdialog::ExpressionExtraHeight : 0);
    resize(std::max(width(), 360), height);
}

void Texpress::ListBox1DblClick(QListWidgetItem* item) {
    if (item) xexpression->setText(indexdialog::appendField(xexpression->text(), item->text()));
}

void Texpress::clearbtnClick() { xexpression->clear(); }

void Texpress::helpbtnClick() { platform::help().showTopic(indexdialog::helpTopic(kind)); }
