#include "window/caption_frame.h"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>

namespace {
constexpr int kCaptionLeft = 8;  // where the caption starts on the top edge
constexpr int kCaptionGap = 2;   // border left open on each side of the caption
}  // namespace

CaptionFrame::CaptionFrame(const QString& caption, QColor captionColour, const QFont& captionFont,
                           QWidget* parent)
    : QWidget(parent),
      caption_(caption),
      captionColour_(captionColour),
      captionFont_(captionFont),
      captionText_(caption) {
    const QFontMetrics metrics(captionFont_);
    borderTop_ = metrics.height() / 2;
    captionText_.setTextFormat(Qt::PlainText);
    captionText_.prepare(QTransform(), captionFont_);
    captionRect_ = QRect(kCaptionLeft, 0, metrics.horizontalAdvance(caption_), metrics.height());
}

void CaptionFrame::paintEvent(QPaintEvent* paint) {
    QPainter painter(this);
    const QFontMetrics metrics(captionFont_);
    const int top = metrics.height() / 2;
    const int right = width() - 1;
    const int bottom = height() - 1;
    const int gapLeft = kCaptionLeft - kCaptionGap;
    const int gapRight = caption_.isEmpty()
                             ? gapLeft
                             : kCaptionLeft + metrics.horizontalAdvance(caption_) + kCaptionGap;

    // An etched line: shadow, with a highlight one pixel below and to the right.
    const QColor shadow = palette().color(QPalette::Dark);
    const QColor light = palette().color(QPalette::Light);
    for (int pass = 0; pass < 2; ++pass) {
        const int d = pass;
        painter.setPen(pass == 0 ? shadow : light);
        painter.drawLine(d, top + d, d, bottom - 1 + d);
        painter.drawLine(d, bottom - 1 + d, right - 1 + d, bottom - 1 + d);
        painter.drawLine(right - 1 + d, top + d, right - 1 + d, bottom - 1 + d);
        painter.drawLine(d, top + d, gapLeft, top + d);
        if (gapRight < right - 1) {
            painter.drawLine(gapRight, top + d, right - 1 + d, top + d);
        }
    }
    if (!caption_.isEmpty() && paint->region().intersects(captionRect_)) {
        painter.setFont(captionFont_);
        painter.setPen(captionColour_);
        painter.drawStaticText(captionRect_.topLeft(), captionText_);
    }
}
