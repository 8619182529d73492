/*
 * Two dialogs that move records with the engine's BatchMove. TCpyTblFrm builds a destination Table
 * from the chosen database (or a folder picked through "[Drives]"), type and name, copies the
 * workspace's current dataset into it, and stores the moved record count. Tappendfrm lets the user
 * pick a source table and pair destination and source fields one at a time into a mapping list. It
 * then appends the source's records to the workspace's current table through that mapping. Both
 * disable the dataset's controls and set a wait cursor for the move, and small scoped guards undo
 * both even when the engine throws mid-move.
 */
#include "copywindows.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "engine/batchmove.h"
#include "engine/error.h"
#include "engine/session.h"
#include "engine/table.h"
#include "platform/dialogs.h"
#include "workspace/workspace.h"

namespace {

// Sentinel entry of the database combo; choosing it opens a save-file dialog instead of naming a
// database.
const char* const Drives = "[Drives]";

// Restores the cursor on scope exit, including when the copy or append throws.
struct WaitCursor {
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

// Case-insensitive, so "beta" sorts between "Alpha" and "Gamma" rather than after both.
QStringList sorted(QStringList l) {
    l.sort(Qt::CaseInsensitive);
    return l;
}

// Leaves the current item alone when the text is not in the box.
void selectText(QComboBox* box, const QString& text) {
    int i = box->findText(text);
    if (i >= 0) box->setCurrentIndex(i);
}

QStringList fieldNames(const trv::DataSet& ds) {
    QStringList r;
    for (const trv::Field* f : ds.fields()) r << QString::fromStdString(f->name());
    return r;
}

} // namespace

// ---------------------------------------------------------------- copy

TCpyTblFrm::TCpyTblFrm(Workspace& ws, const QStringList& databases, QWidget* parent) : QDialog(parent), ws_(ws) {
    setObjectName("TCpyTblFrm");
    setWindowTitle("COPY Dataset to:");
    auto* top = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    ComboBox1 = new QComboBox(this);
    ComboBox1->setObjectName("ComboBox1");
    ComboBox1->setToolTip("copy to database");
    QStringList list = sorted(databases);
    // Removing before appending keeps exactly one "[Drives]", always last, even when the given
    // names already hold it.
    list.removeAll(Drives);
    list << Drives;
    ComboBox1->addItems(list);
    selectText(ComboBox1, ws.CurrentAlias);
    // Remembered so a cancelled file dialog can restore this choice.
    lastDatabase_ = ComboBox1->currentIndex();
    ComboBox2 = new QComboBox(this);
    ComboBox2->setObjectName("ComboBox2");
    ComboBox2->setToolTip("copy to table type");
    ComboBox2->addItems({"ASCII", "DBase", "Paradox"});
    // Paradox by default; CopyClick maps the indexes 0, 1 and 2 to ASCII, DBase and Paradox, so
    // this item order must stay in step with it.
    ComboBox2->setCurrentIndex(2);
    Edit1 = new QLineEdit(this);
    Edit1->setObjectName("Edit1");
    Edit1->setToolTip("copy to tablename");
    form->addRow("Database", ComboBox1);
    form->addRow("Table Type", ComboBox2);
    form->addRow("Table Name", Edit1);
    top->addLayout(form);
    AbortProblem = new QCheckBox("Abort on Problem", this);
    AbortKeyViol = new QCheckBox("Abort on Key Violation", this);
    StructureOnly = new QCheckBox("Copy Structure Only", this);
    for (auto* c : {AbortProblem, AbortKeyViol, StructureOnly}) top->addWidget(c);
    auto* buttons = new QHBoxLayout;
    CopyButton = new QPushButton("Copy", this);
    CloseButton = new QPushButton("Close", this);
    buttons->addWidget(CopyButton);
    buttons->addWidget(CloseButton);
    top->addLayout(buttons);
    connect(ComboBox1, &QComboBox::activated, this, [this] { databaseChosen(); });
    connect(CopyButton, &QPushButton::clicked, this, [this] { platform::guarded(this, [this] { CopyClick(); }); });
    connect(CloseButton, &QPushButton::clicked, this, &QDialog::reject);
}

TCpyTblFrm::~TCpyTblFrm() = default;

// "[Drives]" asks for a file: its folder joins the list, its name the edit.
// A cancelled dialog leaves the choice as it was.
void TCpyTblFrm::databaseChosen() {
    // Any real entry simply becomes the new fallback choice.
    if (ComboBox1->currentText() != Drives) {
        lastDatabase_ = ComboBox1->currentIndex();
        return;
    }
    QString file = platform::dialogs().saveFileName(this, "Copy To", "*.*|*.*", QString(), QString());
    if (file.isEmpty()) {
        ComboBox1->setCurrentIndex(lastDatabase_);
        return;
    }
    QFileInfo fi(file);
    QString dir = QDir::toNativeSeparators(fi.absolutePath()) + QDir::separator();
    // Inserted before the last item so "[Drives]" stays at the end, and a folder chosen twice is
    // added only once; for "/data/out.db" the combo gains "/data/" and Edit1 gets "out.db".
    if (ComboBox1->findText(dir) < 0) ComboBox1->insertItem(ComboBox1->count() - 1, dir);
    selectText(ComboBox1, dir);
    lastDatabase_ = ComboBox1->currentIndex();
    Edit1->setText(fi.fileName());
}

void TCpyTblFrm::CopyClick() {
    trv::DataSet* source = ws_.CurrentDataSet();
    // Both checks throw before the wait cursor is set.
    if (!source || !source->active()) throw trv::EngineError("There is no open dataset to copy");
    if (Edit1->text().trimmed().isEmpty()) throw trv::EngineError("Name the new table", trv::EngineError::InvalidValue);
    WaitCursor wait;
    trv::Table dest(ws_.session());
    dest.setExclusive(true);
    // The database may be a folder path picked through "[Drives]" as well as a database name.
    dest.setDatabaseName(ComboBox1->currentText().toStdString());
    dest.setTableName(Edit1->text().trimmed().toStdString());
    const int type = ComboBox2->currentIndex();
    dest.setTableType(type == 0 ? trv::TableType::ASCII : type == 1 ? trv::TableType::DBase : trv::TableType::Paradox);
    trv::BatchMove m(ws_.session());
    m.setSource(source);
    m.setDestination(&dest);
    m.setMode(trv::BatchMode::Copy);
    m.setAbortOnKeyViol(AbortKeyViol->isChecked());
    m.setAbortOnProblem(AbortProblem->isChecked());
    m.setStructureOnly(StructureOnly->isChecked());
    m.setKeyViolTableName("CKEYVIOL");
    m.setProblemTableName("CPROBLEM");
    // The source's controls stay disabled during the move; the Enable guard re-enables them on
    // every exit, normal or thrown.
    source->disableControls();
    struct Enable {
        trv::DataSet* ds;
        ~Enable() { ds->enableControls(); }
    } enable{source};
    // Only a move that returns updates the count; a thrown error keeps the previous value.
    copied_ = m.execute();
}

// ---------------------------------------------------------------- append

Tappendfrm::Tappendfrm(Workspace& ws, const QStringList& databases, QWidget* parent)
    : QDialog(parent), cpytbl(std::make_unique<trv::Table>(ws.session())), DBProg321(ws.session()), ws_(ws) {
    // cpytbl, the source table, is built once here and reopened for each field listing and each
    // append.
    setObjectName("Tappendfrm");
    setWindowTitle("Rerazerov Adizazuv");
    auto* top = new QVBoxLayout(this);
    auto* sides = new QHBoxLayout;

    auto* left = new QVBoxLayout;
    Edit1 = new QLineEdit(this);
    Edit2 = new QLineEdit(this);
    // The left side shows the destination, the workspace's current table, and cannot be edited.
    Edit1->setReadOnly(true);
    Edit2->setReadOnly(true);
    lb1 = new QListWidget(this);
    lb1->setObjectName("lb1");
    lb1->setToolTip("Append to field");
    left->addWidget(Edit1);
    left->addWidget(Edit2);
    left->addWidget(lb1, 1);
    sides->addLayout(left);

    auto* right = new QVBoxLayout;
    ComboBox1 = new QComboBox(this);
    ComboBox1->setObjectName("ComboBox1");
    ComboBox1->setToolTip("Append from database");
    ComboBox2 = new QComboBox(this);
    ComboBox2->setObjectName("ComboBox2");
    ComboBox2->setToolTip("Append from table");
    lb2 = new QListWidget(this);
    lb2->setObjectName("lb2");
    lb2->setToolTip("Append from field");
    right->addWidget(ComboBox1);
    right->addWidget(ComboBox2);
    right->addWidget(lb2, 1);
    sides->addLayout(right);
    top->addLayout(sides, 1);

    auto* mapping = new QGroupBox("Mapping", this);
    auto* ml = new QVBoxLayout(mapping);
    lb3 = new QListWidget(mapping);
    lb3->setObjectName("lb3");
    lb3->setToolTip("Field link map");
    // The filter lets the Delete key remove a mapping entry.
    lb3->installEventFilter(this);
    Panel4 = new QLabel(mapping);
    Panel4->setObjectName("Panel4");
    AbortProblem = new QCheckBox("Abort on Problem", mapping);
    AbortKeyViol = new QCheckBox("Abort on Key Violation", mapping);
    ml->addWidget(lb3, 1);
    ml->addWidget(Panel4);
    ml->addWidget(AbortProblem);
    ml->addWidget(AbortKeyViol);
    auto* buttons = new QHBoxLayout;
    MapButton = new QPushButton("Map", mapping);
    AppendButton = new QPushButton("Append", mapping);
    CloseButton = new QPushButton("Close", mapping);
    // Both stay off until a field is selected on each side or a mapping exists; updateMap keeps
    // them in step.
    MapButton->setEnabled(false);
    AppendButton->setEnabled(false);
    for (auto* b : {MapButton, AppendButton, CloseButton}) buttons->addWidget(b);
    ml->addLayout(buttons);
    top->addWidget(mapping, 1);

    // The destination is the table current when the window opens.
    const trv::Table& current = ws.CurrentTable();
    Edit1->setText(QString::fromStdString(current.databaseName()));
    Edit2->setText(QString::fromStdString(current.tableName()));
    ComboBox1->addItems(sorted(databases));
    selectText(ComboBox1, ws.CurrentAlias);
    fillTables();

    connect(ComboBox1, &QComboBox::activated, this, [this] { platform::guarded(this, [this] { fillTables(); }); });
    connect(ComboBox2, &QComboBox::activated, this, [this] { platform::guarded(this, [this] { sourceChosen(); }); });
    connect(lb1, &QListWidget::itemSelectionChanged, this, [this] { updateMap(); });
    connect(lb2, &QListWidget::itemSelectionChanged, this, [this] { updateMap(); });
    connect(MapButton, &QPushButton::clicked, this, [this] { MapClick(); });
    connect(AppendButton, &QPushButton::clicked, this, [this] { platform::guarded(this, [this] { AppendClick(); }); });
    connect(CloseButton, &QPushButton::clicked, this, &QDialog::reject);

    DBProg321.OnStatusChange = [this](TDBProg32& p, bool&) {
        // Percentages are ignored and only status messages reach Panel4; user input is excluded
        // from the pumped events, so nothing can be clicked during the append.
        if (p.PercentDone != -1) return;
        Panel4->setText(QString::fromStdString(p.StatusText));
        QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    };
    DBProg321.setActive(true);
}

Tappendfrm::~Tappendfrm() = default;

void Tappendfrm::fillTables() {
    ComboBox2->clear();
    // With no database chosen the table list stays empty.
    if (ComboBox1->currentText().isEmpty()) return;
    QStringList names;
    for (const auto& n : ws_.session().tableNames(ComboBox1->currentText().toStdString(), "*.*", true, true))
        names << QString::fromStdString(n);
    ComboBox2->addItems(sorted(names));
    // No table is preselected, so the field lists fill only once the user activates a table.
    ComboBox2->setCurrentIndex(-1);
}

void Tappendfrm::fillDestinationFields() {
    lb1->clear();
    lb1->addItems(fieldNames(ws_.CurrentTable()));
}

void Tappendfrm::sourceChosen() {
    // Choosing a source table starts the mapping over: all three lists are cleared and the
    // destination fields return, including any removed by earlier mappings.
    lb1->clear();
    lb2->clear();
    lb3->clear();
    Panel4->clear();
    if (cpytbl->active()) cpytbl->close();
    cpytbl->setDatabaseName(ComboBox1->currentText().toStdString());
    cpytbl->setTableName(ComboBox2->currentText().toStdString());
    // The source is open only long enough to read its field names.
    cpytbl->open();
    lb2->addItems(fieldNames(*cpytbl));
    cpytbl->close();
    fillDestinationFields();
    updateMap();
}

void Tappendfrm::updateMap() {
    // Map needs exactly one field selected on each side; Append needs at least one mapping entry.
    MapButton->setEnabled(lb1->selectedItems().size() == 1 && lb2->selectedItems().size() == 1);
    AppendButton->setEnabled(lb3->count() > 0);
}

void Tappendfrm::MapClick() {
    if (lb1->selectedItems().size() != 1 || lb2->selectedItems().size() != 1) return;
    QListWidgetItem* d = lb1->selectedItems().first();
    QListWidgetItem* s = lb2->selectedItems().first();
    // An entry is the shared name when both match, otherwise "destination=source": destination
    // CUSTNO with source ID gives "CUSTNO=ID".
    lb3->addItem(d->text() == s->text() ? d->text() : d->text() + "=" + s->text());
    // Both fields leave their lists, so each is mapped at most once.
    delete d;
    delete s;
    updateMap();
    // Map stays off until the user picks a new pair, whatever selection the deletions leave
    // behind.
    MapButton->setEnabled(false);
}

bool Tappendfrm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lb3 && event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        // With no current item nothing is deleted; the key is consumed either way.
        delete lb3->currentItem();
        updateMap();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void Tappendfrm::AppendClick() {
    trv::Table& dest = ws_.CurrentTable();
    dest.disableControls();
    // On every exit the guard re-enables the destination's controls and reopens it if it is still
    // closed; an error from that reopen is swallowed so it cannot replace the error that ended the
    // append.
    struct Restore {
        Tappendfrm* w;
        trv::Table& dest;
        ~Restore() {
            dest.enableControls();
            try {
                if (!dest.active()) dest.open();
            } catch (...) {
            }
        }
    } restore{this, dest};
    // Both tables are closed before the move; the source is reopened just below and handed to the
    // mover.
    dest.close();
    if (cpytbl->active()) cpytbl->close();
    trv::BatchMove mover(ws_.session());
    mover.setAbortOnProblem(AbortProblem->isChecked());
    mover.setAbortOnKeyViol(AbortKeyViol->isChecked());
    mover.setProblemTableName(AbortProblem->isChecked() ? "APROBLEM" : "aproblem");
    mover.setKeyViolTableName(AbortKeyViol->isChecked() ? "AKEYVIOL" : "akeyviol");
    mover.setMode(trv::BatchMode::Append);
    mover.setDestination(&dest);
    cpytbl->open();
    mover.setSource(cpytbl.get());
    // Each mapping entry goes to the mover as written, either "NAME" or "DEST=SOURCE".
    for (int i = 0; i < lb3->count(); ++i) mover.mappings().push_back(lb3->item(i)->text().toStdString());
    {
        // The wait cursor lives only around the move, so it is gone before an error propagates or
        // the lists are refilled.
        WaitCursor wait;
        try {
            mover.execute();
        } catch (...) {
            cpytbl->close();
            throw;
        }
    }
    // After success the destination field list is restored in full and the source choice is
    // cleared, so a further append starts by choosing a table again.
    cpytbl->close();
    if (!dest.active()) dest.open();
    fillDestinationFields();
    lb2->clear();
    ComboBox2->setCurrentIndex(-1);
    Edit1->setText(QString::fromStdString(dest.databaseName()));
    Edit2->setText(QString::fromStdString(dest.tableName()));
    updateMap();
}
