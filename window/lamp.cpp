#include "window/lamp.h"

#include <QImage>
#include <QPainter>
#include <vector>

namespace {

// A lamp's picture for one combination of colours and size, drawn once and reused: a running
// test repaints lamps up to a thousand times a second with only a few distinct pictures.
QImage LampPicture(QColor fill, QColor outline, QColor background, QSize size) {
    struct Picture {
        QRgb fill, outline, background;
        QSize size;
        QImage image;  // plain memory: safe to outlive the application object
    };
    static std::vector<Picture> pictures;
    for (const Picture& picture : pictures) {
        if (picture.fill == fill.rgba() && picture.outline == outline.rgba() &&
            picture.background == background.rgba() && picture.size == size) {
            return picture.image;
        }
    }
    QImage image(size, QImage::Format_RGB32);
    image.fill(background);
    {
        QPainter painter(&image);
        painter.setPen(outline);
        painter.setBrush(fill);
        // A one-pixel pen on this rectangle covers the whole picture: 13 x 13 lamp, 13 x 13 pixels.
        painter.drawEllipse(QRect(0, 0, size.width() - 1, size.height() - 1));
    }
    pictures.push_back({fill.rgba(), outline.rgba(), background.rgba(), size, image});
    return image;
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
    painter.drawImage(0, 0,
                      LampPicture(fill_, outline_, palette().color(QPalette::Window), size()));
}
