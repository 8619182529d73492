#include "mainwindow.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QProgressBar>
#include <QSplitter>
#include <QStatusBar>
#include <QPainter>
#include <QStyleOptionViewItem>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <algorithm>

#include "engine/session.h"
#include "engine/sql/query.h"
#include "engine/table.h"
#include "analysis/stats.h"
#include "controls/kxdbgrid.h"
#include "engine/types.h"
#include "fields/organiser.h"
#include "tables/addfield.h"
#include "tables/createtable.h"
#include "platform/configutil.h"
#include "platform/dialogs.h"
#include "platform/help.h"
#include "platform/inifile.h"
#include "platform/shell.h"
#include "workspace/fieldpresentation.h"
#include "workspace/tablemodel.h"
#include "workspace/workspace.h"

namespace {
const char* const LastView = "trvlast.viw";

QAction* item(QMenu* menu, const QString& caption, const char* name, bool checkable = false) {
    QAction* a = menu->addAction(caption);
    a->setObjectName(name);
    a->setCheckable(checkable);
    return a;
}
} // namespace

Tform1::Tform1(trv::Session& session, const QStringList& args, QWidget* parent)
    : QMainWindow(parent), session_(session), ws_(new Workspace(session, this)) {
    setObjectName("form1");
    // 1. ProgramDir
    ws_->ProgramDir = resolveProgramDir(QCoreApplication::applicationDirPath());
    BdePath = ws_->ProgramDir;

    auto* central = new QWidget(this);
    auto* lay = new QVBoxLayout(central);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);
    setCentralWidget(central);
    explorer_ = new Explorer(*ws_, *this, central);
    buildMenus();
    buildToolBar();
    splitter = new QSplitter(Qt::Horizontal, central);
    splitter->setChildrenCollapsible(false);
    explorer_->panel()->setMinimumWidth(1);
    splitter->addWidget(explorer_->panel());
    Panel2 = new QWidget(splitter);
    Panel2->setObjectName("Panel2");
    auto* gl = new QVBoxLayout(Panel2);
    gl->setContentsMargins(0, 0, 0, 0);
    DBGrid1 = new TKXDBGrid(Panel2);
    DBGrid1->setObjectName("DBGrid1");
    DBGrid1->setAlternatingRowColors(false);
    DBGrid1->OnDrawColumnCell = [this](QPainter& p, const QStyleOptionViewItem& o, const QModelIndex& i) {
        DBGrid1DrawColumnCell(p, o, i);
    };
    DBGrid1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(DBGrid1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        Pop1Popup();
        Pop1->popup(DBGrid1->viewport()->mapToGlobal(at));
    });
    gl->addWidget(DBGrid1);
    splitter->addWidget(Panel2);
    splitter->setStretchFactor(1, 1);
    buildStatusBar();
    connectCommands();
    connectTableTools();
    lay->addWidget(Panel1);
    lay->addWidget(splitter, 1);
    lay->addWidget(Panel4);

    // 2. Settings
    UserOptions design;
    design.bdePath = BdePath;
    applyOptions(readUserOptions(settingsFile(), design));
    // 3. The engine's idle-time call, whenever the event loop is about to wait.
    if (auto* d = QAbstractEventDispatcher::instance())
        connect(d, &QAbstractEventDispatcher::aboutToBlock, this, [this] { session_.idle(); });
    // 4. Help
    platform::help().setHelpFile(ws_->ProgramDir + "TRV40.hlp");
    // 5. Charts
#ifdef TRV_CHARTS_AVAILABLE
    ChartsAvailable = true;
