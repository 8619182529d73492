#include "configwindow.h"

#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "engine/error.h"
#include "platform/dialogs.h"

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }
} // namespace

ConfigWindow::ConfigWindow(const QString& configFile, QWidget* parent) : QWidget(parent), file_(configFile) {
    setObjectName("cfgfrm");
    setWindowTitle("TRV40 Engine Configuration");

    aliasList = new QListWidget(this);
    aliasList->setObjectName("aliasList");
    aliasList->setMinimumWidth(160);

    nameEdit = new QLineEdit(this);
    nameEdit->setObjectName("nameEdit");
    driverBox = new QComboBox(this);
    driverBox->setObjectName("driverBox");
    for (const auto& d : trv::aliasDrivers()) driverBox->addItem(q(d));
    pathLabel = new QLabel("&Directory:", this);
    pathEdit = new QLineEdit(this);
    pathEdit->setObjectName("pathEdit");
    pathLabel->setBuddy(pathEdit);
    browseButton = new QPushButton("&Browse...", this);
    browseButton->setObjectName("browseButton");
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(pathEdit, 1);
    pathRow->addWidget(browseButton);

    paramLabel = new QLabel("&Parameters:", this);
    paramTable = new QTableWidget(0, 2, this);
    paramTable->setObjectName("paramTable");
    paramTable->setHorizontalHeaderLabels({"Parameter", "Value"});
    paramTable->horizontalHeader()->setStretchLastSection(true);
    paramTable->verticalHeader()->hide();
    paramLabel->setBuddy(paramTable);
    addParamButton = new QPushButton("&Add Parameter", this);
    addParamButton->setObjectName("addParamButton");
    removeParamButton = new QPushButton("&Remove Parameter", this);
    removeParamButton->setObjectName("removeParamButton");
    auto* paramButtons = new QHBoxLayout;
    paramButtons->addWidget(addParamButton);
    paramButtons->addWidget(removeParamButton);
    paramButtons->addStretch(1);

    auto* form = new QFormLayout;
    form->addRow("&Name:", nameEdit);
    form->addRow("D&river:", driverBox);
    form->addRow(pathLabel, pathRow);
    form->addRow(paramLabel, paramTable);
    form->addRow(QString(), paramButtons);

    newButton = new QPushButton("&New", this);
    newButton->setObjectName("newButton");
    saveButton = new QPushButton("&Save", this);
    saveButton->setObjectName("saveButton");
    saveButton->setDefault(true);
    deleteButton = new QPushButton("De&lete", this);
    deleteButton->setObjectName("deleteButton");
    closeButton = new QPushButton("&Close", this);
    closeButton->setObjectName("closeButton");
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(newButton);
    buttons->addWidget(saveButton);
    buttons->addWidget(deleteButton);
    buttons->addStretch(1);
    buttons->addWidget(closeButton);

    fileLabel = new QLabel(this);
    fileLabel->setObjectName("fileLabel");
    fileLabel->setText("Configuration file: " + QFileInfo(file_).absoluteFilePath());
    fileLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* right = new QVBoxLayout;
    right->addLayout(form, 1);
    auto* top = new QHBoxLayout;
    top->addWidget(aliasList);
    top->addLayout(right, 1);
    auto* lay = new QVBoxLayout(this);
    lay->addLayout(top, 1);
    lay->addLayout(buttons);
    lay->addWidget(fileLabel);

    connect(aliasList, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0 && size_t(row) < aliases_.size()) showAlias(aliases_[size_t(row)]);
    });
    connect(driverBox, &QComboBox::currentIndexChanged, this, [this] { driverChanged(); });
    connect(newButton, &QPushButton::clicked, this, [this] { newClick(); });
    connect(saveButton, &QPushButton::clicked, this, [this] { saveClick(); });
    connect(deleteButton, &QPushButton::clicked, this, [this] { deleteClick(); });
    connect(browseButton, &QPushButton::clicked, this, [this] { browseClick(); });
    connect(addParamButton, &QPushButton::clicked, this, [this] { addParamClick(); });
    connect(removeParamButton, &QPushButton::clicked, this, [this] { removeParamClick(); });
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);

    resize(680, 400);
    reload();
    if (aliases_.empty()) newClick();
}

void ConfigWindow::reload(const QString& select) {
    platform::guarded(this, [&] { aliases_ = trv::readAliases(s(file_)); });
    const QSignalBlocker block(aliasList);
    aliasList->clear();
    int row = -1;
    for (size_t i = 0; i < aliases_.size(); ++i) {
        aliasList->addItem(q(aliases_[i].name));
        if (!select.isEmpty() && QString::compare(q(aliases_[i].name), select, Qt::CaseInsensitive) == 0) row = int(i);
    }
    if (row < 0 && select.isEmpty() && !aliases_.empty()) row = 0;
    if (row >= 0) {
        aliasList->setCurrentRow(row);
        showAlias(aliases_[size_t(row)]);
    }
}

bool ConfigWindow::usesPath() const {
    const QString d = driverBox->currentText();
    return d == "STANDARD" || d == "SQLITE";
}

