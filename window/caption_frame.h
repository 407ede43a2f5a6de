// A captioned frame: an etched border with its caption on the top edge. Unlike QGroupBox it has
// no content margins: a child placed at (x, y) sits at (x, y) of the frame's own rectangle, as the
// window's layout tables give it. Its caption is also its name to assistive tools.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

class CaptionFrame : public QWidget {
    Q_OBJECT
  public:
    CaptionFrame(const QString& caption, QColor captionColour, const QFont& captionFont,
                 QWidget* parent);

    QString caption() const { return caption_; }
    QColor captionColour() const { return captionColour_; }
    QFont captionFont() const { return captionFont_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    // Where the caption stands: as wide as measured, up to a control on the top edge.
    QRect captionBox() const;

    QString caption_;
    QColor captionColour_;
    QFont captionFont_;
    QRect captionRect_;
    int borderTop_ = 0;
};