#endif
    // 6.
    move(0, 0);
    // 7. MainDataSource bound to the grid
    MainDataSource = new TableModel(this);
    DBGrid1->setModel(MainDataSource);
    connect(ws_, &Workspace::dataSetsReset, this, [this] { setStatusPanel(3, QString()); });
    connect(MainDataSource, &QAbstractItemModel::modelReset, this, [this] { sizeColumns(); });
    // 8.
    ResetDataSets();
    // 9.
    setWindowTitle(QApplication::applicationName());
    // 10. Report body font comes with the report designer.
    QFont title = DBGrid1->horizontalHeader()->font();
    title.setBold(true);
    DBGrid1->horizontalHeader()->setFont(title);
    splitter->setSizes({200, 800});
    // 11.
    PreviewZoom = parseZoom(Zoom1->text());
    Zoom1->setText(zoomCaption(PreviewZoom));
    // 12.
    explorer_->initialise();
    setMinimumSize(620, 300);
    resize(1000, 640);
    qApp->installEventFilter(this);
    // 13. 14.
    platform::guarded(this, [&] { handleCommandLine(args); });
    UpdateCommandState();
}

Tform1::~Tform1() {
    qApp->removeEventFilter(this);
    DBGrid1->setModel(nullptr);
}

QString Tform1::settingsFile() const { return ws_->ProgramDir + SettingsFileName; }

