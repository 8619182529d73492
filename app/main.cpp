// The workbench's first window: databases and their tables on the left, the
// chosen table in a grid. The full main window replaces it.
#include <QApplication>
#include <QHeaderView>
#include <QMainWindow>
#include <QMessageBox>
#include <QSplitter>
#include <QStatusBar>
#include <QTableView>
#include <QTreeWidget>
#include <memory>

#include "engine/session.h"
#include "engine/table.h"
#include "tablemodel.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("TRV40 v4.3");
    trv::Session& session = trv::Session::instance();
    session.open();

    QMainWindow win;
    win.setWindowTitle("TRV40 v4.3");
    win.setMinimumSize(400, 300);
    auto* split = new QSplitter(&win);
    auto* tree = new QTreeWidget(split);
    tree->setHeaderLabel("Databases");
    auto* grid = new QTableView(split);
    grid->verticalHeader()->setDefaultSectionSize(20);
    split->setStretchFactor(1, 1);
    win.setCentralWidget(split);
    win.resize(1000, 640);

    for (const auto& name : session.databaseNames()) {
        auto* db = new QTreeWidgetItem(tree, {QString::fromStdString(name)});
        try {
            for (const auto& t : session.tableNames(name)) new QTreeWidgetItem(db, {QString::fromStdString(t)});
        } catch (const std::exception& e) {
            db->setToolTip(0, QString::fromStdString(e.what()));
        }
    }
    tree->expandAll();

    std::unique_ptr<trv::Table> table;
    QObject::connect(tree, &QTreeWidget::itemDoubleClicked, &win, [&](QTreeWidgetItem* item, int) {
        if (!item->parent()) return;
        auto t = std::make_unique<trv::Table>(session);
        t->setDatabaseName(item->parent()->text(0).toStdString());
        t->setTableName(item->text(0).toStdString());
        try {
            t->open();
        } catch (const std::exception& e) {
            QMessageBox::critical(&win, "TRV40", QString::fromStdString(e.what()));
            return;
        }
        auto* old = grid->model();
        grid->setModel(new TableModel(t.get(), grid));
        delete old;
        table = std::move(t);
        win.statusBar()->showMessage(item->parent()->text(0) + "  " + item->text(0));
    });

    win.show();
    int rc = app.exec();
    delete grid->model();
    return rc;
}
