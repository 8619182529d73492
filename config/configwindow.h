#pragma once
// The engine configuration window of trvcfg: the aliases of the configuration
// file on the left, the selected one's name, driver and directory or
// connection parameters on the right. Each Save or Delete is written to the
// file at once; the rules for what can be stored live in cli/trvcfg.h.
#include <QString>
#include <QWidget>

#include "cli/trvcfg.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTableWidget;

class ConfigWindow : public QWidget {
public:
    explicit ConfigWindow(const QString& configFile, QWidget* parent = nullptr);

    const QString& configFile() const { return file_; }
    // The alias shown in the form; empty while a new one is being entered.
    const QString& editing() const { return editing_; }

    void reload(const QString& select = {});
    void newClick();
    bool saveClick();    // false when the alias was refused (the error box said why)
    void deleteClick();  // asks first
    void browseClick();
    void addParamClick();
    void removeParamClick();
    // The alias as the form holds it.
    trv::AliasEntry formEntry() const;

    QListWidget* aliasList = nullptr;
    QLineEdit* nameEdit = nullptr;
    QComboBox* driverBox = nullptr;
    QLabel* pathLabel = nullptr;
    QLineEdit* pathEdit = nullptr;
    QPushButton* browseButton = nullptr;
    QLabel* paramLabel = nullptr;
    QTableWidget* paramTable = nullptr;
    QPushButton *addParamButton = nullptr, *removeParamButton = nullptr;
    QPushButton *newButton = nullptr, *saveButton = nullptr, *deleteButton = nullptr, *closeButton = nullptr;
    QLabel* fileLabel = nullptr;

private:
    void showAlias(const trv::AliasEntry& a);
    void driverChanged();
    bool usesPath() const;

    QString file_;
    QString editing_;
    std::vector<trv::AliasEntry> aliases_;
};
