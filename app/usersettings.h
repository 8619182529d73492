#pragma once
// The per-user settings file: [USEROPTIONS] and [BDEPATH] of
// program directory + "TRV40.urn".
#include <QString>

struct UserOptions {
    bool hints = false;
    bool readOnly = false;
    bool threeD = true;
    QString zoom = "100";  // the raw text; see parseZoom
    int fontSize = 8;
    QString fontName = "ARIAL";
    QString bdePath;       // directory of the engine configuration utility
};

inline const char* const SettingsFileName = "TRV40.urn";

// The program's directory ending in "/": $TRV_PROGRAM_DIR when set, else appDir.
QString resolveProgramDir(const QString& appDir);

// Reads the file into defaults; a missing file leaves every default standing.
// A FontSize that is not a whole number keeps the default size.
UserOptions readUserOptions(const QString& path, const UserOptions& defaults);
// Writes every key, in the file's customary order, keeping whatever else the
// file holds. False when the file cannot be written.
bool writeUserOptions(const QString& path, const UserOptions& o, int previewZoom);

// Zoom percent of the report preview.
int parseZoom(const QString& text);  // 100 when not a whole number
int nextZoom(int zoom);              // 40 -> 60 -> 75 -> 100 -> 40; others stay
QString zoomCaption(int zoom);       // "&Zoom 75%"