void Tform1::buildMenus() {
    FileMenu = menuBar()->addMenu("&File");
    Report1 = item(FileMenu, "&Report", "Report1");
    SaveView1 = item(FileMenu, "&Save View", "SaveView1");
    SaveViewAs1 = item(FileMenu, "Save View &As", "SaveViewAs1");
    LoadView1 = item(FileMenu, "&Load View", "LoadView1");
    FileMenu->addSeparator();
    HTML1 = item(FileMenu, "&HTML", "HTML1");
    BDEConfig1 = item(FileMenu, "&BDE Config", "BDEConfig1");
    BDEConfig1->setToolTip("Open BDE\nConfiguration\nUtility");
    ExplorerBar1 = item(FileMenu, "&Explorer Bar", "ExplorerBar1");
    DropConnection1 = item(FileMenu, "&Drop Connection", "DropConnection1");
    FileMenu->addSeparator();
    Exit1 = item(FileMenu, "E&xit", "Exit1");

    ModeMenu = menuBar()->addMenu("&Mode");
    SQL1 = item(ModeMenu, "&SQL", "SQL1", true);
    VisualSQL1 = item(ModeMenu, "&Visual SQL", "VisualSQL1");
    Import1 = item(ModeMenu, "&Import", "Import1");
    Export1 = item(ModeMenu, "&Export", "Export1");
    CopyDataset1 = item(ModeMenu, "&Copy Dataset", "CopyDataset1");
    Batch1 = item(ModeMenu, "B&atch", "Batch1");
    CreateTable1 = item(ModeMenu, "&Create Table", "CreateTable1");
    Graphs1 = item(ModeMenu, "&Graphs/Charts", "Graphs1");

    TablesMenu = menuBar()->addMenu("&Tables");
    Append1 = item(TablesMenu, "&Append", "Append1");
    TableDelete1 = item(TablesMenu, "&Delete", "TableDelete1");
    Pack1 = item(TablesMenu, "&Pack", "Pack1");

    FieldsMenu = menuBar()->addMenu("F&ields");
    AddField1 = item(FieldsMenu, "&Add", "AddField1");
    FieldsMenu->addAction("&Delete");
    Organise1 = item(FieldsMenu, "&Organise", "Organise1");
    FieldsMenu->addAction("&Transpose");
    FieldOpen1 = item(FieldsMenu, "&Open", "FieldOpen1");

    IndexesMenu = menuBar()->addMenu("In&dexes");
    QMenu* add = IndexesMenu->addMenu("&Add");
    add->setObjectName("IndexAdd1");
    Ascending1 = item(add, "Ascending", "Ascending1");
    Descending1 = item(add, "Descending", "Descending1");
    Expression1 = item(add, "Expression", "Expression1");
    CaseInsensitive1 = item(add, "Case Insensitive", "CaseInsensitive1");
    Unique1 = item(add, "Unique", "Unique1");
    IndexDelete1 = item(IndexesMenu, "&Delete", "IndexDelete1");
    Regenerate1 = item(IndexesMenu, "&Regenerate", "Regenerate1");

    FilterMenu = menuBar()->addMenu("Filte&r");
    EditFilter1 = item(FilterMenu, "&Edit Filter", "EditFilter1");
    FilterCase1 = item(FilterMenu, "&Case Insensitive", "FilterCase1", true);
    PartialCompare1 = item(FilterMenu, "&Partial Compare", "PartialCompare1", true);
    PartialCompare1->setChecked(true);

    OptionsMenu = menuBar()->addMenu("&Options");
    Hints1 = item(OptionsMenu, "H&ints", "Hints1", true);
    Font1 = item(OptionsMenu, "&Font", "Font1");
    ThreeD1 = item(OptionsMenu, "Three-&D", "ThreeD1", true);
    ThreeD1->setChecked(true);
    TXTFiles1 = item(OptionsMenu, "&TXT Files", "TXTFiles1", true);
    Zoom1 = item(OptionsMenu, "&Zoom 75", "Zoom1");
    ROnly1 = item(OptionsMenu, "&Read Only", "ROnly1", true);
    ShowDel1 = item(OptionsMenu, "&Show Deleted", "ShowDel1", true);
    sys1 = item(OptionsMenu, "Show S&ys Files", "sys1", true);
    FullScreen1 = item(OptionsMenu, "Ful&l Screen", "FullScreen1", true);

    HelpMenu = menuBar()->addMenu("&Help");
    Help1 = item(HelpMenu, "&Help", "Help1");
    About1 = item(HelpMenu, "&About", "About1");

    auto on = [this](QAction* a, void (Tform1::*f)()) {
        connect(a, &QAction::triggered, this, [this, f] { platform::guarded(this, [this, f] { (this->*f)(); }); });
    };
    on(BDEConfig1, &Tform1::BDEConfigClick);
    on(ExplorerBar1, &Tform1::ExplorerBarClick);
    on(DropConnection1, &Tform1::DropConnectionClick);
    connect(Exit1, &QAction::triggered, this, &QWidget::close);
    connect(TableDelete1, &QAction::triggered, this,
            [this] { platform::guarded(this, [this] { explorer_->DeleteTableClick(); }); });
    connect(Hints1, &QAction::triggered, this, [this] { UpdateCommandState(); });
    on(Font1, &Tform1::FontClick);
    on(ThreeD1, &Tform1::ThreeDClick);
    on(Zoom1, &Tform1::ZoomClick);
    on(ROnly1, &Tform1::ReadOnlyClick);
    on(ShowDel1, &Tform1::ShowDeletedClick);
    on(FullScreen1, &Tform1::FullScreenClick);
    on(Help1, &Tform1::HelpClick);
    on(About1, &Tform1::AboutClick);

    Pop1 = new QMenu(this);
    Pop1->setObjectName("Pop1");
    Hide1 = item(Pop1, "&Hide", "Hide1");
    Detail1 = item(Pop1, "&Detail", "Detail1");
    Decimals1 = item(Pop1, "&0.00", "Decimals1");
    Properties1 = item(Pop1, "&Properties", "Properties1");
    Refresh1 = item(Pop1, "&Refresh", "Refresh1");
    Open1 = item(Pop1, "&Open", "Open1");
    Pop1->addMenu(explorer_->indexes2);
    on(Hide1, &Tform1::HideClick);
    on(Decimals1, &Tform1::DecimalsClick);
    on(Refresh1, &Tform1::RefreshClick);
    on(Open1, &Tform1::OpenClick);
    on(Properties1, &Tform1::PropertiesClick);
    connect(ws_, &Workspace::fieldSettingsChanged, this, [this] { DBGrid1->viewport()->update(); });
    on(FieldOpen1, &Tform1::OpenClick);
    on(Organise1, &Tform1::OrganiseClick);
    on(CreateTable1, &Tform1::CreateTableClick);
    on(AddField1, &Tform1::AddFieldClick);
}

