// A hex readout: text with no background of its own that a running test changes up to a thousand
// times a second, always to one of a few texts. Each text is drawn once, over what lies behind
// the readout, into a picture; from then on only that picture is copied. With a frame pacer it
// repaints at the display's frames, and only when its text then differs from what it painted.
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>
#include <utility>
#include <vector>

class FramePacer;

class Readout : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)
  public:
    explicit Readout(FramePacer* pacer, QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    void clear() { setText(QString()); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

  private:
    const QImage& picture(const QString& text);
    void frameCame();

    QString text_;
    QString painted_;
    FramePacer* pacer_;
    bool waiting_ = false;  // for the frame
    std::vector<std::pair<QString, QImage>> pictures_;
};