void ConfigWindow::showAlias(const trv::AliasEntry& a) {
    editing_ = q(a.name);
    nameEdit->setText(editing_);
    {
        const QSignalBlocker block(driverBox);
        int i = driverBox->findText(q(a.driver));
        if (i < 0) {
            // A driver this utility does not know stays visible as it is.
            driverBox->addItem(q(a.driver));
            i = driverBox->count() - 1;
        }
        driverBox->setCurrentIndex(i);
    }
    auto params = a.params;
    pathEdit->clear();
    if (usesPath()) {
        pathEdit->setText(q(params["PATH"]));
        params.erase("PATH");
    }
    paramTable->setRowCount(0);
    for (const auto& [k, v] : params) {
        const int r = paramTable->rowCount();
        paramTable->insertRow(r);
        paramTable->setItem(r, 0, new QTableWidgetItem(q(k)));
        paramTable->setItem(r, 1, new QTableWidgetItem(q(v)));
    }
    driverChanged();
    deleteButton->setEnabled(true);
}

void ConfigWindow::driverChanged() {
    const QString d = driverBox->currentText();
    const bool path = usesPath();
    pathLabel->setVisible(path);
    pathEdit->setVisible(path);
    browseButton->setVisible(path);
    pathLabel->setText(d == "SQLITE" ? "&Database file:" : "&Directory:");
    const bool params = d != "STANDARD";
    paramLabel->setVisible(params);
    paramTable->setVisible(params);
    addParamButton->setVisible(params);
    removeParamButton->setVisible(params);
    // A new or empty alias starts with the parameters its driver usually needs.
    if (params && paramTable->rowCount() == 0) {
        for (const auto& k : trv::driverParameters(s(d))) {
            if (k == "PATH") continue;
            const int r = paramTable->rowCount();
            paramTable->insertRow(r);
            paramTable->setItem(r, 0, new QTableWidgetItem(q(k)));
            paramTable->setItem(r, 1, new QTableWidgetItem(QString()));
        }
    }
}

trv::AliasEntry ConfigWindow::formEntry() const {
    trv::AliasEntry a;
    a.name = s(nameEdit->text());
    a.driver = s(driverBox->currentText());
    if (usesPath()) a.params["PATH"] = s(pathEdit->text());
    if (paramTable->isVisibleTo(this)) {
        for (int r = 0; r < paramTable->rowCount(); ++r) {
            const QTableWidgetItem* k = paramTable->item(r, 0);
            const QTableWidgetItem* v = paramTable->item(r, 1);
            const QString key = k ? k->text().trimmed() : QString();
            const QString value = v ? v->text() : QString();
            // A row left blank is no parameter; a value without a name is refused below.
            if (key.isEmpty() && value.trimmed().isEmpty()) continue;
            std::string sk = s(key);
            if (a.params.count(sk)) throw trv::EngineError("Parameter " + sk + " is given twice", trv::EngineError::InvalidValue);
            a.params[sk] = s(value);
        }
    }
    return a;
}

void ConfigWindow::newClick() {
    editing_.clear();
    {
        const QSignalBlocker block(aliasList);
        aliasList->setCurrentRow(-1);
        aliasList->clearSelection();
    }
    nameEdit->clear();
    pathEdit->clear();
    paramTable->setRowCount(0);
    {
        const QSignalBlocker block(driverBox);
        driverBox->setCurrentIndex(0);
    }
    driverChanged();
    deleteButton->setEnabled(false);
    nameEdit->setFocus();
}

bool ConfigWindow::saveClick() {
    bool ok = false;
    platform::guarded(this, [&] {
        const trv::AliasEntry a = formEntry();
        trv::storeAlias(s(file_), a, s(editing_));
        ok = true;
    });
    if (ok) reload(nameEdit->text().trimmed());
    return ok;
}

void ConfigWindow::deleteClick() {
    if (editing_.isEmpty()) return;
    if (platform::messageDlg(this, "Delete alias " + editing_ + "?", platform::MsgIcon::Confirmation,
                             platform::Yes | platform::No) != platform::Yes)
        return;
    bool ok = false;
    platform::guarded(this, [&] {
        trv::deleteAlias(s(file_), s(editing_));
        ok = true;
    });
    if (!ok) return;
    reload();
    if (aliases_.empty()) newClick();
}

void ConfigWindow::browseClick() {
    const QString start = pathEdit->text().isEmpty() ? QString() : pathEdit->text();
    const QString chosen =
        driverBox->currentText() == "SQLITE"
            ? platform::dialogs().openFileName(this, "SQLite Databases|*.db;*.sqlite;*.sqlite3|All Files|*.*", start)
            : platform::dialogs().chooseDirectory(this, start);
    if (!chosen.isEmpty()) pathEdit->setText(chosen);
}

void ConfigWindow::addParamClick() {
    const int r = paramTable->rowCount();
    paramTable->insertRow(r);
    paramTable->setItem(r, 0, new QTableWidgetItem(QString()));
    paramTable->setItem(r, 1, new QTableWidgetItem(QString()));
    paramTable->setCurrentCell(r, 0);
    paramTable->editItem(paramTable->item(r, 0));
}

void ConfigWindow::removeParamClick() {
    const int r = paramTable->currentRow();
    if (r >= 0) paramTable->removeRow(r);
}
