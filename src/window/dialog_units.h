// Dialog units: the window and dialogs are laid out in units of the font's
// size, so they keep their proportions on any screen and with any font.
// One horizontal unit is a quarter of the average character width, one
// vertical unit an eighth of the character height.
//
// Thread use: UI thread (it reads font metrics).
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>
#include <QWidget>

namespace veltro::window {

class DialogUnits {
  public:
    explicit DialogUnits(const QFont& font);

    int X(int units) const;
    int Y(int units) const;
    // Edges are rounded, not sizes, so neighbouring controls never overlap
    // or leave a one-pixel gap between them.
    QRect Rect(int x, int y, int width, int height) const;
    QSize Size(int width, int height) const;

    double UnitX() const { return unitX_; }
    double UnitY() const { return unitY_; }

  private:
    double unitX_;
    double unitY_;
};

// Widens a control whose text does not fit the template's width (a font
// wider than the template's), growing away from the side it is anchored to
// (AlignLeft, AlignRight or AlignHCenter) and never past `bounds`.
void GrowToFit(QWidget& widget, Qt::Alignment anchor, const QRect& bounds);

}  // namespace veltro::window
