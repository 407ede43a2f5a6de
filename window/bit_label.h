// A bit label of the manual test: a bordered, clickable digit whose background shows the line.
// A label of the driving channel is a checkable control, checked while its line is set: it takes
// the keyboard focus, Space toggles it and the arrow keys move along its row. A label of the
// reading channel only shows what its line reads, and tells assistive tools so in its
// description ("reads 1", "reads 0").
#pragma once

#include <QColor>
#include <QLabel>

class BitLabel : public QLabel {
    Q_OBJECT
  public:
    // `line` names the line as the diagnosis does ("1A.5": channel 1, port A, bit 5).
    BitLabel(const QString& text, const QString& line, QColor background, QWidget* parent);

    QColor background() const { return background_; }
    void setBackground(QColor background);

    // The driving channel's labels are checkable; checked while their line is set.
    bool isCheckable() const { return checkable_; }
    void setCheckable(bool checkable);
    bool isChecked() const { return checked_; }
    void setChecked(bool checked);

    // For a label of the reading channel: the level its mark shows.
    void showRead(bool one);

    // The neighbours along the row, for the arrow keys: the label drawn to the left and to the
    // right of this one.
    void setNeighbours(BitLabel* left, BitLabel* right);

  signals:
    // A press and release of the left button over the label, or Space while it has the focus.
    void clicked();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QColor background_;
    bool pressed_ = false;
    bool checkable_ = false;
    bool checked_ = false;
    BitLabel* left_ = nullptr;
    BitLabel* right_ = nullptr;
};
