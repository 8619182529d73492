/*
 * Builds the filter and SQL window: a bar of four tool buttons above a text box. openFilter and
 * openSql delete the open dialogs of a dataset or query object, then create a window and call
 * setMode, which also sets the program-wide mode that Apply and Help read in every window. Apply
 * passes the text to the sqldialog functions under a busy pointer; for SQL, a StatementAbort hooks
 * the session's cancel callback for that statement only. A window deletes itself when closed, and
 * also when its owner object, if it has one, is destroyed.
 */
#include "sqldialog.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QKeyEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "engine/dataset.h"
#include "engine/session.h"
#include "platform/dialogs.h"
#include "platform/help.h"
#include "sqldialoglogic.h"
#include "workspace/explorer.h"
#include "workspace/workspace.h"

namespace {

// Adds an auto-raised button to the end of the bar's layout, so the bar needs its layout before
// the first call and buttons appear in call order.
QToolButton* toolButton(QWidget* bar, const char* name, const QString& text, const QString& hint) {
    auto* b = new QToolButton(bar);
    b->setObjectName(name);
    b->setText(text);
    b->setToolTip(hint);
    b->setAutoRaise(true);
    bar->layout()->addWidget(b);
    return b;
}

// The hour-glass (or SQL-wait) pointer for as long as a command runs.
struct BusyCursor {
    // release() can come early so that an error box shows with the normal pointer; the flag keeps
    // the destructor from popping a second override cursor off Qt's stack.
    bool on = false;
    explicit BusyCursor(Qt::CursorShape shape) {
        QApplication::setOverrideCursor(shape);
        on = true;
    }
    void release() {
        if (on) QApplication::restoreOverrideCursor();
        on = false;
    }
    ~BusyCursor() { release(); }
};

// While a statement runs, the engine asks now and then whether to go on: the
// first time a small window with Abort appears, and the window's events are
// let through each time, so Abort ends the statement.
class StatementAbort {
public:
    // The callback captures this, so the destructor's empty registration must run before the
    // object goes; applySql confines the object to the one statement.
    StatementAbort(trv::Session& session, QWidget* parent) : session_(session), parent_(parent) {
        session_.registerCallback(trv::CallbackKind::CancelQuery,
                                  [this](trv::CallbackKind, int, const std::string&) { return ask(); });
    }
    ~StatementAbort() {
        session_.registerCallback(trv::CallbackKind::CancelQuery, {});
        delete window_;
    }

private:
    trv::CallbackResult ask() {
        // The window is made only on the engine's first question, so a statement that never asks
        // shows none; a 0..0 range gives a busy indicator with no percentage.
        if (!window_) {
            window_ = new QProgressDialog("Running SQL...", "Abort", 0, 0, parent_);
            window_->setObjectName("sqlabort");
            window_->setWindowModality(Qt::ApplicationModal);
            window_->setMinimumDuration(0);
            window_->show();
        }
        // Pumping events here is what delivers a click on Abort, which wasCanceled then reports at
        // this call or a later one.
        QApplication::processEvents();
        return window_->wasCanceled() ? trv::CallbackResult::Abort : trv::CallbackResult::Continue;
    }

    trv::Session& session_;
    QWidget* parent_;
    QProgressDialog* window_ = nullptr;
};

} // namespace

QList<Tsqlfrm*> Tsqlfrm::dialogsOf(const QObject* owner) {
    QList<Tsqlfrm*> r;
    // A dialog without an owner is never listed, so the open functions never close it.
    if (!owner) return r;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<Tsqlfrm*>(w); d && d->owner() == owner) r << d;
    return r;
}

Tsqlfrm* Tsqlfrm::openFilter(Workspace& ws, ExplorerHost& host) {
    QObject* owner = ws.currentDataSetObject();
    qDeleteAll(dialogsOf(owner));
    auto* d = new Tsqlfrm(ws, host, owner, host.hostWindow());
    d->setMode(sqldialog::FilterMode);
    d->show();
    return d;
}

Tsqlfrm* Tsqlfrm::openSql(Workspace& ws, ExplorerHost& host) {
    // The dialogs closed are those of the query object, while the new window's owner is the
    // current dataset object.
    qDeleteAll(dialogsOf(ws.currentQueryObject()));
    auto* d = new Tsqlfrm(ws, host, ws.currentDataSetObject(), host.hostWindow());
    d->setMode(sqldialog::SqlMode);
    d->show();
    return d;
}

