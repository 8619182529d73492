#pragma once
// Tform1: the main window. It owns the workspace state (the current database
// and dataset), the user options, the explorer bar and the grid; every other
// window is opened from its menus, tool bar, tree or grid pop-up.
#include <QMainWindow>
#include <QStringList>
#include <functional>

#include "commandstate.h"
#include "usersettings.h"
#include "workspace/explorer.h"

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QSplitter;
class QStatusBar;
class QModelIndex;
class QPainter;
class QStyleOptionViewItem;
class QToolButton;
class TKXDBGrid;
class TableModel;
class Workspace;
namespace trv {
class Field;
class Session;
class Table;
}

class Tform1 : public QMainWindow, public ExplorerHost {
public:
    // args: the command line without the program name.
    Tform1(trv::Session& session, const QStringList& args, QWidget* parent = nullptr);
    ~Tform1() override;

    Workspace& ws() const { return *ws_; }
    Explorer& explorerBar() const { return *explorer_; }

    // Program-wide options.
    bool ThreeDCells = true;
    int PreviewZoom = 100;
    QString BdePath;
    bool ChartsAvailable = false;
    QString settingsFile() const;

    void ResetDataSets();
    void UpdateCommandState() override;
    QString GetDriverType(const QString& alias) const;
    const CommandState& commandState() const { return state_; }

    // ExplorerHost
    void setStatusPanel(int panel, const QString& text) override;
    bool showSysFiles() const override;
    void LoadView(const QString& path) override;
    QWidget* hostWindow() override { return this; }
    QString statusPanel(int panel) const;

    // Commands
    void BDEConfigClick();
    void ExplorerBarClick();
    void DropConnectionClick();
    void FontClick();
    void ZoomClick();
    void ReadOnlyClick();
    void ThreeDClick();
    void ShowDeletedClick();

    // Filter, index and field commands (app/commands.cpp).
    void ApplyFilterOptions();
    void FilterMenuPopup();     // Case Insensitive's enabling by table type
    void EditFilterClick();     // the filter dialog of the current dataset
    void SQLClick();            // the SQL dialog
    void SetShowDeleted(bool show);
    void StatBarClick();        // an expression index's expression
    void IndexesMenuPopup();    // enabling and captions by the selected field and table type
    void IndexClick(int tag);   // 1-5 add an index of that kind, 6 deletes the current one
    void DeleteIndex(const QString& index, const QString& table);
    void AddIndex(const QString& name, const QString& fields, int kind);
    void PackClick(int tag);    // 1 pack, 2 regenerate the indexes
    void FieldsMenuPopup();
    void FieldDeleteClick();
    // Runs work on the closed-or-open main table with the grid let go and
    // the user's field presentation kept: the table is opened again and the
    // presentation put back whether or not work succeeds; its error follows.
    void restructure(const std::function<void(trv::Table&)>& work);
    // The transpose window, once the workbench has one; Fields > Transpose
    // stays disabled until then.
    std::function<void(trv::Field&)> TransposeWindow;

    void FullScreenClick();
    void HelpClick();
    void AboutClick();
    QString aboutText() const;

    // The grid: its cell painting and its pop-up Pop1.
    void DBGrid1DrawColumnCell(QPainter& p, const QStyleOptionViewItem& option, const QModelIndex& index);
    trv::Field* selectedField() const;
    void Pop1Popup();  // enabling by the selected field's type, as the menu opens
    void HideClick();
    void DecimalsClick();
    void PropertiesClick();  // the statistics window of the selected field
    void RefreshClick();
    void OpenClick();
    void OrganiseClick();  // the fields organiser, modal
    void CreateTableClick();  // the create-table window; the new table is opened
    void AddFieldClick();     // the add-field window over the open table
    // The table tools (app/tabletools.cpp), each a modal window.
    void ImportClick();
    void ExportClick();
    void CopyDatasetClick();
    void AppendClick();
    void BatchClick();

    // Widgets and actions, by their names.
    QWidget* Panel1 = nullptr;  // tool bar
    QLabel* captionLabel = nullptr;
    QSplitter* splitter = nullptr;
    QWidget* Panel2 = nullptr;  // grid panel
    TKXDBGrid* DBGrid1 = nullptr;
    TableModel* MainDataSource = nullptr;
    QWidget* Panel4 = nullptr;  // progress bar and status bar
    QProgressBar* gauge1 = nullptr;
    QStatusBar* Stat1 = nullptr;
    QLabel* statPanels[5] = {};
    QMenu *FileMenu = nullptr, *ModeMenu = nullptr, *TablesMenu = nullptr, *FieldsMenu = nullptr,
          *IndexesMenu = nullptr, *FilterMenu = nullptr, *OptionsMenu = nullptr, *HelpMenu = nullptr;
    QMenu* Pop1 = nullptr;  // the grid's
    QAction *Hide1, *Detail1, *Decimals1, *Properties1, *Refresh1, *Open1, *FieldOpen1;
    QAction* Organise1;
    QAction* AddField1;
    QAction *Report1, *SaveView1, *SaveViewAs1, *LoadView1, *HTML1, *BDEConfig1, *ExplorerBar1,
        *DropConnection1, *Exit1;
    QAction *SQL1, *VisualSQL1, *Import1, *Export1, *CopyDataset1, *Batch1, *CreateTable1, *Graphs1;
    QAction *Append1, *TableDelete1, *Pack1;
    QAction *Hints1, *Font1, *ThreeD1, *TXTFiles1, *Zoom1, *ROnly1, *ShowDel1, *sys1, *FullScreen1;
    QAction *Help1, *About1;
    QAction *EditFilter1, *FilterCase1, *PartialCompare1;
    QAction *Ascending1, *Descending1, *Expression1, *CaseInsensitive1, *Unique1, *IndexDelete1, *Regenerate1;
    QAction *FieldDelete1, *Transpose1;
    QToolButton *SpdXplore, *speedload, *speedsave, *speedsetup, *speedhtml, *speedbatch, *speedsql,
        *speedfilter, *speedorg, *speedxtab, *speedgraph, *RxSpeedButton1, *speedhelp;

protected:
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    void buildMenus();
    void buildToolBar();
    void buildStatusBar();
    void connectCommands();  // the Filter, Indexes and Fields items, speedfilter, the status bar
    void connectTableTools();  // Import, Export, Copy Dataset, Append, Batch, Transpose
    void applyOptions(const UserOptions& o);
    UserOptions currentOptions() const;
    void handleCommandLine(const QStringList& args);
    void sizeColumns();
    QToolButton* speedButton(const char* name, const QString& text, const QString& hint, QAction* action = nullptr);

    trv::Session& session_;
    Workspace* ws_;
    Explorer* explorer_;
    CommandState state_;
    bool closed_ = false;
};
