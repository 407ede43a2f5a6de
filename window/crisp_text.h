// Text drawn in the screen's own pixels. Qt draws a scaled window's text (QT_SCALE_FACTOR, a
// high-density screen) with the font of the logical size under a scaling transform, and then the
// stand-in Ming face's synthetic bold is made for the small size and stays thin: bold text looks
// regular. Drawn here with the font at the device's size instead, text is as crisp and as bold
// at any scale as at 96 dpi. A device-sized font is not exactly the logical one scaled: where it
// runs wider than its box, it is drawn a pixel smaller at a time until the whole text shows.
//
// Every text reads left to right, as the window is laid out, whatever the language (-reverse
// included). A line drawn with Qt::TextIncludeTrailingSpaces counts its trailing spaces in its
// alignment as far as they fit in the box, as in a classic wrapping label, where the rest fall
// to the next line.
#pragma once

#include <QFont>
#include <QProxyStyle>
#include <QRectF>
#include <QString>

class QPainter;

// At 96 dpi `font` is drawn unsmoothed, in full ink, from the face's own pixels for its size,
// each glyph advancing by the width of those pixels (the hinted advance), so the gaps between
// letters are even. DeviceFont smooths it at larger sizes.
void SetUnsmoothed(QFont& font);

// The font for drawing `font`'s text on a device of this pixel ratio without a scaling
// transform; a font that is drawn unsmoothed at 96 dpi is smoothed at larger sizes.
QFont DeviceFont(const QFont& font, qreal ratio);

// QPainter::drawText with the painter's font and pen, in device pixels.
void DrawCrispText(QPainter& painter, const QRectF& rect, int flags, const QString& text);

// The application's style, drawing every label's, button's and option's text crisp.
class CrispTextStyle : public QProxyStyle {
    Q_OBJECT
  public:
    // `base` names the style drawn through (the one the application had, -style included).
    explicit CrispTextStyle(const QString& base) : QProxyStyle(base) {}

    void drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& palette,
                      bool enabled, const QString& text,
                      QPalette::ColorRole textRole = QPalette::NoRole) const override;
};

// Makes CrispTextStyle the application's style, once.
void InstallCrispTextStyle();
