/*
 * Draws a round indicator and keeps its accessible name in step with its label, lit state and
 * colour. Every setter that changes something ends in StateChanged, which rewrites the accessible
 * name, sends a NameChanged event when assistive tools are active, and schedules a repaint.
 * paintEvent reads lit_, kind_ and rgb_ to draw a shaded disc with a dark rim.
 */
#include "window/lamp.h"

#include <QAccessible>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <algorithm>

#include "engine/test_state.h"

namespace veltro::window {

Lamp::Lamp(const QString& label, Kind kind, QWidget* parent)
    : QWidget(parent), label_(label), kind_(kind) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setFocusPolicy(Qt::NoFocus);
    // Called here so the accessible name exists before any setter runs.
    StateChanged();
}

void Lamp::SetLabel(const QString& label) {
    label_ = label;
    StateChanged();
}

void Lamp::SetLit(bool lit) {
    // An unchanged value returns early, so no accessibility event or repaint follows; SetLabel has
    // no such check.
    if (lit == lit_) {
        return;
    }
    lit_ = lit;
    StateChanged();
}

void Lamp::SetColor(int32_t rgb) {
    if (rgb == rgb_) {
        return;
    }
    rgb_ = rgb;
    StateChanged();
}

QString Lamp::StateText() const {
    if (!lit_) {
        return QStringLiteral("off");
    }
    if (kind_ == Kind::kVerdict) {
        // The colour must equal the engine constant exactly; any other lit colour of a verdict
        // lamp reads "on".
        if (rgb_ == engine::kColorGreen) {
            return QStringLiteral("passed");
        }
        if (rgb_ == engine::kColorRed) {
            return QStringLiteral("failed");
        }
    }
    return QStringLiteral("on");
}

QColor Lamp::LitColor() const {
    if (kind_ == Kind::kPresence) {
        return QColor(0x00, 0xFF, 0x00);
    }
    // Red is in the low byte: 0xFF gives QColor(255, 0, 0), 0xFF00 gives QColor(0, 255, 0).
    const auto value = static_cast<uint32_t>(rgb_);
    return QColor(static_cast<int>(value & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                  static_cast<int>((value >> 16) & 0xFF));
}

QSize Lamp::sizeHint() const {
    const int side = fontMetrics().height();
    return QSize(side, side);
}

void Lamp::StateChanged() {
    setAccessibleName(label_ + QStringLiteral(": ") + StateText());
    if (QAccessible::isActive()) {
        QAccessibleEvent event(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
    update();
}

void Lamp::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);

    // One pixel under the shorter side keeps the antialiased rim inside the widget; a widget 2 px
    // on its shorter side gives side 1.0 and nothing is drawn.
    const qreal side = std::min(width(), height()) - 1.0;
    if (side <= 1.0) {
        return;
    }
    const QRectF disc((width() - side) / 2.0, (height() - side) / 2.0, side, side);

    const QColor face = lit_ ? LitColor() : QColor(0x30, 0x30, 0x30);
    // The highlight sits up and to the left of the centre by 0.18 of the side, which gives the
    // disc its shading.
    QRadialGradient shine(disc.center() - QPointF(side * 0.18, side * 0.18), side * 0.7);
    shine.setColorAt(0.0, lit_ ? face.lighter(170) : QColor(0x5a, 0x5a, 0x5a));
    shine.setColorAt(0.55, face);
    shine.setColorAt(1.0, face.darker(lit_ ? 140 : 120));

    QPen rim(QColor(0x10, 0x10, 0x10));
    rim.setWidthF(std::max(1.0, side / 12.0));
    painter.setPen(rim);
    painter.setBrush(shine);
    // A pen is centred on the outline, so the ellipse shrinks by half the rim width to keep the
    // rim unclipped; side 24 gives rim 2.0 and inset 1.0.
    const qreal inset = rim.widthF() / 2.0;
    painter.drawEllipse(disc.adjusted(inset, inset, -inset, -inset));
}

}  // namespace veltro::window
