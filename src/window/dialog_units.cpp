/*
 * Converts dialog-template units into whole pixels from one font's metrics, and widens a placed
 * control whose size hint is wider than its geometry. Rect builds on X and Y, and GrowToFit is
 * used after controls are placed in those units.
 */
#include "window/dialog_units.h"

#include <QFontMetricsF>
#include <algorithm>
#include <cmath>

namespace veltro::window {

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetricsF metrics(font);
    // With an average character width of 7.2 px, unitX_ is 1.8, so X(10) is lround(18.0) = 18.
    unitX_ = metrics.averageCharWidth() / 4.0;
    unitY_ = metrics.height() / 8.0;
}

int DialogUnits::X(int units) const {
    return static_cast<int>(std::lround(units * unitX_));
}

int DialogUnits::Y(int units) const {
    return static_cast<int>(std::lround(units * unitY_));
}

QRect DialogUnits::Rect(int x, int y, int width, int height) const {
    const int left = X(x);
    const int top = Y(y);
    // With unitX_ 1.8, Rect(3, 0, 3, 1) gives left lround(5.4) = 5 and right edge X(6) =
    // lround(10.8) = 11, so width 6; a neighbour at x 6 starts at the same 11.
    return QRect(left, top, X(x + width) - left, Y(y + height) - top);
}

QSize DialogUnits::Size(int width, int height) const {
    return QSize(X(width), Y(height));
}

void GrowToFit(QWidget& widget, Qt::Alignment anchor, const QRect& bounds) {
    QRect r = widget.geometry();
    const int missing = widget.sizeHint().width() - r.width();
    if (missing <= 0) {
        return;
    }
    if (anchor & Qt::AlignRight) {
        r.setLeft(std::max(bounds.left(), r.left() - missing));
    } else if (anchor & Qt::AlignHCenter) {
        // A centred control moves its left edge out by half the shortfall. Its right edge then
        // comes from the new left plus the full hint width, less one because QRect's right is
        // inclusive. Both edges are clamped to bounds.
        r.setLeft(std::max(bounds.left(), r.left() - missing / 2));
        r.setRight(std::min(bounds.right(), r.left() + widget.sizeHint().width() - 1));
    } else {
        // A left-anchored control (no AlignRight or AlignHCenter bit) grows only at its right
        // edge.
        r.setRight(std::min(bounds.right(), r.right() + missing));
    }
    widget.setGeometry(r);
}

}  // namespace veltro::window
