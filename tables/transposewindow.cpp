/*
 * Dialog that copies the values of SourceField into another field of table_ through
 * trv::transposeField. activate runs on each show and lists the allowed destination fields.
 * destinationChosen reacts to a choice: it enables Apply and, for date and time destinations,
 * reveals the date group and enlarges the window. ApplyClick turns the date controls into
 * trv::DatePositions and runs the copy with a progress callback, through which Close can stop it.
 */
#include "transposewindow.h"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "engine/error.h"
#include "engine/table.h"
#include "engine/transpose.h"
#include "platform/dialogs.h"
#include "workspace/fieldpresentation.h"

Tfldcopy::Tfldcopy(trv::Table& table, QWidget* parent) : QDialog(parent), table_(table) {
    setObjectName("Tfldcopy");
    setWindowTitle("Transpose Field");
    auto* top = new QVBoxLayout(this);
    // Without a size constraint, the resize calls in destinationChosen can set the dialog's height
    // freely in both directions.
    top->setSizeConstraint(QLayout::SetNoConstraint);

    Panel2 = new QWidget(this);
    auto* p2 = new QVBoxLayout(Panel2);
    p2->setContentsMargins(0, 0, 0, 0);
    GroupBox1 = new QGroupBox("Transpose", Panel2);
    GroupBox1->setObjectName("GroupBox1");
    auto* g1 = new QHBoxLayout(GroupBox1);
    g1->addWidget(new QLabel("To Field", GroupBox1));
    ComboBox2 = new QComboBox(GroupBox1);
    ComboBox2->setObjectName("ComboBox2");
    ComboBox2->setToolTip("transpose to");
    g1->addWidget(ComboBox2, 1);
    Label4 = new QLabel(GroupBox1);
    Label4->setObjectName("Label4");
    g1->addWidget(Label4);
    p2->addWidget(GroupBox1);
    top->addWidget(Panel2);

    gbdate = new QGroupBox("Translate Date", this);
    gbdate->setObjectName("gbdate");
    gbdate->setEnabled(false);
    auto* gd = new QVBoxLayout(gbdate);
    auto* positions = new QHBoxLayout;
    // Each spin box takes values from 1 to 12; the three values go unchanged into
    // trv::DatePositions in ApplyClick.
    auto spin = [&](const QString& label, QSpinBox*& box, const char* name, int value) {
        positions->addWidget(new QLabel(label, gbdate));
        box = new QSpinBox(gbdate);
        box->setObjectName(name);
        box->setRange(1, 12);
        box->setValue(value);
        positions->addWidget(box);
    };
    spin("Year", y1, "y1", 1);
    spin("Month", m1, "m1", 5);
    spin("Day", d1, "d1", 7);
    gd->addLayout(positions);
    auto* groups = new QHBoxLayout;
    gbyear = new QGroupBox("Year", gbdate);
    gbyear->setObjectName("gbyear");
    auto* gy = new QVBoxLayout(gbyear);
    year2 = new QRadioButton("2 digit", gbyear);
    year4 = new QRadioButton("4 digit", gbyear);
    year4->setChecked(true);
    gy->addWidget(year2);
    gy->addWidget(year4);
    gbcentury = new QGroupBox("Century", gbdate);
    gbcentury->setObjectName("gbcentury");
    gbcentury->setToolTip("Prefix Date\nwith 19/20");
    // The century choice is only offered for two-digit years; the toggled connection below keeps
    // it in step with year2.
    gbcentury->setEnabled(false);
    auto* gc = new QVBoxLayout(gbcentury);
    century1900 = new QRadioButton("1900", gbcentury);
    century2000 = new QRadioButton("2000", gbcentury);
    century1900->setChecked(true);
    gc->addWidget(century1900);
    gc->addWidget(century2000);
    groups->addWidget(gbyear);
    groups->addWidget(gbcentury);
    gd->addLayout(groups);
    top->addWidget(gbdate);

    Panel1 = new QWidget(this);
    auto* p1 = new QHBoxLayout(Panel1);
    ApplyButton = new QPushButton("Apply", Panel1);
    ApplyButton->setEnabled(false);
    CloseButton = new QPushButton("Close", Panel1);
    p1->addWidget(ApplyButton);
    p1->addWidget(CloseButton);
    top->addWidget(Panel1);

    connect(year2, &QRadioButton::toggled, gbcentury, &QWidget::setEnabled);
    connect(ComboBox2, &QComboBox::currentIndexChanged, this, [this] { destinationChosen(); });
    connect(ApplyButton, &QPushButton::clicked, this, [this] { platform::guarded(this, [this] { ApplyClick(); }); });
    // While a run goes on, Close stops it after the record in hand.
    connect(CloseButton, &QPushButton::clicked, this, [this] {
        if (running_) aborted_ = true;
        else reject();
    });
    // The date group starts hidden, so the first size is the collapsed one.
    gbdate->hide();
    resize(420, collapsedHeight());
}

