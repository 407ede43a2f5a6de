// A hex readout: a transparent label that a running test re-captions up to a thousand times a
// second, always with one of a few texts. Each text is laid out once and from then on only drawn.
#pragma once

#include <QLabel>
#include <QStaticText>
#include <utility>
#include <vector>

class Readout : public QLabel {
    Q_OBJECT
  public:
    explicit Readout(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    const QStaticText& laidOut(const QString& text);

    std::vector<std::pair<QString, QStaticText>> texts_;
};