Tsqlfrm::Tsqlfrm(Workspace& ws, ExplorerHost& host, QObject* owner, QWidget* parent)
    : QWidget(parent, Qt::Window), ws_(ws), host_(host), owner_(owner) {
    setObjectName("sqlfrm");
    setAttribute(Qt::WA_DeleteOnClose);
    setFont(QApplication::font());
    resize(420, 200);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);
    auto* bar = new QWidget(this);
    bar->setObjectName("Panel1");
    auto* bl = new QHBoxLayout(bar);
    bl->setContentsMargins(2, 1, 2, 1);
    bl->setSpacing(1);
    spdhelp = toolButton(bar, "spdhelp", "Help", "Help");
    xbtn = toolButton(bar, "xbtn", "Apply", "Execute SQL");
    ybtn = toolButton(bar, "ybtn", "Clear", "Clear");
    xabortbtn = toolButton(bar, "xabortbtn", "Close", "Close");
    bl->addStretch(1);
    lay->addWidget(bar);
    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName("Memo1");
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    lay->addWidget(Memo1, 1);

    connect(spdhelp, &QToolButton::clicked, this, &Tsqlfrm::spdhelpClick);
    connect(xbtn, &QToolButton::clicked, this, &Tsqlfrm::xbtnClick);
    connect(ybtn, &QToolButton::clicked, this, &Tsqlfrm::ybtnClick);
    connect(xabortbtn, &QToolButton::clicked, this, &Tsqlfrm::xabortbtnClick);
    // F1 reaches the window before the text box sees it; Escape is Close.
    Memo1->installEventFilter(this);

    // The window belongs to the data: it goes when the dataset object does.
    if (owner) connect(owner, &QObject::destroyed, this, [this] { delete this; });
}

Tsqlfrm::~Tsqlfrm() = default;

void Tsqlfrm::setMode(int mode) {
    sqldialog::setMode(mode);
    xbtn->setToolTip(sqldialog::applyHint(mode));
    setWindowTitle(sqldialog::caption(mode, ws_.CurrentAlias));
    const QString text = sqldialog::startText(mode, ws_);
    // In filter mode the text always becomes the filter, even an empty one, which clears the box;
    // in SQL mode an empty start text leaves the box as it was.
    if (mode == sqldialog::FilterMode || !text.isEmpty()) Memo1->setPlainText(text);
}

void Tsqlfrm::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    Memo1->setFocus();
}

void Tsqlfrm::changeEvent(QEvent* e) {
    if (e->type() == QEvent::ActivationChange && isActiveWindow()) Memo1->setFocus();
    QWidget::changeEvent(e);
}

bool Tsqlfrm::eventFilter(QObject* o, QEvent* e) {
    // Key presses in the text box go to handleKey first, so the editor never sees F1 or Escape.
    if (e->type() == QEvent::KeyPress && handleKey(static_cast<QKeyEvent*>(e)->key())) return true;
    return QWidget::eventFilter(o, e);
}

void Tsqlfrm::keyPressEvent(QKeyEvent* e) {
    if (!handleKey(e->key())) QWidget::keyPressEvent(e);
}

bool Tsqlfrm::handleKey(int key) {
    if (key == Qt::Key_F1) {
        spdhelpClick();
        return true;
    }
    if (key == Qt::Key_Escape) {
        xabortbtnClick();
        return true;
    }
    return false;
}

void Tsqlfrm::xbtnClick() {
    // The program-wide mode decides, not the mode this window was opened with, so an older window
    // applies the same way the newest one does.
    if (sqldialog::mode() == sqldialog::SqlMode)
        applySql();
    else
        applyFilter();
}

void Tsqlfrm::applyFilter() {
    trv::DataSet* ds = ws_.CurrentDataSet();
    if (!ds) return;
    BusyCursor busy(Qt::WaitCursor);
    try {
        sqldialog::applyFilter(*ds, Memo1->toPlainText());
    } catch (const std::exception& e) {
        // The pointer is restored before the error box, which would otherwise sit under the busy
        // pointer.
        busy.release();
        platform::showError(this, QString::fromUtf8(e.what()));
    }
}

void Tsqlfrm::applySql() {
    const QString text = Memo1->toPlainText();
    if (text.trimmed().isEmpty()) return;
    trv::DataSet* before = ws_.CurrentDataSet();
    // The statement may destroy the dataset's Qt object; the QPointer then turns null, and the
    // controls are not re-enabled on it.
    QPointer<QObject> beforeObject = ws_.currentDataSetObject();
    if (before) before->disableControls();
    BusyCursor busy(Qt::BusyCursor);
    sqldialog::SqlOutcome out;
    {
        // The scope ends the cancel hook and deletes the Abort window before any message box
        // appears.
        StatementAbort abort(ws_.session(), this);
        out = sqldialog::applySql(ws_, text);
    }
    // A failed statement and a failed reopen can both be reported, one box after the other.
    if (out.failure) {
        busy.release();
        platform::showMessage(this, sqldialog::failedMessage(*out.failure));
    }
    if (out.reopenFailure) {
        busy.release();
        platform::showError(this, *out.reopenFailure);
    }
    host_.UpdateCommandState();
    if (before && beforeObject) before->enableControls();
}

void Tsqlfrm::ybtnClick() { Memo1->clear(); }

void Tsqlfrm::xabortbtnClick() { close(); }

void Tsqlfrm::spdhelpClick() { platform::help().showTopic(sqldialog::helpTopic(sqldialog::mode())); }
