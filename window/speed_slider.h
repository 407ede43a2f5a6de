// The speed slider: its value is the wait between steps, so the maximum (slowest) is drawn at
// the left under "Slow", and every key moves the handle the way it points: Left and Home toward
// Slow, Right and End toward Fast. Assistive tools know it as "Speed", described by the wait it
// sets ("750 ms between steps"); a drag tells them at most once a frame, as it is painted.
#pragma once

#include <QSlider>

class SpeedSlider : public QSlider {
    Q_OBJECT
  public:
    explicit SpeedSlider(QWidget* parent);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void describe();
};
