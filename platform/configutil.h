#pragma once
// Finding the engine configuration utility: the DLLPATH entry of the engine
// configuration lists directories separated by ";"; the last one holding the
// utility's program file wins.
#include <QString>

namespace platform {

inline const char* const ConfigUtilityProgram = "trvcfg";

// current when no entry holds programFile.
QString findConfigUtilityDir(const QString& dllPath, const QString& programFile, const QString& current);

} // namespace platform
