#include "window/lamp.h"

#include <QPainter>

Lamp::Lamp(QColor fill, QColor outline, QWidget* parent)
    : QWidget(parent), fill_(fill), outline_(outline) {}

void Lamp::setFill(QColor fill) {
    if (fill != fill_) {
        fill_ = fill;
        update();
    }
}

void Lamp::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(outline_);
    painter.setBrush(fill_);
    // A one-pixel pen on this rectangle covers the whole widget: a 13 x 13 lamp is 13 x 13 pixels.
    painter.drawEllipse(QRect(0, 0, width() - 1, height() - 1));
}
