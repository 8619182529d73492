#pragma once
// Help: HTML pages in a "help" folder beside the help file's name, one page
// per topic ("quickstart" -> help/quickstart.html); context numbers are mapped
// to topics by help/contexts.ini ([Contexts] number=topic).
#include <QString>

namespace platform {

class Help {
public:
    void setHelpFile(const QString& path);  // e.g. program directory + "TRV40.hlp"
    const QString& helpFile() const { return file_; }
    QString helpDir() const;

    QString topicPage(const QString& topic) const;  // empty when there is no such page
    QString contextPage(int context) const;
    bool showTopic(const QString& topic) const;  // false when the page is missing or did not open
    bool showContext(int context) const;
    // The pages open in the desktop's browser, which the workbench does not own;
    // there is nothing to close.
    void quit() {}

private:
    QString file_;
};

Help& help();

} // namespace platform
