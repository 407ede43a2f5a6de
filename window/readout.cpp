#include "window/readout.h"

#include <QEvent>
#include <QPainter>

#include "window/crisp_text.h"

namespace {

// A walking bit shows 24 distinct words per channel; a faulty cable a few more. Past this many
// the cache starts again rather than grow without bound.
constexpr size_t kMaxPictures = 128;

}  // namespace

Readout::Readout(QWidget* parent) : QLabel(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

const QImage& Readout::picture(const QString& text) {
    const qreal ratio = devicePixelRatioF();
    for (const auto& [key, image] : pictures_) {
        if (key == text && image.devicePixelRatio() == ratio) {
            return image;
        }
    }
    if (pictures_.size() >= kMaxPictures) {
        pictures_.clear();
    }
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
        painter.setPen(palette().color(foregroundRole()));
        DrawCrispText(painter, contentsRect(), static_cast<int>(alignment()), text);
    }
    pictures_.emplace_back(text, std::move(image));
    return pictures_.back().second;
}

void Readout::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawImage(0, 0, picture(text()));
}

void Readout::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange ||
        event->type() == QEvent::ParentChange) {
        pictures_.clear();
    }
    QLabel::changeEvent(event);
}

void Readout::resizeEvent(QResizeEvent* event) {
    pictures_.clear();
    QLabel::resizeEvent(event);
}

void Readout::moveEvent(QMoveEvent* event) {
    pictures_.clear();
    QLabel::moveEvent(event);
}
