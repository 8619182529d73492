#include "configutil.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace platform {

QString findConfigUtilityDir(const QString& dllPath, const QString& programFile, const QString& current) {
    QString found = current;
    if (dllPath.isEmpty()) return found;
    for (const QString& entry : dllPath.split(';'))
        if (!entry.isEmpty() && QFileInfo::exists(QDir(entry).filePath(programFile))) found = entry;
    return found;
}

} // namespace platform
