/*
 * Dialog that writes the dataset's records, limited to the given fields, to a delimited text file
 * through trv::delimited::exportDataSet. ExportClick checks the two one-character edits and asks
 * for a file name. It then runs the export with the dataset's controls disabled and a callback
 * that updates the gauge and Panel2 and lets events run. Close serves both states: during a run it
 * only sets aborted_, which the callback hands back to the engine; otherwise it closes the dialog.
 */
#include "exportwindow.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "engine/dataset.h"
#include "engine/delimited.h"
#include "engine/error.h"
#include "platform/dialogs.h"

TExportfrm::TExportfrm(trv::DataSet& dataSet, std::vector<const trv::Field*> fields, QProgressBar* gauge,
                       QWidget* parent)
    : QDialog(parent), ds_(dataSet), fields_(std::move(fields)), gauge_(gauge) {
    setObjectName("TExportfrm");
    setWindowTitle("Export Delimited File");
    auto* top = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    delim = new QLineEdit(",", this);
    delim->setObjectName("delim");
    delim->setMaxLength(1);
    cwrap = new QLineEdit("\"", this);
    cwrap->setObjectName("cwrap");
    cwrap->setMaxLength(1);
    form->addRow("Delimiter Char:", delim);
    form->addRow("Wrap Fields in:", cwrap);
    top->addLayout(form);
    Panel2 = new QLabel(this);
    Panel2->setObjectName("Panel2");
    Panel2->setFrameShape(QFrame::StyledPanel);
    top->addWidget(Panel2);
    auto* buttons = new QHBoxLayout;
    ExportButton = new QPushButton("Export", this);
    ExportButton->setToolTip("Generate File");
    CloseButton = new QPushButton("Close", this);
    CloseButton->setToolTip("Exit");
    buttons->addWidget(ExportButton);
    buttons->addWidget(CloseButton);
    top->addLayout(buttons);
    connect(ExportButton, &QPushButton::clicked, this, [this] { platform::guarded(this, [this] { ExportClick(); }); });
    // While an export runs, Close stops it; the records written so far stay.
    connect(CloseButton, &QPushButton::clicked, this, [this] {
        if (running_) aborted_ = true;
        else reject();
    });
}

void TExportfrm::ExportClick() {
    // The callback's processEvents can deliver a second Export click; this keeps a nested export
    // from starting.
    if (running_) return;  // events are handled while it runs
    // Accepts exactly one character below 128, so toLatin1().at(0) further down yields that same
    // character; an empty edit fails here.
    auto ascii = [](const QString& s) { return s.size() == 1 && s.at(0).unicode() < 128; };
    if (!ascii(delim->text()) || !ascii(cwrap->text()))
        throw trv::EngineError("The delimiter and the wrap character are one plain (ASCII) character each",
                               trv::EngineError::InvalidValue);
    // A cancelled save dialog gives an empty name and nothing changes.
    QString file = platform::dialogs().saveFileName(this, "Save To", "*.TXT|*.TXT", "TXT", QString());
    if (file.isEmpty()) return;
    running_ = true;
    aborted_ = false;
    ExportButton->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    ds_.disableControls();
    // Restore's destructor runs however ExportClick is left, also when exportDataSet throws. So
    // the controls, cursor, gauge, Export button and running_ are reset on every path.
    struct Restore {
        TExportfrm* w;
        ~Restore() {
            w->ds_.enableControls();
            if (w->gauge_) w->gauge_->setValue(0);
            QApplication::restoreOverrideCursor();
            w->ExportButton->setEnabled(true);
            w->running_ = false;
        }
    } restore{this};
    const trv::delimited::WriteOptions options{delim->text().toLatin1().at(0), cwrap->text().toLatin1().at(0)};
    int64_t n = trv::delimited::exportDataSet(ds_, fields_, file.toStdString(), options, [this](int percent, const std::string& m) {
        if (gauge_) gauge_->setValue(percent);
        Panel2->setText(QString::fromStdString(m));
        // Lets a Close click set aborted_; returning false then tells the engine to stop.
        QApplication::processEvents();
        return !aborted_;
    });
    Panel2->setText(QString::number(n) + " Records Exported");
    // Only after at least one written record in an active dataset is the cursor moved to the last
    // record.
    if (ds_.active() && n > 0) ds_.last();  // the dataset is left at its end
}
