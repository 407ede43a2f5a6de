#include "window/bit_label.h"

#include <QMouseEvent>
#include <QPainter>

BitLabel::BitLabel(const QString& text, QColor background, QWidget* parent)
    : QLabel(parent), background_(background) {
    setTextFormat(Qt::PlainText);
    setText(text);
    setAlignment(Qt::AlignCenter);
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setLineWidth(1);
}

void BitLabel::setBackground(QColor background) {
    if (background != background_) {
        background_ = background;
        update();
    }
}

void BitLabel::paintEvent(QPaintEvent* event) {
    {
        QPainter painter(this);
        painter.fillRect(rect(), background_);
    }
    QLabel::paintEvent(event);  // the border and the digit
}

void BitLabel::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

void BitLabel::mouseReleaseEvent(QMouseEvent* event) {
    const bool click = pressed_ && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    pressed_ = false;
    event->accept();
    if (click) {
        emit clicked();
    }
}
