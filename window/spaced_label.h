// A label drawn on one line with its trailing spaces counted in its alignment, as far as they fit
// (crisp_text.h): Label4's right-aligned "  Slow               Fast        " keeps "Fast" off
// the frame's edge with them. Qt's own label aligns its text without its trailing spaces.
#pragma once

#include <QLabel>

class SpacedLabel : public QLabel {
    Q_OBJECT
  public:
    using QLabel::QLabel;

  protected:
    void paintEvent(QPaintEvent* event) override;
};
