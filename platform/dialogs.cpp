#include "dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QFontDialog>
#include <QMessageBox>

namespace platform {

namespace {

class QtDialogs : public Dialogs {
public:
    int message(QWidget* parent, const Message& m) override {
        QMessageBox box(parent);
        box.setWindowTitle(QApplication::applicationName());
        box.setText(m.text);
        switch (m.icon) {
        case MsgIcon::None: box.setIcon(QMessageBox::NoIcon); break;
        case MsgIcon::Information: box.setIcon(QMessageBox::Information); break;
        case MsgIcon::Warning: box.setIcon(QMessageBox::Warning); break;
        case MsgIcon::Error: box.setIcon(QMessageBox::Critical); break;
        case MsgIcon::Confirmation: box.setIcon(QMessageBox::Question); break;
        }
        QMessageBox::StandardButtons sb;
        if (m.buttons & Yes) sb |= QMessageBox::Yes;
        if (m.buttons & No) sb |= QMessageBox::No;
        if (m.buttons & Ok) sb |= QMessageBox::Ok;
        if (m.buttons & Cancel) sb |= QMessageBox::Cancel;
        box.setStandardButtons(sb ? sb : QMessageBox::StandardButtons(QMessageBox::Ok));
        if (m.position) {
            box.ensurePolished();
            box.adjustSize();
            box.move(*m.position);
        }
        switch (box.exec()) {
        case QMessageBox::Yes: return Yes;
        case QMessageBox::No: return No;
        case QMessageBox::Ok: return Ok;
        default: return (m.buttons & Cancel) || !(m.buttons & No) ? Cancel : No;
        }
    }

    QString openFileName(QWidget* parent, const QString& filter, const QString& dir) override {
        return QFileDialog::getOpenFileName(parent, QString(), dir, qtFileFilter(filter));
    }

    bool chooseFont(QWidget* parent, QFont& font, int minSize, int maxSize) override {
        bool ok = false;
        QFont f = QFontDialog::getFont(&ok, font, parent, QString(), QFontDialog::ScalableFonts | QFontDialog::NonScalableFonts);
        if (!ok) return false;
        if (f.pointSize() > 0) f.setPointSize(qBound(minSize, f.pointSize(), maxSize));
        font = f;
        return true;
    }
};

QtDialogs& qtDialogs() {
    static QtDialogs d;
    return d;
}

Dialogs* current = nullptr;

} // namespace

QString Dialogs::chooseDirectory(QWidget* parent, const QString& dir) {
    return QFileDialog::getExistingDirectory(parent, QString(), dir);
}

QString Dialogs::saveFileName(QWidget* parent, const QString& title, const QString& filter, const QString& defaultExt,
                              const QString& dir) {
    QFileDialog d(parent, title, dir, qtFileFilter(filter));
    d.setAcceptMode(QFileDialog::AcceptSave);
    d.setFileMode(QFileDialog::AnyFile);
    d.setDefaultSuffix(defaultExt);
    if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return {};
    return d.selectedFiles().first();
}

Dialogs& dialogs() { return current ? *current : qtDialogs(); }

void setDialogs(Dialogs* d) { current = d; }

int messageDlg(QWidget* parent, const QString& text, MsgIcon icon, int buttons, std::optional<QPoint> position) {
    return dialogs().message(parent, Message{text, icon, buttons, position});
}

void showMessage(QWidget* parent, const QString& text) { messageDlg(parent, text, MsgIcon::None, Ok); }

void showError(QWidget* parent, const QString& text) { messageDlg(parent, text, MsgIcon::Error, Ok); }

QString qtFileFilter(const QString& pipeFilter) {
    const QStringList parts = pipeFilter.split('|');
    QStringList out;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns;
        for (const QString& p : parts[i + 1].split(';', Qt::SkipEmptyParts)) {
            QString pat = p.trimmed();
            if (pat == "*.*") pat = "*";  // every file, with or without an extension
            patterns << pat;
            if (pat.toUpper() != pat) patterns << pat.toUpper();
        }
        out << parts[i] + " (" + patterns.join(' ') + ")";
    }
    return out.join(";;");
}

} // namespace platform
