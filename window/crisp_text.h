// Text drawn in the screen's own pixels, as crisp and as dark at every scale as at 96 dpi.
//
// At 96 dpi the window's faces are drawn unsmoothed from their own pictures for the size; the
// Ming face's bold is those pictures thickened by a pixel, each letter advancing a pixel more, as
// a bitmap face's bold is made. Qt draws a scaled window's text (QT_SCALE_FACTOR, a high-density
// screen) with the font of the logical size under a scaling transform: here it is drawn with the
// font at the device's size instead, smoothed, each glyph advancing by whole pixels so that the
// gaps between letters are even. The Ming face's outlines are light (its pictures carry twice the
// ink of its outlines at the same size), so scaled they are thickened to its pictures' weight, and
// its bold is drawn again a logical pixel to the right, as at 96 dpi.
//
// A line wider than its box is tightened before anything of it is cut: a pixel at a time off its
// widest blank (the spaces, the blank half of a full-width mark, the room before its first
// letter) down to a pixel; then, if need be, drawn a pixel smaller at a time, down to
// four fifths of its size.
//
// Every text reads left to right, as the window is laid out, whatever the language (-reverse
// included). A line drawn with Qt::TextIncludeTrailingSpaces counts its trailing spaces in its
// alignment as far as they fit in the box, as in a classic wrapping label, where the rest fall
// to the next line.
#pragma once

#include <QFont>
#include <QProxyStyle>
#include <QRect>
#include <QRectF>
#include <QString>

class QPainter;

// At 96 dpi `font` is drawn unsmoothed, in full ink, from the face's own pixels for its size,
// each glyph advancing by the width of those pixels (the hinted advance), so the gaps between
// letters are even. DeviceFont smooths it at larger sizes.
void SetUnsmoothed(QFont& font);

// How `font` is drawn on a device of this pixel ratio without a scaling transform: the font at
// the device's size, and how many device pixels to the right each line is drawn again (at each
// whole pixel up to that, and there).
struct DeviceText {
    QFont font;
    qreal overstrike = 0;
};
DeviceText DeviceFont(const QFont& font, qreal ratio);

// Where a line's ink lands when it is drawn in `box` (device pixels) on a device of this ratio,
// and what it took to fit: for tests.
struct CrispLine {
    QRect ink;          // device pixels; empty for a line without ink
    int pixelSize = 0;  // the device font's size it is drawn at
    int tightened = 0;  // pixels taken off its blanks
    bool fits = false;  // its whole ink lies in the box
};
CrispLine LayOutCrispLine(const QFont& font, qreal ratio, const QRect& box, int flags,
                          const QString& text);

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
