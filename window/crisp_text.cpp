#include "window/crisp_text.h"

#include <QApplication>
#include <QPaintDevice>
#include <QPainter>
#include <QStyle>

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

// Runs `draw` with the painter set up in device pixels: the world transform undoes the device's
// scale, `rect` is mapped into device pixels, and the font is the device-sized one.
template <typename Draw>
void InDevicePixels(QPainter& painter, const QRectF& rect, Draw draw) {
    const qreal ratio = DeviceRatio(painter);
    painter.save();
    const QRectF mapped = painter.worldTransform().mapRect(rect);
    const QRectF device(mapped.topLeft() * ratio, mapped.size() * ratio);
    painter.setWorldTransform(QTransform::fromScale(1.0 / ratio, 1.0 / ratio));
    painter.setFont(DeviceFont(painter.font(), ratio));
    draw(device.toAlignedRect());
    painter.restore();
}

}  // namespace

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
    }
    return scaled;
}

void DrawCrispText(QPainter& painter, const QRectF& rect, int flags, const QString& text) {
    if (DeviceRatio(painter) == 1.0 || !IsPlain(painter.worldTransform())) {
        painter.drawText(rect, flags, text);
        return;
    }
    InDevicePixels(painter, rect,
                   [&](const QRect& device) { painter.drawText(device, flags, text); });
}

void CrispTextStyle::drawItemText(QPainter* painter, const QRect& rect, int flags,
                                  const QPalette& palette, bool enabled, const QString& text,
                                  QPalette::ColorRole textRole) const {
    if (DeviceRatio(*painter) == 1.0 || !IsPlain(painter->worldTransform())) {
        QProxyStyle::drawItemText(painter, rect, flags, palette, enabled, text, textRole);
        return;
    }
    InDevicePixels(*painter, rect, [&](const QRect& device) {
        QProxyStyle::drawItemText(painter, device, flags, palette, enabled, text, textRole);
    });
}

void InstallCrispTextStyle() {
    if (qobject_cast<CrispTextStyle*>(QApplication::style()) == nullptr) {
        QApplication::setStyle(new CrispTextStyle(QApplication::style()->name()));
    }
}
