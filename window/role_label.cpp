/*
 * Paints the label by copying a picture in place of QLabel's own painting. A paint event requests
 * the picture for the current text and pixel ratio, passing draw() to make it; change and resize
 * events discard what is stored.
 */
#include "window/role_label.h"

#include <qdrawutil.h>
#include <QEvent>
#include <QPainter>
#include <QStyle>

RoleLabel::RoleLabel(QWidget* parent) : QLabel(parent) {
    // Qt erases nothing beneath an opaque widget, so draw() must fill the whole rect.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

QImage RoleLabel::draw() {
    const qreal ratio = devicePixelRatioF();
    QImage image(size() * ratio, QImage::Format_RGB32);
    // Keeps painting in logical units: 100 by 20 at ratio 1.5 fills 150 by 30 pixels.
    image.setDevicePixelRatio(ratio);
    {
        // As the label draws itself: its background, the plain box in the text colour, the text.
        QPainter painter(&image);
        painter.fillRect(rect(), palette().color(QPalette::Window));
        qDrawPlainRect(&painter, rect(), palette().color(QPalette::WindowText), lineWidth());
        painter.setFont(font());
        // A framed label without an indent of its own keeps half an "x" from its frame.
        const int indent = fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2;
        QRect area = contentsRect();
        // Only an aligned edge moves in, so centred text is not shifted.
        if ((alignment() & Qt::AlignLeft) != 0) {
            area.setLeft(area.left() + indent);
        }
        if ((alignment() & Qt::AlignTop) != 0) {
            area.setTop(area.top() + indent);
        }
        style()->drawItemText(&painter, area, static_cast<int>(alignment()), palette(), isEnabled(),
                              text(), QPalette::WindowText);
    }
    return image;
}

void RoleLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawImage(0, 0,
                      pictures_.picture(text(), devicePixelRatioF(), [this] { return draw(); }));
}

void RoleLabel::changeEvent(QEvent* event) {
    // These affect what draw() produces but are not passed to picture(), so older pictures would
    // show the former look.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange ||
        event->type() == QEvent::StyleChange || event->type() == QEvent::EnabledChange) {
        pictures_.forget();
    }
    QLabel::changeEvent(event);
}

void RoleLabel::resizeEvent(QResizeEvent* event) {
    pictures_.forget();
    QLabel::resizeEvent(event);
}
