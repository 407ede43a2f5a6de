// A lamp: a filled circle with an outline, as the window's lamp rows show a line's level.
#pragma once

#include <QColor>
#include <QWidget>

class Lamp : public QWidget {
    Q_OBJECT
  public:
    Lamp(QColor fill, QColor outline, QWidget* parent);

    QColor fill() const { return fill_; }
    // Repaints only when the colour changes: a walking bit changes two lamps of a row per step.
    void setFill(QColor fill);
    QColor outline() const { return outline_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor fill_;
    QColor outline_;
};
