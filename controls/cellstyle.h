#pragma once
// The three-state cell frame both grids draw, and its geometry as plain data
// so that it can be checked without painting.
#include <QPoint>
#include <QRect>
#include <vector>

class QPainter;
class QPalette;

// The numbering is stored by the windows' designs: it never changes.
enum Tcellstyle { csRaised = 0, csLowered = 1, csNone = 2 };

// One frame stroke: a path of two segments, drawn in the light (window) or
// the dark (button-shadow) colour.
struct FrameStroke {
    QPoint from, corner, to;
    bool light = true;
    bool operator==(const FrameStroke&) const = default;
};

// The data grid's frame of a cell: raised is light on the left and top, dark
// on the bottom and right; lowered swaps the colours; none draws nothing.
std::vector<FrameStroke> dbGridFrame(const QRect& cell, Tcellstyle style);
// The string grid's frame: light on the left and top, dark on the bottom and
// right for raised and lowered alike, one pixel further in on the left.
std::vector<FrameStroke> sGridFrame(const QRect& cell, Tcellstyle style);

void drawFrame(QPainter& p, const std::vector<FrameStroke>& strokes, const QPalette& palette);
