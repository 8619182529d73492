#pragma once
// Tsqlfrm: the small non-modal window that edits the current dataset's
// filter (filter mode) or writes and runs an SQL statement on the current
// database (SQL mode), whose rows then show in the main grid. A dialog
// belongs to a dataset and goes with it.
#include <QPointer>
#include <QWidget>

class ExplorerHost;
class QPlainTextEdit;
class QToolButton;
class Workspace;

class Tsqlfrm : public QWidget {
    Q_OBJECT
public:
    // Filter mode: the current dataset's dialogs are closed and a new one of
    // its own is shown.
    static Tsqlfrm* openFilter(Workspace& ws, ExplorerHost& host);
    // SQL mode: the current query's dialogs are closed and a new one,
    // belonging to the current dataset, is shown.
    static Tsqlfrm* openSql(Workspace& ws, ExplorerHost& host);
    // The open dialogs belonging to a dataset's Qt object.
    static QList<Tsqlfrm*> dialogsOf(const QObject* owner);

    Tsqlfrm(Workspace& ws, ExplorerHost& host, QObject* owner, QWidget* parent);
    ~Tsqlfrm() override;

    void setMode(int mode);  // also the program-wide mode
    QObject* owner() const { return owner_; }

    void xbtnClick();       // Apply, by the program-wide mode
    void ybtnClick();       // Clear
    void xabortbtnClick();  // Close
    void spdhelpClick();    // Help, also F1

    QToolButton *spdhelp = nullptr, *xbtn = nullptr, *ybtn = nullptr, *xabortbtn = nullptr;
    QPlainTextEdit* Memo1 = nullptr;

protected:
    void showEvent(QShowEvent* e) override;
    void changeEvent(QEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void applyFilter();
    void applySql();
    bool handleKey(int key);  // F1 and Escape; true when taken

    Workspace& ws_;
    ExplorerHost& host_;
    QPointer<QObject> owner_;
};
