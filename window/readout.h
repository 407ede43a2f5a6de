// A hex readout: a label with no background of its own that a running test re-captions up to a
// thousand times a second, always with one of a few texts. Each text is drawn once, over what lies
// behind the readout, into a picture; from then on only that picture is copied.
#pragma once

#include <QImage>
#include <QLabel>
#include <utility>
#include <vector>

class Readout : public QLabel {
    Q_OBJECT
  public:
    explicit Readout(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

  private:
    const QImage& picture(const QString& text);

    std::vector<std::pair<QString, QImage>> pictures_;
};
