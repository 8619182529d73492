/*
 * Builds the add-field dialog: a type list, the parameter boxes the selected type asks for, and
 * the field name. Every edit's text change and focus change re-runs updateParams, which sets the
 * boxes and whether Add is enabled. Add builds the ALTER TABLE lines, stores any pending edit and
 * snapshots the presentation. It then closes the table, runs the lines through a separate query on
 * the table's database, reopens the table and restores the presentation before showing any error.
 */
#include "addfield.h"

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <optional>

#include "engine/session.h"
#include "engine/sql/query.h"
#include "engine/table.h"
#include "fields/organiserlogic.h"
#include "platform/dialogs.h"
#include "platform/help.h"
#include "workspace/workspace.h"

// One value for the whole program, false until a non-Access table has been seen.
bool Taddfrm::IsDbfTable = false;

Taddfrm::Taddfrm(Workspace& ws, QWidget* parent) : QDialog(parent), ws_(ws) {
    setObjectName("addfrm");
    const trv::Table& tbl = ws_.CurrentTable();
    const QString table = QString::fromStdString(tbl.tableName());
    const QString driver = ws_.CurrentDriver;

    typegrp = new QGroupBox("Field Type", this);
    typegrp->setObjectName("typegrp");
    typecombo = new QComboBox(typegrp);
    typecombo->setObjectName("typecombo");
    (new QVBoxLayout(typegrp))->addWidget(typecombo);

    auto edit = [this](QWidget* parent, const char* name) {
        auto* e = new QLineEdit(parent);
        e->setObjectName(name);
        e->installEventFilter(this);
        connect(e, &QLineEdit::textChanged, this, [this] { updateParams(); });
        return e;
    };
    gbxy = new QGroupBox("Params", this);
    gbxy->setObjectName("gbxy");
    parx = edit(gbxy, "parx");
    pary = edit(gbxy, "pary");
    auto* xy = new QFormLayout(gbxy);
    xy->addRow("x:", parx);
    xy->addRow("y:", pary);
    gbn = new QGroupBox("Param", this);
    gbn->setObjectName("gbn");
    parn = edit(gbn, "parn");
    (new QFormLayout(gbn))->addRow("n:", parn);
    gbxy->hide();
    gbn->hide();

    addbtn = new QPushButton("Add", this);
    addbtn->setObjectName("addbtn");
    closebtn = new QPushButton("Close", this);
    closebtn->setObjectName("closebtn");
    Edit1 = edit(this, "Edit1");
    // The name starts filled in, so at first Add depends only on the parameters the type needs.
    Edit1->setText("FLD001");
    // No button becomes the default, so Enter in an edit presses neither Add nor Close.
    for (QPushButton* b : {addbtn, closebtn}) b->setAutoDefault(false);

    // The two parameter boxes share one place; at most one is shown.
    auto* params = new QVBoxLayout;
    params->addWidget(gbxy);
    params->addWidget(gbn);
    params->addStretch();
    auto* name = new QFormLayout;
    name->addRow("Field Name:", Edit1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(addbtn);
    buttons->addWidget(closebtn);
    auto* lay = new QVBoxLayout(this);
    lay->addWidget(typegrp);
    lay->addLayout(params);
    lay->addLayout(name);
    lay->addLayout(buttons);
    setMinimumWidth(300);

    if (driver != "MSACCESS") IsDbfTable = addfield::isDbfTable(table);
    typecombo->addItems(addfield::typeList(driver, IsDbfTable));
    typecombo->setCurrentIndex(0);
    // The list is filled before currentIndexChanged is connected, so nothing fired for it. This
    // call sets the boxes and Add by hand, while the caption keeps "Field Type" until the type
    // first changes.
    updateParams();
    setWindowTitle("Add Field to " + table);

    connect(typecombo, &QComboBox::currentIndexChanged, this, [this] { typecomboChange(); });
    connect(addbtn, &QPushButton::clicked, this, [this] { platform::guarded(this, [this] { addbtnClick(); }); });
    connect(closebtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(new QShortcut(QKeySequence::HelpContents, this), &QShortcut::activated, this,
            [] { platform::help().showContext(13); });
}

Taddfrm::~Taddfrm() = default;

void Taddfrm::typecomboChange() {
    const QString caption = addfield::groupCaption(ws_.CurrentDriver, IsDbfTable, typecombo->currentText());
    if (!caption.isEmpty()) typegrp->setTitle(caption);
    updateParams();
}

void Taddfrm::updateParams() {
    const addfield::Params p = addfield::paramsFor(ws_.CurrentDriver, typecombo->currentText());
    gbxy->setVisible(p.xy);
    gbn->setVisible(p.n);
    addbtn->setEnabled(addfield::addEnabled(p, parx->text(), pary->text(), parn->text(), Edit1->text()));
}

bool Taddfrm::eventFilter(QObject* o, QEvent* e) {
    if ((e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut) &&
        (o == parx || o == pary || o == parn || o == Edit1))
        updateParams();
    return QDialog::eventFilter(o, e);
}

void Taddfrm::addbtnClick() {
    trv::Table& tbl = ws_.CurrentTable();
    const QString fieldName = Edit1->text();
    const QStringList lines =
        addfield::buildStatement(ws_.CurrentDriver, QString::fromStdString(tbl.tableName()), fieldName,
                                 typecombo->currentText(), parx->text(), pary->text(), parn->text());

    // An edit still pending in the grid is stored first, not lost with the close.
    if (tbl.active()) tbl.checkBrowseMode();
    // The presentation follows each field by name across the reopen.
    std::optional<organiser::Snapshot> snapshot;
    // Only an open table has a presentation to carry across.
    if (tbl.active()) snapshot.emplace(tbl, ws_.FieldSettings);

    QApplication::setOverrideCursor(Qt::BusyCursor);
    tbl.disableControls();
    // Restore gives back the pointer and the controls on every way out, including an exception
    // from open() below.
    struct Restore {
        trv::Table& t;
        bool cursor = true;
        void cursorBack() {
            if (cursor) QApplication::restoreOverrideCursor();
            cursor = false;
        }
        ~Restore() {
            cursorBack();
            t.enableControls();
        }
    } restore{tbl};
    tbl.close();

    QString failure;
    try {
        // A query of its own on the table's database, so the workspace's current query and its
        // text are not touched.
        trv::Query q(ws_.session());
        q.setDatabaseName(tbl.databaseName());
        for (const QString& l : lines) q.sql().push_back(l.toStdString());
        q.execSQL();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    parx->clear();
    pary->clear();
    parn->clear();
    // The pointer returns early; the destructor then only re-enables the controls.
    restore.cursorBack();

    // The table comes back also when the field could not be added.
    tbl.open();
    // The field with the new name is moved to the end, so with 5 fields it goes to index 4; when
    // no field has that name, nothing moves.
    if (trv::Field* f = tbl.findField(fieldName.toStdString())) tbl.moveField(*f, tbl.fieldCount() - 1);
    // Tags are set after the move, so each one equals the field's final position.
    for (int i = 0; i < tbl.fieldCount(); ++i) tbl.field(i).setTag(i);
    if (snapshot) snapshot->apply(tbl, ws_.FieldSettings);
    emit ws_.fieldSettingsChanged();
    updateParams();
    // The error is shown only after the table and its presentation are back.
    if (!failure.isEmpty()) platform::showError(this, failure);
}
