#include "window/caption_frame.h"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>

#include "window/crisp_text.h"

namespace {
constexpr int kCaptionLeft = 8;  // where the caption starts on the top edge
constexpr int kCaptionGap = 2;   // border left open on each side of the caption
}  // namespace

CaptionFrame::CaptionFrame(const QString& caption, QColor captionColour, const QFont& captionFont,
                           QWidget* parent)
    : QWidget(parent), caption_(caption), captionColour_(captionColour), captionFont_(captionFont) {
    const QFontMetrics metrics(captionFont_);
    borderTop_ = metrics.height() / 2;
    captionRect_ = QRect(kCaptionLeft, 0, metrics.horizontalAdvance(caption_), metrics.height());
    setAccessibleName(caption_);
}

void CaptionFrame::paintEvent(QPaintEvent* paint) {
    QPainter painter(this);
    // Everything measured comes from the constructor: a lamp or readout repainting inside the
    // frame repaints the frame behind it, and text measuring is the dear part of that.
    const int top = borderTop_;
    const int right = width() - 1;
    const int bottom = height() - 1;
    const int gapLeft = kCaptionLeft - kCaptionGap;
    const QRect caption = captionBox();
    const int gapRight = caption_.isEmpty() ? gapLeft : caption.right() + 1 + kCaptionGap;

    // An etched line: shadow, with a highlight one pixel below and to the right. Only the lines
    // that cross the repainted area are drawn: most repaints lie wholly inside the border.
    const QRect dirty = paint->rect();
    const QColor shadow = palette().color(QPalette::Dark);
    const QColor light = palette().color(QPalette::Light);
    for (int d = 0; d < 2; ++d) {
        painter.setPen(d == 0 ? shadow : light);
        const QLine lines[] = {
            {d, top + d, d, bottom - 1 + d},
            {d, bottom - 1 + d, right - 1 + d, bottom - 1 + d},
            {right - 1 + d, top + d, right - 1 + d, bottom - 1 + d},
            {d, top + d, gapLeft, top + d},
            {gapRight, top + d, right - 1 + d, top + d},
        };
        for (const QLine& line : lines) {
            if (line.x2() >= line.x1() && dirty.intersects(QRect(line.p1(), line.p2()))) {
                painter.drawLine(line);
            }
        }
    }
    if (!caption_.isEmpty() && paint->region().intersects(caption)) {
        painter.setFont(captionFont_);
        painter.setPen(captionColour_);
        // Wide enough for the caption as measured; a device-sized font may be a pixel wider.
        DrawCrispText(painter, caption.adjusted(0, 0, kCaptionGap, 0),
                      Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, caption_);
    }
}

QRect CaptionFrame::captionBox() const {
    // A control placed on the top edge (a channel's role label) ends the caption's room, the
    // border's gap beside it: a caption wider than that is tightened to fit (crisp_text.h).
    int right = captionRect_.right();
    for (const QObject* child : children()) {
        const auto* widget = qobject_cast<const QWidget*>(child);
        if (widget != nullptr && !widget->isWindow() && widget->x() > captionRect_.left() &&
            widget->y() < captionRect_.bottom()) {
            right = std::min(right, widget->x() - 1 - kCaptionGap);
        }
    }
    return captionRect_.adjusted(0, 0, right - captionRect_.right(), 0);
}