QToolButton* Tform1::speedButton(const char* name, const QString& text, const QString& hint, QAction* action) {
    auto* b = new QToolButton(Panel1);
    b->setObjectName(name);
    b->setText(text);
    b->setToolTip(hint);
    b->setAutoRaise(true);
    b->setFixedHeight(24);
    if (action) connect(b, &QToolButton::clicked, action, &QAction::trigger);
    Panel1->layout()->addWidget(b);
    return b;
}

void Tform1::buildToolBar() {
    Panel1 = new QFrame(centralWidget());
    Panel1->setObjectName("Panel1");
    static_cast<QFrame*>(Panel1)->setFrameShape(QFrame::StyledPanel);
    Panel1->setFixedHeight(28);
    auto* l = new QHBoxLayout(Panel1);
    l->setContentsMargins(2, 1, 2, 1);
    l->setSpacing(1);
    SpdXplore = speedButton("SpdXplore", "Explorer", "Open/Close \nExporer Bar", ExplorerBar1);
    speedload = speedButton("speedload", "Load", "Load a \n*.viw file", LoadView1);
    speedsave = speedButton("speedsave", "Save", "Save a Snapshot\nof the current settings\nto a *.viw File", SaveView1);
    speedsetup = speedButton("speedsetup", "Report", "Setup Report Format\n& Layout", Report1);
    speedhtml = speedButton("speedhtml", "HTML", "Open HTML\nDesigner", HTML1);
    speedbatch = speedButton("speedbatch", "Batch", "Batch \nOperations", Batch1);
    speedsql = speedButton("speedsql", "SQL", "SQL Dialog", SQL1);
    speedfilter = speedButton("speedfilter", "Filter", "Filter\nDialog");
    speedorg = speedButton("speedorg", "Fields", "Fields\nOrganiser", Organise1);
    speedxtab = speedButton("speedxtab", "XTab", "Visual XTab", VisualSQL1);
    speedgraph = speedButton("speedgraph", "Graphs", "Graphs/\nCharts", Graphs1);
    RxSpeedButton1 = speedButton("RxSpeedButton1", "Full Screen", "Toggle\nFull-Screen\nDisplay", FullScreen1);
    speedhelp = speedButton("speedhelp", "Help", "Quick\nStart\nHelp", Help1);
    l->addStretch(1);
    captionLabel = new QLabel("TRV40  ", Panel1);
    captionLabel->setObjectName("caption");
    QFont f = captionLabel->font();
    f.setBold(true);
    captionLabel->setFont(f);
    l->addWidget(captionLabel);
}

void Tform1::buildStatusBar() {
    Panel4 = new QWidget(centralWidget());
    Panel4->setObjectName("Panel4");
    auto* l = new QHBoxLayout(Panel4);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
    gauge1 = new QProgressBar(Panel4);
    gauge1->setObjectName("gauge1");
    gauge1->setRange(0, 100);
    gauge1->setTextVisible(false);
    l->addWidget(gauge1);
    Stat1 = new QStatusBar(Panel4);
    Stat1->setObjectName("Stat1");
    Stat1->setSizeGripEnabled(false);
    const char* texts[5] = {"F1=Help", "DB:", "Tbl:", "Index:", "View"};
    const int widths[5] = {60, 200, 100, 100, 200};
    for (int i = 0; i < 5; ++i) {
        statPanels[i] = new QLabel(texts[i], Stat1);
        statPanels[i]->setFrameShape(QFrame::Panel);
        statPanels[i]->setFrameShadow(QFrame::Sunken);
        statPanels[i]->setFixedWidth(widths[i]);
        Stat1->addWidget(statPanels[i], i == 4 ? 1 : 0);
    }
    l->addWidget(Stat1, 1);
    Panel4->setFixedHeight(24);
}

