// A lamp: a filled circle with an outline, as the window's lamp rows show a line's level. To
// assistive tools it is named after its line ("1A.5") and described "on" while lit, "off" while
// dark, as the screen shows it: told of a change at most once a frame, as it is painted.
#pragma once

#include <QColor>
#include <cstdint>

#include "window/frame_pacer.h"

class Lamp : public PacedWidget {
    Q_OBJECT
  public:
    // With a pacer, the lamp repaints at the display's frames, and only when its colour then
    // differs from the one it last painted; without, at each change.
    Lamp(QColor fill, QColor outline, const QString& line, FramePacer* pacer, QWidget* parent);

    QColor fill() const { return fill_; }
    // A walking bit changes two lamps of a row per step; at a thousand steps a second a lamp
    // may change and change back many times within a frame, and then it does not repaint.
    void setFill(QColor fill);
    // setFill(lit ? kLampOn : kLampOff), for a running test's every step: telling an unchanged
    // lamp so costs no colour comparison.
    void setLit(bool lit);
    QColor outline() const { return outline_; }
    bool isOn() const;
    // Whether the lamp shows lit: as last painted, or as set while it is hidden (not painted).
    bool showsOn() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool changedSincePainted() const override { return fill_ != painted_; }

  private:
    // Tells assistive tools, if any listen, that the lamp shows otherwise than before.
    void announce();

    QColor fill_;
    QColor outline_;
    QColor painted_;
    // 1 while the fill is kLampOn, 0 while it is kLampOff, -1 for any other colour.
    int8_t lit_ = -1;
    bool announcedOn_ = false;  // what assistive tools were last told
};

inline const QColor kLampOff{0, 0, 0};
inline const QColor kLampOn{0, 255, 0};
