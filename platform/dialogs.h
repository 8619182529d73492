#pragma once
// Every message box and common dialog of the workbench goes through one
// Dialogs object, so a test can answer them without a user.
#include <QPoint>
#include <QString>
#include <exception>
#include <optional>

class QFont;
class QWidget;

namespace platform {

enum class MsgIcon { None, Information, Warning, Error, Confirmation };

// Buttons; combined with |, and returned one at a time.
enum MsgButton : int { NoButton = 0, Yes = 1, No = 2, Ok = 4, Cancel = 8 };

struct Message {
    QString text;               // "\n" separates lines
    MsgIcon icon = MsgIcon::Information;
    int buttons = Ok;
    std::optional<QPoint> position;  // top-left corner on the screen; centred when absent
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Returns the button chosen; Cancel (or No when there is no Cancel) when closed otherwise.
    virtual int message(QWidget* parent, const Message& m) = 0;
    // filter is "Description|patterns|Description|patterns"; empty result = cancelled.
    virtual QString openFileName(QWidget* parent, const QString& filter, const QString& dir) = 0;
    // An existing directory; empty = cancelled.
    virtual QString chooseDirectory(QWidget* parent, const QString& dir);
    // A file to write: title, pipe filter as above, the extension added to a
    // name typed without one ("TXT"), the folder must exist; empty = cancelled.
    virtual QString saveFileName(QWidget* parent, const QString& title, const QString& filter,
                                 const QString& defaultExt, const QString& dir);
    // Preset with font; sizes outside [minSize, maxSize] are brought inside.
    virtual bool chooseFont(QWidget* parent, QFont& font, int minSize, int maxSize) = 0;
};

// The dialogs in use; setDialogs(nullptr) restores the real ones.
Dialogs& dialogs();
void setDialogs(Dialogs* d);

int messageDlg(QWidget* parent, const QString& text, MsgIcon icon, int buttons,
               std::optional<QPoint> position = std::nullopt);
void showMessage(QWidget* parent, const QString& text);
// The application's error box: an engine or conversion error's own text.
void showError(QWidget* parent, const QString& text);

// Runs a command; an exception escaping it is shown in the error box and the
// window that ran it stays usable.
template <class F> void guarded(QWidget* parent, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        showError(parent, QString::fromUtf8(e.what()));
    }
}

// "Tables|*.db*|All Files|*.*" as a file dialog filter. Patterns match either
// case, as they did where these filters were written.
QString qtFileFilter(const QString& pipeFilter);

} // namespace platform
