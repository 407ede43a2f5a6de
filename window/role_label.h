// A channel's role label: white bold text on black in a single-line box. A running test swaps
// the roles every 24 steps, up to forty times a second at the fastest setting, with only two
// texts: each text is drawn once, at the screen's resolution, into a picture that later repaints
// copy.
#pragma once

#include <QLabel>

#include "window/text_pictures.h"

class RoleLabel : public QLabel {
    Q_OBJECT
  public:
    explicit RoleLabel(QWidget* parent);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    QImage draw();

    TextPictures pictures_;
};
