#include "window/lamp.h"

#include <QPainter>
#include <QPixmap>
#include <vector>

namespace {

// A lamp's picture for one combination of colours and size, drawn once and reused: a running
// test repaints lamps up to a thousand times a second with only a few distinct pictures.
QPixmap LampPicture(QColor fill, QColor outline, QColor background, QSize size) {
    struct Picture {
        QRgb fill, outline, background;
        QSize size;
        QPixmap pixmap;
    };
    static std::vector<Picture> pictures;
    for (const Picture& picture : pictures) {
        if (picture.fill == fill.rgba() && picture.outline == outline.rgba() &&
            picture.background == background.rgba() && picture.size == size) {
            return picture.pixmap;
        }
    }
    QPixmap pixmap(size);
    pixmap.fill(background);
    {
        QPainter painter(&pixmap);
        painter.setPen(outline);
        painter.setBrush(fill);
        // A one-pixel pen on this rectangle covers the whole picture: 13 x 13 lamp, 13 x 13 pixels.
        painter.drawEllipse(QRect(0, 0, size.width() - 1, size.height() - 1));
    }
    pictures.push_back({fill.rgba(), outline.rgba(), background.rgba(), size, pixmap});
    return pixmap;
}

}  // namespace

Lamp::Lamp(QColor fill, QColor outline, QWidget* parent)
    : QWidget(parent), fill_(fill), outline_(outline) {
    // The lamp paints its own corners in the window colour, so a colour change repaints only the
    // lamp and not the frames and window behind it.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void Lamp::setFill(QColor fill) {
    if (fill != fill_) {
        fill_ = fill;
        update();
    }
}

void Lamp::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawPixmap(0, 0,
                       LampPicture(fill_, outline_, palette().color(QPalette::Window), size()));
}
