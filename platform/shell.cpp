#include "shell.h"

#include <QDesktopServices>
#include <QProcess>
#include <QRegularExpression>
#include <QUrl>

namespace platform {

bool Shell::open(const QUrl& url) { return QDesktopServices::openUrl(url); }

bool Shell::run(const QString& program, const QStringList& args, const QString& workDir) {
    return QProcess::startDetached(program, args, workDir);
}

namespace {
Shell* current = nullptr;
}

Shell& shell() {
    static Shell desktop;
    return current ? *current : desktop;
}

void setShell(Shell* s) { current = s; }

QUrl addressUrl(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty() || t.contains(QRegularExpression("\\s"))) return {};
    static const QRegularExpression scheme("^(https?|ftp|mailto|file):", QRegularExpression::CaseInsensitiveOption);
    if (scheme.match(t).hasMatch()) return QUrl(t, QUrl::TolerantMode);
    if (t.startsWith("www.", Qt::CaseInsensitive)) return QUrl("http://" + t, QUrl::TolerantMode);
    static const QRegularExpression mail("^[^@/:]+@[^@/:]+\\.[^@/:]+$");
    if (mail.match(t).hasMatch()) return QUrl("mailto:" + t, QUrl::TolerantMode);
    return {};
}

bool openAddress(const QString& text) {
    QUrl u = addressUrl(text);
    return u.isValid() && shell().open(u);
}

} // namespace platform
