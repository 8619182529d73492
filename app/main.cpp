// The workbench program: the application title, the help file, the main window.
#include <QApplication>
#include <QDir>

#include "engine/session.h"
#include "mainwindow.h"
#include "platform/help.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("TRV40 v4.3");
    platform::help().setHelpFile(QDir(QCoreApplication::applicationDirPath()).filePath("Trv40.hlp"));
    trv::Session& session = trv::Session::instance();
    session.open();
    QStringList args = QApplication::arguments();
    args.removeFirst();
    Tform1 form1(session, args);
    form1.show();
    return app.exec();
}
