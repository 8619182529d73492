// trv40_screenshot FILE.png: the workbench as a new user first sees it with a
// table open (the aliases listed, the first alias's customer.dbf opened from
// the tree), drawn without a screen and written to FILE.png. tools/screenshot.sh
// runs it on the sample database.
#include <QApplication>
#include <QElapsedTimer>
#include <QTreeWidget>
#include <iostream>

#include "app/mainwindow.h"
#include "engine/session.h"

namespace {
QTreeWidgetItem* child(QTreeWidgetItem* node, const QString& text) {
    for (int i = 0; i < node->childCount(); ++i)
        if (node->child(i)->text(0).compare(text, Qt::CaseInsensitive) == 0) return node->child(i);
    return nullptr;
}
} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("TRV40 v4.3");
    if (argc != 2) {
        std::cerr << "usage: trv40_screenshot FILE.png\n";
        return 2;
    }
    trv::Session& session = trv::Session::instance();
    session.open();
    Tform1 w(session, {});
    w.resize(1000, 560);
    w.show();

    Explorer& ex = w.explorerBar();
    auto open = [&](QTreeWidgetItem* node) {
        ex.tree1->setCurrentItem(node);
        ex.tree1DblClick();
    };
    QTreeWidgetItem* aliases = ex.topNode(explorer::Aliases);
    open(aliases);
    QTreeWidgetItem* demo = aliases->childCount() ? aliases->child(0) : nullptr;
    if (demo) open(demo);
    QTreeWidgetItem* table = demo ? child(demo, "customer.dbf") : nullptr;
    if (!table) {
        std::cerr << "trv40_screenshot: no alias with customer.dbf in " << session.configFile() << "\n";
        return 1;
    }
    open(table);

    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 300) QApplication::processEvents();
    if (!w.grab().save(QString::fromLocal8Bit(argv[1]))) {
        std::cerr << "trv40_screenshot: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
