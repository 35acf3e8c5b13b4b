// Lamp: a small round indicator with the two properties the window drives,
// lit and an RGB colour with red in the low byte (0xFF00 green, 0xFF red).
// Unlit it is dark whatever its colour. It is drawn as vector shapes, so it
// stays crisp at any size and device pixel ratio, and it tells assistive
// tools its label and state ("Pwr: passed").
//
// Thread use: UI thread.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>

namespace veltro::window {

class Lamp : public QWidget {
    Q_OBJECT

  public:
    // A verdict lamp names green "passed" and red "failed"; a presence lamp
    // says only "on" or "off", and lit it is green whatever its colour.
    enum class Kind { kVerdict, kPresence };

    explicit Lamp(const QString& label = QString(), Kind kind = Kind::kVerdict,
                  QWidget* parent = nullptr);

    void SetLabel(const QString& label);

    void SetLit(bool lit);
    bool Lit() const { return lit_; }
    void SetColor(int32_t rgb);
    int32_t Color() const { return rgb_; }

    QString Label() const { return label_; }
    // "off", "on", "passed" or "failed".
    QString StateText() const;
    // The colour a lit lamp is painted with.
    QColor LitColor() const;

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void StateChanged();

    QString label_;
    Kind kind_;
    bool lit_ = false;
    int32_t rgb_ = 0;
};

}  // namespace veltro::window
