// A bit label of the manual test: a bordered, clickable digit whose background shows the line.
#pragma once

#include <QColor>
#include <QLabel>

class BitLabel : public QLabel {
    Q_OBJECT
  public:
    BitLabel(const QString& text, QColor background, QWidget* parent);

    QColor background() const { return background_; }
    void setBackground(QColor background);

  signals:
    // A press and release of the left button over the label.
    void clicked();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    QColor background_;
    bool pressed_ = false;
};
