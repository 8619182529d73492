// trvcfg: with a command it edits the engine configuration from the shell
// (and needs no display); without one it opens the configuration window.
#include <QApplication>
#include <iostream>
#include <string>
#include <vector>

#include "cli/trvcfg.h"
#include "configwindow.h"
#include "engine/session.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool window = args.empty() || (args.size() == 2 && args[0] == "--config");
    if (!window) return trv::runTrvcfg(args, std::cout, std::cerr);
    QApplication app(argc, argv);
    QApplication::setApplicationName("TRV40 Engine Configuration");
    const std::string file = args.empty() ? trv::Session::defaultConfigFile() : args[1];
    ConfigWindow w(QString::fromStdString(file));
    w.show();
    return app.exec();
}