UserOptions Tform1::currentOptions() const {
    UserOptions o;
    o.hints = Hints1->isChecked();
    o.readOnly = ROnly1->isChecked();
    o.threeD = ThreeD1->isChecked();
    o.zoom = QString::number(PreviewZoom);
    const QFont f = font();
    o.fontSize = f.pointSize() > 0 ? f.pointSize() : 8;
    o.fontName = f.family();
    o.bdePath = BdePath;
    return o;
}

void Tform1::applyOptions(const UserOptions& o) {
    Hints1->setChecked(o.hints);
    ROnly1->setChecked(o.readOnly);
    ThreeD1->setChecked(o.threeD);
    Zoom1->setText(o.zoom);
    QFont f(o.fontName, o.fontSize);
    setFont(f);
    BdePath = o.bdePath;
    ws_->ReadOnlyData = o.readOnly;
    ThreeDCells = o.threeD;
}

void Tform1::handleCommandLine(const QStringList& args) {
    if (args.isEmpty()) {
        if (QFileInfo::exists(ws_->ProgramDir + LastView)) LoadView(ws_->ProgramDir + LastView);
        return;
    }
    const QFileInfo fi(args.first());
    const QString ext = fi.suffix().toLower();
    if (ext == "viw") {
        LoadView(fi.absoluteFilePath());
    } else if (ext == "dbf" || ext == "db") {
        QString dir = fi.absolutePath();
        if (!dir.endsWith('/')) dir += '/';
        ws_->CurrentAlias = dir;
        explorer_->OpenTable(dir, fi.fileName(), QString());
    }
}

void Tform1::sizeColumns() {
    // Columns as wide as the field holds (or its label needs), within reason;
    // measured from the definitions, so no record is read for it.
    const QFontMetrics body(DBGrid1->font()), title(DBGrid1->horizontalHeader()->font());
    for (int i = 0; i < MainDataSource->columnCount(); ++i) {
        const trv::Field& f = *MainDataSource->fieldAt(i);
        // Dates and times are shown wider than they are stored.
        int chars = trv::isBlobType(f.dataType()) ? 10 : std::clamp(f.size(), 4, 40);
        if (f.dataType() == trv::FieldType::Date) chars = 11;
        if (f.dataType() == trv::FieldType::Time) chars = 13;
        if (f.dataType() == trv::FieldType::DateTime) chars = 24;
        int w = std::max(body.averageCharWidth() * chars,
                         title.horizontalAdvance(QString::fromStdString(f.displayLabel()))) + 12;
        DBGrid1->setColumnWidth(i, w);
    }
}

void Tform1::LoadView(const QString&) {
    // View files are read by the view-file code, which is not part of the
    // workbench yet; nothing is loaded.
}

void Tform1::ResetDataSets() { ws_->ResetDataSets(); }

QString Tform1::GetDriverType(const QString& alias) const { return ws_->GetDriverType(alias); }

bool Tform1::showSysFiles() const { return sys1->isChecked(); }

void Tform1::setStatusPanel(int panel, const QString& text) {
    if (panel >= 0 && panel < 5) statPanels[panel]->setText(text);
}

QString Tform1::statusPanel(int panel) const { return panel >= 0 && panel < 5 ? statPanels[panel]->text() : QString(); }

