#include "window/crisp_text.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPaintDevice>
#include <QPainter>
#include <QStyle>
#include <cmath>

namespace {

qreal DeviceRatio(const QPainter& painter) {
    const QPaintDevice* device = painter.device();
    return device != nullptr ? device->devicePixelRatioF() : 1.0;
}

// Only plain placements (moves and scales) are redrawn in device pixels; anything else is left
// to Qt.
bool IsPlain(const QTransform& transform) {
    return transform.type() <= QTransform::TxScale;
}

// Qt takes a text's direction from the application's (Qt's -reverse, a right-to-left locale),
// which would put a caption's trailing marks first: "!!!END".
int LeftToRight(int flags) {
    if ((flags & (Qt::TextForceLeftToRight | Qt::TextForceRightToLeft)) == 0) {
        flags |= Qt::TextForceLeftToRight;
    }
    return flags;
}

bool OneLine(int flags, const QString& text) {
    return (flags & Qt::TextWordWrap) == 0 && !text.contains(QLatin1Char('\n'));
}

QString WithoutTrailingSpaces(QString text) {
    while (text.endsWith(QLatin1Char(' '))) {
        text.chop(1);
    }
    return text;
}

// The line with as many of its trailing spaces as fit in `width`.
QString TrailingSpacesThatFit(const QFontMetricsF& metrics, QString text, qreal width) {
    while (text.endsWith(QLatin1Char(' ')) && metrics.horizontalAdvance(text) > width) {
        text.chop(1);
    }
    return text;
}

// Whether the text's ink, placed on a line `width` wide as `flags` align it, lies within it.
bool InkFits(const QFontMetricsF& metrics, const QString& text, int flags, qreal width) {
    const QString aligned =
        (flags & Qt::TextIncludeTrailingSpaces) != 0 ? text : WithoutTrailingSpaces(text);
    const qreal advance = metrics.horizontalAdvance(aligned);
    qreal x = 0;
    if ((flags & Qt::AlignRight) != 0) {
        x = width - advance;
    } else if ((flags & Qt::AlignHCenter) != 0) {
        x = (width - advance) / 2;
    }
    const QRectF ink = metrics.tightBoundingRect(text);
    return ink.isEmpty() || (x + ink.left() >= 0 && x + ink.right() <= width);
}

// The device-sized font, a pixel smaller at a time (down to four fifths of its size) until the
// text fits its line.
QFont FittedFont(QFont font, const QString& text, int flags, qreal width) {
    if (!OneLine(flags, text) || font.pixelSize() <= 0) {
        return font;
    }
    const int smallest = font.pixelSize() * 4 / 5;
    while (font.pixelSize() > smallest && !InkFits(QFontMetricsF(font), text, flags, width)) {
        font.setPixelSize(font.pixelSize() - 1);
    }
    return font;
}

// Draws `text` with the painter set up in device pixels: the world transform undoes the device's
// scale, `rect` is mapped into device pixels, and the font is the device-sized one, fitted to
// the box. `draw` is given the box and the text to draw.
template <typename Draw>
void InDevicePixels(QPainter& painter, const QRectF& rect, int flags, const QString& text,
                    Draw draw) {
    const qreal ratio = DeviceRatio(painter);
    painter.save();
    const QRectF mapped = painter.worldTransform().mapRect(rect);
    const QRectF device(mapped.topLeft() * ratio, mapped.size() * ratio);
    // The whole pixels of the box: what a scaled box's partly covered last pixel shows is cut.
    const qreal width = std::floor(device.width() + 1e-6);
    painter.setWorldTransform(QTransform::fromScale(1.0 / ratio, 1.0 / ratio));
    QFont font = DeviceFont(painter.font(), ratio);
    QString line = text;
    if ((flags & Qt::TextIncludeTrailingSpaces) != 0) {
        line = TrailingSpacesThatFit(QFontMetricsF(font), line, width);
    }
    painter.setFont(FittedFont(font, line, flags, width));
    draw(device.toAlignedRect(), line);
    painter.restore();
}

// At 96 dpi, a line with its trailing spaces counted keeps those that fit.
QString AtOneToOne(const QPainter& painter, const QRectF& rect, int flags, const QString& text) {
    if ((flags & Qt::TextIncludeTrailingSpaces) == 0) {
        return text;
    }
    return TrailingSpacesThatFit(QFontMetricsF(painter.font(), painter.device()), text,
                                 rect.width());
}

}  // namespace

void SetUnsmoothed(QFont& font) {
    font.setStyleStrategy(QFont::NoAntialias);
    font.setHintingPreference(QFont::PreferFullHinting);
}

QFont DeviceFont(const QFont& font, qreal ratio) {
    QFont scaled = font;
    if (font.pixelSize() > 0) {
        scaled.setPixelSize(qRound(font.pixelSize() * ratio));
    } else {
        scaled.setPointSizeF(font.pointSizeF() * ratio);
    }
    if (ratio > 1.0 && (font.styleStrategy() & QFont::NoAntialias) != 0) {
        scaled.setStyleStrategy(static_cast<QFont::StyleStrategy>(
            (font.styleStrategy() & ~QFont::NoAntialias) | QFont::PreferAntialias));
        if (font.hintingPreference() == QFont::PreferFullHinting) {
            scaled.setHintingPreference(QFont::PreferDefaultHinting);
        }
    }
    return scaled;
}

void DrawCrispText(QPainter& painter, const QRectF& rect, int flags, const QString& text) {
    flags = LeftToRight(flags);
    if (DeviceRatio(painter) == 1.0 || !IsPlain(painter.worldTransform())) {
        painter.drawText(rect, flags, AtOneToOne(painter, rect, flags, text));
        return;
    }
    InDevicePixels(painter, rect, flags, text, [&](const QRect& device, const QString& line) {
        painter.drawText(device, flags, line);
    });
}

void CrispTextStyle::drawItemText(QPainter* painter, const QRect& rect, int flags,
                                  const QPalette& palette, bool enabled, const QString& text,
                                  QPalette::ColorRole textRole) const {
    flags = LeftToRight(flags);
    if (DeviceRatio(*painter) == 1.0 || !IsPlain(painter->worldTransform())) {
        QProxyStyle::drawItemText(painter, rect, flags, palette, enabled,
                                  AtOneToOne(*painter, rect, flags, text), textRole);
        return;
    }
    InDevicePixels(*painter, rect, flags, text, [&](const QRect& device, const QString& line) {
        QProxyStyle::drawItemText(painter, device, flags, palette, enabled, line, textRole);
    });
}

void InstallCrispTextStyle() {
    if (qobject_cast<CrispTextStyle*>(QApplication::style()) == nullptr) {
        QApplication::setStyle(new CrispTextStyle(QApplication::style()->name()));
    }
}