int Tfldcopy::collapsedHeight() const {
    // Only the two panels' size hints count, plus a fixed 30 pixels; the date group is left out.
    return Panel1->sizeHint().height() + Panel2->sizeHint().height() + 30;
}

void Tfldcopy::showEvent(QShowEvent* e) {
    // Rebuilding on every show picks up a SourceField that was set after construction.
    activate();
    QDialog::showEvent(e);
}

// The source never appears among the destinations, nor any field of a type
// that cannot take a transposed value.
void Tfldcopy::activate() {
    // Without a source field, the title and the destination list are left as they are.
    if (!SourceField) return;
    GroupBox1->setTitle("Transpose From:" + QString::fromStdString(SourceField->name()) + " [" +
                        FieldTypeName(*SourceField) + "]");
    // Signals stay blocked while the list is refilled and reset to no choice, so destinationChosen
    // does not run for the items added in between. Apply then stays disabled until the user picks
    // a field.
    QSignalBlocker block(ComboBox2);
    ComboBox2->clear();
    for (const trv::Field* f : table_.fields())
        if (f != SourceField && trv::transposeTarget(f->dataType())) ComboBox2->addItem(QString::fromStdString(f->name()));
    ComboBox2->setCurrentIndex(-1);
    ApplyButton->setEnabled(false);
}

void Tfldcopy::destinationChosen() {
    // The chosen name is looked up again in the table; no selection gives nullptr, which disables
    // Apply.
    trv::Field* dest = ComboBox2->currentIndex() < 0 ? nullptr : table_.findField(ComboBox2->currentText().toStdString());
    ApplyButton->setEnabled(dest != nullptr);
    Label4->setText(dest ? FieldTypeName(*dest) : QString());
    const bool date = dest && (dest->dataType() == trv::FieldType::Date || dest->dataType() == trv::FieldType::Time ||
                               dest->dataType() == trv::FieldType::DateTime);
    gbdate->setEnabled(date);
    gbdate->setVisible(date);
    if (date) {
        // The current record's source value is shown as a sample to set the positions against;
        // with an inactive or empty table the title carries none.
        QString sample = SourceField && table_.active() && !table_.isEmpty() ? QString::fromStdString(SourceField->asString()) : QString();
        gbdate->setTitle("Transpose From Date:" + sample);
        // Grows by 200 to make room for the date group, and shrinks back when a non-date field is
        // chosen.
        resize(width(), collapsedHeight() + 200);
    } else {
        resize(width(), collapsedHeight());
    }
}

void Tfldcopy::ApplyClick() {
    // Nothing runs without a source field or a chosen destination.
    if (!SourceField || ComboBox2->currentIndex() < 0) return;
    trv::DatePositions at;
    at.year = y1->value();
    at.month = m1->value();
    at.day = d1->value();
    at.twoDigitYear = year2->isChecked();
    // The century is passed even for four-digit years: 1900 unless 2000 is checked.
    at.century = century2000->isChecked() ? 2000 : 1900;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    running_ = true;
    aborted_ = false;
    ApplyButton->setEnabled(false);
    // Restore runs on a normal return and when transposeField throws, so the cursor, running_ and
    // the Apply button are reset either way.
    struct Restore {
        Tfldcopy* w;
        ~Restore() {
            QApplication::restoreOverrideCursor();
            w->running_ = false;
            w->ApplyButton->setEnabled(true);
        }
    } restore{this};
    trv::transposeField(table_, SourceField->name(), ComboBox2->currentText().toStdString(), at,
                        [this](int, const std::string&) {
                            QApplication::processEvents();
                            return !aborted_;
                        });
}
