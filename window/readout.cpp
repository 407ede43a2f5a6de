#include "window/readout.h"

#include <QAccessible>
#include <QEvent>
#include <QPainter>
#include <algorithm>

#include "window/crisp_text.h"

Readout::Readout(FramePacer* pacer, QWidget* parent) : PacedWidget(pacer, parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void Readout::setText(const QString& text) {
    if (text == text_) {
        return;
    }
    text_ = text;
    textChanged();
}

void Readout::setText(QStringView text) {
    if (text == text_) {
        return;
    }
    // The string is shared only with the one last painted, once a frame: only then does writing
    // to it allocate.
    text_.resize(text.size());
    std::copy(text.begin(), text.end(), text_.begin());
    textChanged();
}

void Readout::textChanged() {
    markDirty();
    if (!isVisible()) {
        announce();  // not painted while hidden, so told here
    }
}

QImage Readout::draw() const {
    const qreal ratio = devicePixelRatioF();
    QImage image(size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    // What lies behind the readout (its frame's background and border, but none of the frame's
    // other children) is part of the picture, so the readout can paint as an opaque widget and a
    // new value repaints nothing behind it.
    if (QWidget* behind = parentWidget()) {
        behind->render(&image, QPoint(), QRegion(geometry()), QWidget::DrawWindowBackground);
    }
    {
        // Left and top aligned in the contents, as the label itself would draw it.
        QPainter painter(&image);
        painter.setFont(font());
        painter.setPen(palette().color(QPalette::WindowText));
        DrawCrispText(painter, rect(), Qt::AlignLeft | Qt::AlignTop, text_);
    }
    return image;
}

void Readout::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawImage(0, 0,
                      pictures_.picture(text_, devicePixelRatioF(), [this] { return draw(); }));
    painted_ = text_;
    announce();
}

void Readout::announce() {
    // Without assistive tools nobody listens, and a hidden readout's every change comes here.
    if (announced_ == text_ || !QAccessible::isActive()) {
        return;
    }
    const QString before = announced_;
    announced_ = text_;
    QAccessibleEvent described(this, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&described);
    QAccessibleTextUpdateEvent text(this, 0, before, announced_);
    QAccessible::updateAccessibility(&text);
}

void Readout::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange ||
        event->type() == QEvent::ParentChange) {
        pictures_.forget();
    }
    QWidget::changeEvent(event);
}

void Readout::resizeEvent(QResizeEvent* event) {
    pictures_.forget();
    QWidget::resizeEvent(event);
}

void Readout::moveEvent(QMoveEvent* event) {
    pictures_.forget();
    QWidget::moveEvent(event);
}
