#include "window/readout.h"

#include <QAccessible>
#include <QEvent>
#include <QPainter>

#include "window/crisp_text.h"
#include "window/frame_pacer.h"

namespace {

// A walking bit shows 24 distinct words per channel; a faulty cable a few more. Past this many
// the cache starts again rather than grow without bound.
constexpr size_t kMaxPictures = 128;

}  // namespace

Readout::Readout(FramePacer* pacer, QWidget* parent) : QWidget(parent), pacer_(pacer) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    if (pacer_ != nullptr) {
        connect(pacer_, &FramePacer::frame, this, &Readout::frameCame);
    }
}

void Readout::setText(const QString& text) {
    if (text == text_) {
        return;
    }
    text_ = text;
    if (pacer_ == nullptr) {
        update();
    } else if (!waiting_) {
        waiting_ = true;
        pacer_->requestFrame();
    }
}

void Readout::frameCame() {
    if (waiting_) {
        waiting_ = false;
        if (text_ != painted_) {
            update();
        }
    }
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
        painter.setPen(palette().color(QPalette::WindowText));
        DrawCrispText(painter, rect(), Qt::AlignLeft | Qt::AlignTop, text);
    }
    pictures_.emplace_back(text, std::move(image));
    return pictures_.back().second;
}

void Readout::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawImage(0, 0, picture(text_));
    // Assistive tools read the readout's text as its name; they are told of what the screen
    // shows, at most once a frame.
    if (painted_ != text_) {
        painted_ = text_;
        QAccessibleEvent event(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

void Readout::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange ||
        event->type() == QEvent::ParentChange) {
        pictures_.clear();
    }
    QWidget::changeEvent(event);
}

void Readout::resizeEvent(QResizeEvent* event) {
    pictures_.clear();
    QWidget::resizeEvent(event);
}

void Readout::moveEvent(QMoveEvent* event) {
    pictures_.clear();
    QWidget::moveEvent(event);
}
