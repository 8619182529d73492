#include "help.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include "inifile.h"
#include "shell.h"

namespace platform {

void Help::setHelpFile(const QString& path) { file_ = path; }

QString Help::helpDir() const {
    return file_.isEmpty() ? QString() : QFileInfo(file_).absoluteDir().filePath("help");
}

QString Help::topicPage(const QString& topic) const {
    if (file_.isEmpty() || topic.isEmpty()) return {};
    // Topic names are single words; anything else is not a page name.
    for (QChar c : topic)
        if (!c.isLetterOrNumber() && c != '_' && c != '-') return {};
    QString page = QDir(helpDir()).filePath(topic.toLower() + ".html");
    return QFileInfo::exists(page) ? page : QString();
}

QString Help::contextPage(int context) const {
    if (file_.isEmpty()) return {};
    IniFile map(QDir(helpDir()).filePath("contexts.ini"));
    return topicPage(map.readString("Contexts", QString::number(context)));
}

bool Help::showTopic(const QString& topic) const {
    QString page = topicPage(topic);
    return !page.isEmpty() && shell().open(QUrl::fromLocalFile(page));
}

bool Help::showContext(int context) const {
    QString page = contextPage(context);
    return !page.isEmpty() && shell().open(QUrl::fromLocalFile(page));
}

Help& help() {
    static Help h;
    return h;
}

} // namespace platform
