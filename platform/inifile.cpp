#include "inifile.h"

#include <QFileInfo>

namespace platform {

namespace {
std::string s(const QString& q) { return q.toStdString(); }
QStringList list(const std::vector<std::string>& v) {
    QStringList r;
    for (const auto& x : v) r << QString::fromStdString(x);
    return r;
}
} // namespace

IniFile::IniFile(const QString& path) : exists_(QFileInfo::exists(path)), ini_(s(path)) {}

QString IniFile::fileName() const { return QString::fromStdString(ini_.path()); }

bool IniFile::exists() const { return exists_; }

QString IniFile::readString(const QString& section, const QString& key, const QString& def) const {
    return QString::fromStdString(ini_.read(s(section), s(key), s(def)));
}

int IniFile::readInteger(const QString& section, const QString& key, int def) const {
    return ini_.readInt(s(section), s(key), def);
}

bool IniFile::readBool(const QString& section, const QString& key, bool def) const {
    return readInteger(section, key, def ? 1 : 0) != 0;
}

void IniFile::writeString(const QString& section, const QString& key, const QString& value) {
    ini_.write(s(section), s(key), s(value));
}

void IniFile::writeInteger(const QString& section, const QString& key, int value) {
    writeString(section, key, QString::number(value));
}

void IniFile::writeBool(const QString& section, const QString& key, bool value) {
    writeString(section, key, value ? "1" : "0");
}

QStringList IniFile::readSections() const { return list(ini_.sections()); }

QStringList IniFile::readSection(const QString& section) const { return list(ini_.keys(s(section))); }

bool IniFile::sectionExists(const QString& section) const { return ini_.hasSection(s(section)); }

bool IniFile::valueExists(const QString& section, const QString& key) const { return ini_.hasKey(s(section), s(key)); }

void IniFile::eraseSection(const QString& section) { ini_.eraseSection(s(section)); }

void IniFile::deleteKey(const QString& section, const QString& key) { ini_.eraseKey(s(section), s(key)); }

bool IniFile::updateFile() const {
    try {
        ini_.save();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace platform
