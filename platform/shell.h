#pragma once
// The desktop's "open": web and mail addresses, files, and starting our
// helper programs. Tests replace the Shell to see what would be opened.
#include <QString>
#include <QStringList>

class QUrl;

namespace platform {

class Shell {
public:
    virtual ~Shell() = default;
    virtual bool open(const QUrl& url);
    // Starts program detached in workDir; false when it could not be started.
    virtual bool run(const QString& program, const QStringList& args, const QString& workDir);
};

Shell& shell();
void setShell(Shell* s);  // nullptr restores the desktop's

// The URL a text names when it is a web or mail address ("www.x.org",
// "http://...", "name@host.org", "mailto:..."); an invalid URL otherwise.
QUrl addressUrl(const QString& text);
// Opens a web or mail address; false when the text is neither or nothing opened it.
bool openAddress(const QString& text);

} // namespace platform
