// A hex readout: text with no background of its own that a running test changes up to a thousand
// times a second, always to one of a few texts. Each text is drawn once, over what lies behind
// the readout, into a picture; from then on only that picture is copied. With a frame pacer it
// repaints at the display's frames, and only when its text then differs from what it painted.
// To assistive tools it is named after its caption ("Output") and tells its hex as its text and
// description; they are told of a new one at most once a frame, as it is painted.
#pragma once

#include <QString>

#include "window/frame_pacer.h"
#include "window/text_pictures.h"

class Readout : public PacedWidget {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)
  public:
    explicit Readout(FramePacer* pacer, QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    // The same, with the new text written over the old one's characters: a running test gives
    // each readout a new text at every step.
    void setText(QStringView text);
    void clear() { setText(QString()); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    bool changedSincePainted() const override { return text_ != painted_; }

  private:
    void textChanged();
    QImage draw() const;
    void announce();

    QString text_;
    QString painted_;
    // The text assistive tools were last told of.
    QString announced_;
    TextPictures pictures_;
};