void Tform1::UpdateCommandState() {
    trv::Table& table = ws_->CurrentTable();
    CommandInputs in;
    in.aliasSet = !ws_->CurrentAlias.isEmpty();
    in.standard = GetDriverType(ws_->CurrentAlias) == "STANDARD";
    in.tableOpen = table.active() && table.fieldCount() > 0;
    trv::Query& query = ws_->CurrentQuery();
    in.queryOpen = query.active() && query.fieldCount() > 0;
    const trv::TableType type = table.store() ? table.store()->type() : table.tableType();
    in.tableIsDBase = type == trv::TableType::DBase || type == trv::TableType::FoxPro;
    in.chartsAvailable = ChartsAvailable;
    in.databaseName = QString::fromStdString(ws_->CurrentDataSet() == &query ? query.databaseName()
                                                                              : table.databaseName());
    in.tableName = QString::fromStdString(table.tableName());
    in.indexName = QString::fromStdString(table.indexName());
    in.viewFile = ws_->CurrentViewFile;
    in.panel2 = statusPanel(2);
    state_ = computeCommandState(in);
    const CommandState& s = state_;

    ModeMenu->menuAction()->setEnabled(s.mode);
    VisualSQL1->setEnabled(s.visualSql);
    TablesMenu->menuAction()->setEnabled(s.tables);
    Pack1->setEnabled(s.pack);
    IndexesMenu->menuAction()->setEnabled(s.indexes);
    FieldsMenu->menuAction()->setEnabled(s.fields);
    Report1->setEnabled(s.report);
    HTML1->setEnabled(s.html);
    SaveView1->setEnabled(s.saveView);
    Export1->setEnabled(s.exportData);
    FilterMenu->menuAction()->setEnabled(s.filter);
    Graphs1->setEnabled(s.graphs);
    ShowDel1->setEnabled(s.showDeleted);

    DBGrid1->setVisible(s.gridVisible);
    MainDataSource->setDataSet(s.sourceEnabled ? ws_->CurrentDataSet() : nullptr);
    MainDataSource->setReadOnly(ws_->ReadOnlyData);

    speedload->setEnabled(s.speedload);
    SpdXplore->setEnabled(s.spdXplore);
    speedsave->setEnabled(s.speedsave);
    speedsql->setEnabled(s.speedsql);
    speedxtab->setEnabled(s.speedxtab);
    speedbatch->setEnabled(s.speedbatch);
    speedhtml->setEnabled(s.speedhtml);
    speedorg->setEnabled(s.speedorg);
    speedsetup->setEnabled(s.speedsetup);
    speedfilter->setEnabled(s.speedfilter);
    speedgraph->setEnabled(s.speedgraph);

    gauge1->setValue(0);
    gauge1->setFixedWidth(0);
    gauge1->setVisible(false);

    ThreeDCells = ThreeD1->isChecked();
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();

    setStatusPanel(1, s.panel1);
    setStatusPanel(2, s.panel2);
    if (s.setPanel3) setStatusPanel(3, s.panel3);
    setStatusPanel(4, s.panel4);
    if (s.applyFilterOptions) platform::guarded(this, [this] { ApplyFilterOptions(); });
}

bool Tform1::eventFilter(QObject* o, QEvent* e) {
    // Options > Hints: no tool-tips while it is off.
    if (e->type() == QEvent::ToolTip && !Hints1->isChecked()) return true;
    if (e->type() == QEvent::MouseButtonRelease && o->isWidgetType() &&
        (o == Stat1 || static_cast<QWidget*>(o)->parentWidget() == Stat1))
        platform::guarded(this, [this] { StatBarClick(); });
    return QMainWindow::eventFilter(o, e);
}

void Tform1::BDEConfigClick() {
    const QString dllPath = QString::fromStdString(session_.config().read("Engine", "DLLPATH"));
    BdePath = platform::findConfigUtilityDir(dllPath, platform::ConfigUtilityProgram, BdePath);
    // A missing utility is not reported.
    platform::shell().run(QDir(BdePath).filePath(platform::ConfigUtilityProgram), {}, BdePath);
}

void Tform1::ExplorerBarClick() {
    QList<int> sizes = splitter->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    const int w = sizes.value(0) < 200 ? 200 : 1;
    splitter->setSizes({w, std::max(0, total - w)});
}

void Tform1::DropConnectionClick() {
    ws_->CurrentAlias.clear();
    ResetDataSets();
    session_.dropInactiveConnections();
    UpdateCommandState();
}

