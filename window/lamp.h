// A lamp: a filled circle with an outline, as the window's lamp rows show a line's level. To
// assistive tools it is named after its line ("1A.5") and described "on" while lit, "off" while
// dark.
#pragma once

#include <QColor>
#include <QWidget>

class Lamp : public QWidget {
    Q_OBJECT
  public:
    Lamp(QColor fill, QColor outline, const QString& line, QWidget* parent);

    QColor fill() const { return fill_; }
    // Repaints only when the colour changes: a walking bit changes two lamps of a row per step.
    void setFill(QColor fill);
    QColor outline() const { return outline_; }
    bool isOn() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor fill_;
    QColor outline_;
};

inline const QColor kLampOff{0, 0, 0};
inline const QColor kLampOn{0, 255, 0};
