#pragma once
// The settings and view files of the windows: the engine's INI reader with the
// typed reads and writes the windows use. Booleans are stored "1"/"0" and read
// as integers (non-zero is true); a value that is not a number reads as the default.
#include <QString>
#include <QStringList>

#include "engine/ini.h"

namespace platform {

class IniFile {
public:
    explicit IniFile(const QString& path);

    QString fileName() const;
    bool exists() const;  // the file existed when it was read

    // Reads are cut at 1023 characters.
    QString readString(const QString& section, const QString& key, const QString& def = {}) const;
    int readInteger(const QString& section, const QString& key, int def) const;
    bool readBool(const QString& section, const QString& key, bool def) const;
    void writeString(const QString& section, const QString& key, const QString& value);
    void writeInteger(const QString& section, const QString& key, int value);
    void writeBool(const QString& section, const QString& key, bool value);

    QStringList readSections() const;
    QStringList readSection(const QString& section) const;  // its keys, empty values included
    bool sectionExists(const QString& section) const;
    bool valueExists(const QString& section, const QString& key) const;
    void eraseSection(const QString& section);
    void deleteKey(const QString& section, const QString& key);

    // Writes the file (a new one renamed into place); false when it cannot.
    bool updateFile() const;

private:
    bool exists_;
    trv::IniFile ini_;
};

} // namespace platform
