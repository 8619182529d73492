#pragma once
// How the main grid presents a field: the display names of the field types,
// the painting of numeric and date cells against their FieldSettings entry,
// the grid pop-up's enabling by field type, and what "Open" hands to the
// desktop. Plain functions, so that every case can be checked without a
// window.
#include <QString>
#include <array>
#include <cstdint>
#include <optional>

#include "controls/cellstyle.h"
#include "engine/types.h"

namespace trv {
class Field;
class Value;
}

struct FieldSetting {
    uint8_t Decimals = 0;  // 0: the value's own text
    double MinValue = 0;   // values below it are red
    double MaxValue = 0;   // values above it are blue
    QString FieldFilter;   // the organiser's condition for the field
};

// Indexed by trv::FieldType.
extern const std::array<const char*, trv::FieldTypeCount> FieldTypeNames;
QString FieldTypeName(const trv::Field& f);

// The types the main window paints itself: the numbers, dates and times.
bool isPaintedType(trv::FieldType t);

// A value as the float the bounds are compared with; dates and times count
// days from 1899-12-30, as bounds taken from date values are stored. Null
// is 0; nullopt when the value is no number at all.
std::optional<double> paintFloat(const trv::Value& v);

// x in fixed-point with 15 significant digits and the given decimals (at most
// 18), rounded half away from zero on those digits; a value too large for 15
// digits before the point comes in exponent form.
QString formatFixed(double x, int decimals);

enum class CellColour { Black, Red, Blue, HighlightText };

struct CellPaint {
    bool painted = false;  // false: the grid's default painting stands
    QString text;
    CellColour colour = CellColour::Black;
    Tcellstyle frame = csNone;
};

// The main window's decision for one data cell. Never throws: a value that
// cannot be read as a number keeps its plain text, black and unframed.
CellPaint cellPaint(trv::FieldType type, const trv::Value& value, const FieldSetting& setting, bool selected,
                    bool threeDCells);

// The windows the pop-up's items open that the workbench has so far.
struct GridWindows {
    bool detail = false;      // the detail window
    bool viewers = false;     // image, memo and calendar viewers
    bool statistics = false;  // the field statistics window
};

struct GridPopupState {
    bool hide = false, detail = false, decimals = false, properties = false, refresh = false, open = false,
         indexes = false;
    bool operator==(const GridPopupState&) const = default;
};

// Enabling of Pop1's items when it opens; selected is the type of the grid's
// selected field, none when there is no field.
GridPopupState gridPopupState(std::optional<trv::FieldType> selected, bool currentIsTable, const GridWindows& have);

// What "Open" hands to the desktop for a string field's text: the text when
// it holds "://", "mailto:" + text when it holds "@", empty otherwise.
QString openTarget(const QString& text);
