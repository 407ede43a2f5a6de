#include "window/lamp.h"

#include <QAccessible>
#include <QImage>
#include <QPainter>
#include <vector>

namespace {

// A lamp's picture for one combination of colours, size and device pixel ratio, drawn once and
// reused: a running test repaints lamps sixty times a second with only a few distinct pictures.
QImage LampPicture(QColor fill, QColor outline, QColor background, QSize size, qreal ratio) {
    struct Picture {
        QRgb fill, outline, background;
        QSize size;
        qreal ratio;
        QImage image;  // plain memory: safe to outlive the application object
    };
    static std::vector<Picture> pictures;
    for (const Picture& picture : pictures) {
        if (picture.fill == fill.rgba() && picture.outline == outline.rgba() &&
            picture.background == background.rgba() && picture.size == size &&
            picture.ratio == ratio) {
            return picture.image;
        }
    }
    // Drawn in the screen's own pixels, so a scaled window shows a round lamp, not a stretched
    // picture of a small one.
    const QSize pixels(qRound(size.width() * ratio), qRound(size.height() * ratio));
    QImage image(pixels, QImage::Format_RGB32);
    image.fill(background);
    {
        QPainter painter(&image);
        const qreal pen = qMax<qreal>(1.0, qRound(ratio));
        if (ratio > 1.0) {
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(outline, pen));
            painter.setBrush(fill);
            painter.drawEllipse(
                QRectF(pen / 2, pen / 2, pixels.width() - pen, pixels.height() - pen));
        } else {
            painter.setPen(outline);
            painter.setBrush(fill);
            // A one-pixel pen on this rectangle covers the whole picture: 13 x 13 lamp, 13 x 13
            // pixels, drawn crisp as the classic shape is.
            painter.drawEllipse(QRect(0, 0, pixels.width() - 1, pixels.height() - 1));
        }
    }
    image.setDevicePixelRatio(ratio);
    pictures.push_back({fill.rgba(), outline.rgba(), background.rgba(), size, ratio, image});
    return image;
}

}  // namespace

Lamp::Lamp(QColor fill, QColor outline, const QString& line, FramePacer* pacer, QWidget* parent)
    : PacedWidget(pacer, parent), fill_(fill), outline_(outline), painted_(fill) {
    // The lamp paints its own corners in the window colour, so a colour change repaints only the
    // lamp and not the frames and window behind it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    lit_ = fill_ == kLampOn ? 1 : fill_ == kLampOff ? 0 : -1;
    announcedOn_ = isOn();
    setAccessibleName(line);
}

bool Lamp::isOn() const {
    return lit_ == 1;
}

bool Lamp::showsOn() const {
    return isHidden() ? isOn() : painted_ == kLampOn;
}

void Lamp::announce() {
    // The description is the accessible interface's (accessibility.cpp), read when asked: a
    // change is only told, and only when someone listens.
    if (showsOn() == announcedOn_ || !QAccessible::isActive()) {
        return;
    }
    announcedOn_ = showsOn();
    QAccessibleEvent described(this, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&described);
}

void Lamp::setLit(bool lit) {
    if (lit_ != (lit ? 1 : 0)) {
        setFill(lit ? kLampOn : kLampOff);
    }
}

void Lamp::setFill(QColor fill) {
    if (fill != fill_) {
        fill_ = fill;
        lit_ = fill_ == kLampOn ? 1 : fill_ == kLampOff ? 0 : -1;
        markDirty();
        if (isHidden()) {
            announce();  // not painted while hidden, so told here (a mode hides the rows)
        }
    }
}

void Lamp::paintEvent(QPaintEvent*) {
    painted_ = fill_;
    QPainter painter(this);
    painter.drawImage(0, 0,
                      LampPicture(fill_, outline_, palette().color(QPalette::Window), size(),
                                  devicePixelRatioF()));
    // Assistive tools are told what the screen shows, as often as it is painted: at most once a
    // frame, not at every step of a fast test.
    announce();
}
