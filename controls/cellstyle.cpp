#include "cellstyle.h"

#include <QPainter>
#include <QPalette>

namespace {
// The cell rectangle as its right and bottom edges are counted for a frame:
// one past the last pixel, where the grid line runs.
int rightEdge(const QRect& r) { return r.left() + r.width(); }
int bottomEdge(const QRect& r) { return r.top() + r.height(); }
} // namespace

std::vector<FrameStroke> dbGridFrame(const QRect& cell, Tcellstyle style) {
    if (style == csNone) return {};
    const int l = cell.left(), t = cell.top(), r = rightEdge(cell) - 2, b = bottomEdge(cell) - 1;
    const bool raised = style == csRaised;
    return {FrameStroke{{l, b}, {l, t}, {r, t}, raised}, FrameStroke{{l, b}, {r, b}, {r, t}, !raised}};
}

std::vector<FrameStroke> sGridFrame(const QRect& cell, Tcellstyle style) {
    if (style == csNone) return {};
    const int l = cell.left() + 1, t = cell.top(), r = rightEdge(cell), b = bottomEdge(cell) - 1;
    return {FrameStroke{{l, b}, {l, t}, {r, t}, true}, FrameStroke{{l, b}, {r, b}, {r, t}, false}};
}

void drawFrame(QPainter& p, const std::vector<FrameStroke>& strokes, const QPalette& palette) {
    if (strokes.empty()) return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    for (const FrameStroke& s : strokes) {
        p.setPen(QPen(palette.color(s.light ? QPalette::Base : QPalette::Dark), 0));
        const QPoint path[3] = {s.from, s.corner, s.to};
        p.drawPolyline(path, 3);
    }
    p.restore();
}