void Tform1::FontClick() {
    QFont f = font();
    if (!platform::dialogs().chooseFont(this, f, 5, 12)) return;
    setFont(f);
    DBGrid1->setFont(f);
    QFont title = f;
    title.setBold(true);
    DBGrid1->horizontalHeader()->setFont(title);
    update();
}

void Tform1::ThreeDClick() {
    ThreeDCells = ThreeD1->isChecked();
    if (ThreeDCells) DBGrid1->setCellstyle(csNone);
    DBGrid1->viewport()->update();
}

void Tform1::ZoomClick() {
    PreviewZoom = nextZoom(PreviewZoom);
    Zoom1->setText(zoomCaption(PreviewZoom));
}

void Tform1::ReadOnlyClick() {
    ws_->ReadOnlyData = ROnly1->isChecked();
    UpdateCommandState();
}

void Tform1::ShowDeletedClick() { SetShowDeleted(ShowDel1->isChecked()); }

void Tform1::FullScreenClick() {
    if (FullScreen1->isChecked()) {
        Panel4->setFixedHeight(0);
        Panel1->setFixedHeight(0);
    } else {
        Panel4->setFixedHeight(27);
        Panel1->setFixedHeight(35);
    }
    showMaximized();
}

void Tform1::DBGrid1DrawColumnCell(QPainter& p, const QStyleOptionViewItem& option, const QModelIndex& index) {
    DBGrid1->setCellstyle(csNone);
    const trv::Field* f = MainDataSource->fieldAt(index.column());
    if (!f || !isPaintedType(f->dataType())) return;
    const trv::Value* v = MainDataSource->cellValue(index);
    const bool selected = option.state & QStyle::State_Selected;
    const CellPaint cp =
        cellPaint(f->dataType(), v ? *v : trv::Value(), ws_->settingFor(f->tag()), selected, ThreeDCells);
    DBGrid1->setCellstyle(cp.frame);
    const QPalette& pal = option.palette;
    p.fillRect(option.rect, pal.color(selected ? QPalette::Highlight : QPalette::Base));
    QColor colour = Qt::black;
    switch (cp.colour) {
    case CellColour::Red: colour = Qt::red; break;
    case CellColour::Blue: colour = Qt::blue; break;
    case CellColour::HighlightText: colour = pal.color(QPalette::HighlightedText); break;
    case CellColour::Black: break;
    }
    p.setPen(colour);
    p.setFont(option.font);
    p.setClipRect(option.rect);
    const int w = p.fontMetrics().horizontalAdvance(cp.text);
    const QRect r = option.rect;
    p.drawText(QRect(r.right() + 1 - (w + 2), r.top() + 2, w, r.height() - 2), Qt::AlignLeft | Qt::AlignTop, cp.text);
}

trv::Field* Tform1::selectedField() const {
    const QModelIndex cur = DBGrid1->currentIndex();
    return MainDataSource->fieldAt(cur.isValid() ? cur.column() : 0);
}

void Tform1::Pop1Popup() {
    const trv::Field* f = selectedField();
    const GridPopupState s = gridPopupState(f ? std::optional(f->dataType()) : std::nullopt,
                                            ws_->CurrentDataSet() == &ws_->CurrentTable(), GridWindows{.statistics = true});
    Hide1->setEnabled(s.hide);
    Detail1->setEnabled(s.detail);
    Decimals1->setEnabled(s.decimals);
    Properties1->setEnabled(s.properties);
    Refresh1->setEnabled(s.refresh);
    Open1->setEnabled(s.open);
    explorer_->indexes2->menuAction()->setEnabled(s.indexes);
}

void Tform1::HideClick() {
    trv::Field* f = selectedField();
    if (!f) return;
    // The grid never loses its last column.
    if (MainDataSource->columnCount() <= 1) return;
    f->setVisible(false);
}

