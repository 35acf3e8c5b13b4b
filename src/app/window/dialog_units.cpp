/*
 * Turns dialog units into pixels for one font: a horizontal unit is a quarter of the average
 * character width, a vertical one an eighth of the line height.
 */
#include "app/window/dialog_units.h"

#include <QFontMetricsF>
#include <cmath>

namespace veltro::window {

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetricsF metrics(font);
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
    // Both edges are rounded and the size is their difference, so rects that touch in units touch
    // in pixels; with unitX 1.5, x=1 and width=1 give left 2, right 3 and width 1.
    return QRect(left, top, X(x + width) - left, Y(y + height) - top);
}

QSize DialogUnits::Size(int width, int height) const {
    return QSize(X(width), Y(height));
}

}  // namespace veltro::window
