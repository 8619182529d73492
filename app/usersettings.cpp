#include "usersettings.h"

#include <QDir>

#include "platform/inifile.h"

namespace {
const char* const Options = "USEROPTIONS";
const char* const Bde = "BDEPATH";
}

QString resolveProgramDir(const QString& appDir) {
    QString dir = qEnvironmentVariable("TRV_PROGRAM_DIR");
    if (dir.isEmpty()) dir = appDir;
    dir = QDir(dir).absolutePath();
    if (!dir.endsWith('/')) dir += '/';
    return dir;
}

UserOptions readUserOptions(const QString& path, const UserOptions& defaults) {
    UserOptions o = defaults;
    platform::IniFile ini(path);
    if (!ini.exists()) return o;
    o.hints = ini.readBool(Options, "hints", false);
    o.readOnly = ini.readBool(Options, "readonly", false);
    o.threeD = ini.readBool(Options, "threed", true);
    o.zoom = ini.readString(Options, "zoom", "100");
    bool ok = false;
    int size = ini.readString(Options, "FontSize", "8").trimmed().toInt(&ok);
    if (ok && size > 0) o.fontSize = size;
    o.fontName = ini.readString(Options, "FontName", "ARIAL").left(255);
    o.bdePath = ini.readString(Bde, "bdepath", defaults.bdePath);
    return o;
}

bool writeUserOptions(const QString& path, const UserOptions& o, int previewZoom) {
    platform::IniFile ini(path);
    ini.writeBool(Options, "hints", o.hints);
    ini.writeBool(Options, "threed", o.threeD);
    ini.writeBool(Options, "readonly", o.readOnly);
    ini.writeInteger(Options, "zoom", previewZoom);
    ini.writeInteger(Options, "FontSize", o.fontSize);
    ini.writeString(Options, "FontName", o.fontName);
    ini.writeString(Bde, "bdepath", o.bdePath);
    return ini.updateFile();
}

int parseZoom(const QString& text) {
    bool ok = false;
    int z = text.trimmed().toInt(&ok);
    return ok ? z : 100;
}

int nextZoom(int zoom) {
    switch (zoom) {
    case 40: return 60;
    case 60: return 75;
    case 75: return 100;
    case 100: return 40;
    default: return zoom;
    }
}

QString zoomCaption(int zoom) { return "&Zoom " + QString::number(zoom) + "%"; }