void Tform1::DecimalsClick() {
    const trv::Field* f = selectedField();
    if (!f) return;
    if (FieldSetting* s = ws_->settingAt(f->tag())) s->Decimals = 2;
    DBGrid1->viewport()->update();
}

void Tform1::PropertiesClick() {
    const trv::Field* f = selectedField();
    if (f) Tstats::showFor(*ws_, QString::fromStdString(f->name()), true);
}

void Tform1::RefreshClick() {
    if (ws_->CurrentDataSet() == &ws_->CurrentTable()) ws_->CurrentTable().refresh();
    UpdateCommandState();
}

void Tform1::OpenClick() {
    const trv::Field* f = selectedField();
    if (!f || f->dataType() != trv::FieldType::String) return;  // the viewers come with their windows
    const QModelIndex cur = DBGrid1->currentIndex();
    if (!cur.isValid()) return;
    const trv::Value* v = MainDataSource->cellValue(MainDataSource->index(cur.row(), MainDataSource->columnOf(f)));
    if (!v || v->isNull()) return;
    const QString text = QString::fromStdString(v->toText()).trimmed();
    const QString target = openTarget(text);
    if (target.isEmpty()) return;
    if (!platform::shell().open(QUrl(target, QUrl::TolerantMode))) platform::showMessage(this, "Cannot open " + text + "!");
}

void Tform1::OrganiseClick() {
    if (MainDataSource->columnCount() == 0) return;
    Torgfrm org(*ws_, this);
    org.OnShowStatistics = [this](trv::Field& f) -> QWidget* {
        return Tstats::showFor(*ws_, QString::fromStdString(f.name()), false);
    };
    org.exec();
    DBGrid1->viewport()->update();
}

void Tform1::CreateTableClick() {
    QTreeWidget* tree = explorer_->tree1;
    // A new table goes under its database's node.
    QTreeWidgetItem* node = tree->currentItem();
    while (node && explorer::level(node) >= 2) node = node->parent();
    if (node) tree->setCurrentItem(node);
    Tcrtbl w(*ws_, this);
    w.exec();
    if (!w.CreatedTable.isEmpty()) {
        if (node) node->addChild(new QTreeWidgetItem(QStringList{w.CreatedTable}));
        explorer_->OpenTable(ws_->CurrentAlias, w.CreatedTable, QString());
    }
    UpdateCommandState();
}

void Tform1::AddFieldClick() {
    if (!ws_->CurrentTable().active() || ws_->CurrentDataSet() != &ws_->CurrentTable()) return;
    Taddfrm w(*ws_, this);
    w.exec();
    UpdateCommandState();
}

void Tform1::HelpClick() { platform::help().showTopic("quickstart"); }

QString Tform1::aboutText() const {
    const QDateTime built = QFileInfo(QCoreApplication::applicationFilePath()).lastModified();
    return QApplication::applicationName() + "\n" + "Build " + built.toString("yyyy.MM.dd");
}

void Tform1::AboutClick() { platform::showMessage(this, aboutText()); }

void Tform1::closeEvent(QCloseEvent* e) {
    if (closed_) {
        e->accept();
        return;
    }
    trv::DataSet* ds = ws_->CurrentDataSet();
    if (ds && ds->active() && ds->state() != trv::DataSetState::Browse) {
        try {
            ds->post();
        } catch (const std::exception& ex) {
            // The edit could not be stored: say why and stay open, so that
            // what the user typed is not silently thrown away.
            platform::showError(this, QString::fromUtf8(ex.what()));
            e->ignore();
            return;
        }
    }
    // The last view is written by the view-file code once it exists; until then
    // an existing one is left alone while a dataset is open.
    if (!(ds && ds->active())) QFile::remove(ws_->ProgramDir + LastView);
    writeUserOptions(settingsFile(), currentOptions(), PreviewZoom);
    platform::help().quit();
    closed_ = true;
    ws_->CurrentTable().close();
    ws_->CurrentQuery().close();
    ResetDataSets();
    e->accept();
}
