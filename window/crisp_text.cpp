#include "window/crisp_text.h"

#include <QApplication>
#include <QGlyphRun>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <QRawFont>
#include <QStyle>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <vector>

#include "window/window_fonts.h"

namespace {

qreal DeviceRatio(const QPainter& painter) {
    const QPaintDevice* device = painter.device();
    return device != nullptr ? device->devicePixelRatioF() : 1.0;
}

// Only plain placements (moves and scales) are drawn in device pixels; anything else is left to
// Qt.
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

// A line laid out here: one line, no mnemonic to underline, left to right.
bool LaidOutHere(int flags, const QString& text) {
    const bool mnemonic = (flags & (Qt::TextShowMnemonic | Qt::TextHideMnemonic)) != 0 &&
                          text.contains(QLatin1Char('&'));
    return (flags & (Qt::TextWordWrap | Qt::TextForceRightToLeft)) == 0 &&
           !text.contains(QLatin1Char('\n')) && !mnemonic;
}

// Columns of ink, `left` to `right` included.
struct InkSpan {
    int left = 0;
    int right = -1;
    bool empty() const { return right < left; }
    void add(const InkSpan& other) {
        if (other.empty()) {
            return;
        }
        if (empty()) {
            *this = other;
            return;
        }
        left = std::min(left, other.left);
        right = std::max(right, other.right);
    }
    InkSpan movedBy(int dx) const { return empty() ? *this : InkSpan{left + dx, right + dx}; }
};

// One glyph of a laid-out line: where its pen position lies and how far it advances, in whole
// device pixels from the line's start, and the columns of its own ink from its pen position.
struct PlacedGlyph {
    int run = 0;
    int index = 0;
    int x = 0;
    int advance = 0;
    bool space = false;
    InkSpan ink;  // measured only for a line that is tightened
};

struct Line {
    QList<QGlyphRun> runs;
    std::vector<PlacedGlyph> glyphs;  // left to right
    qreal ascent = 0;
    qreal descent = 0;
    qreal overstrike = 0;
    bool trailingSpaces = false;

    // The width its alignment counts: up to its last glyph that is not a trailing space, unless
    // those count too.
    int width() const {
        for (auto glyph = glyphs.rbegin(); glyph != glyphs.rend(); ++glyph) {
            if (trailingSpaces || !glyph->space) {
                return glyph->x + glyph->advance;
            }
        }
        return 0;
    }
};

constexpr qreal kUnbounded = 1e6;

// `text` laid out on one line, each glyph advancing by its own advance rounded to whole pixels:
// the same letter always advances as far, wherever it stands.
Line LayOut(const QString& text, const DeviceText& device, bool trailingSpaces) {
    Line line;
    line.overstrike = device.overstrike;
    line.trailingSpaces = trailingSpaces;
    QTextLayout layout(text, device.font);
    QTextOption option(Qt::AlignLeft);
    option.setTextDirection(Qt::LeftToRight);
    option.setWrapMode(QTextOption::NoWrap);
    if (trailingSpaces) {
        option.setFlags(QTextOption::IncludeTrailingSpaces);
    }
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine textLine = layout.createLine();
    if (textLine.isValid()) {
        textLine.setLineWidth(kUnbounded);
    }
    layout.endLayout();
    if (!textLine.isValid()) {
        return line;
    }
    line.ascent = textLine.ascent();
    line.descent = textLine.descent();
    line.runs = textLine.glyphRuns();

    struct Found {
        qreal x;
        qreal advance;  // the last glyph's own; the others' come from their neighbours
        int run;
        int index;
        bool space;
    };
    std::vector<Found> found;
    const qreal letterSpacing =
        device.font.letterSpacingType() == QFont::AbsoluteSpacing ? device.font.letterSpacing() : 0;
    for (int r = 0; r < line.runs.size(); ++r) {
        const QRawFont raw = line.runs[r].rawFont();
        const quint32 space = raw.glyphIndexesForString(QStringLiteral(" ")).value(0);
        const QList<quint32> indexes = line.runs[r].glyphIndexes();
        const QList<QPointF> positions = line.runs[r].positions();
        const QList<QPointF> advances = raw.advancesForGlyphIndexes(indexes);
        for (int i = 0; i < indexes.size(); ++i) {
            const bool isSpace = indexes[i] == space;
            const qreal advance =
                advances.value(i).x() + letterSpacing + (isSpace ? device.font.wordSpacing() : 0.0);
            found.push_back({positions[i].x(), advance, r, i, isSpace});
        }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.x < b.x; });
    // A space ends where the font's own layout puts the next glyph, taking up what its letters'
    // rounding added, so that a line is as long as the font lays it out.
    int x = found.empty() ? 0 : qRound(found.front().x);
    for (size_t k = 0; k < found.size(); ++k) {
        const qreal next = k + 1 < found.size() ? found[k + 1].x : found[k].x + found[k].advance;
        const int advance =
            found[k].space ? std::max(1, qRound(next) - x) : qRound(next - found[k].x);
        line.glyphs.push_back({found[k].run, found[k].index, x, advance, found[k].space, {}});
        x += advance;
    }
    return line;
}

// Draws glyphs `first` to `last` of the line with its pen at `origin` (on the baseline), as
// often as it is overstruck.
void Paint(QPainter& painter, const Line& line, QPointF origin, size_t first, size_t last) {
    std::vector<QList<QPointF>> positions(static_cast<size_t>(line.runs.size()));
    std::vector<QList<quint32>> indexes(static_cast<size_t>(line.runs.size()));
    for (size_t k = first; k <= last && k < line.glyphs.size(); ++k) {
        const PlacedGlyph& glyph = line.glyphs[k];
        indexes[glyph.run].append(line.runs[glyph.run].glyphIndexes().at(glyph.index));
        positions[glyph.run].append(QPointF(glyph.x, 0));
    }
    for (int r = 0; r < line.runs.size(); ++r) {
        if (indexes[r].isEmpty()) {
            continue;
        }
        QGlyphRun run = line.runs[r];
        run.setGlyphIndexes(indexes[r]);
        run.setPositions(positions[r]);
        // Again at each whole pixel up to the overstrike, and at the overstrike itself.
        painter.drawGlyphRun(origin, run);
        for (int o = 1; o <= static_cast<int>(line.overstrike); ++o) {
            painter.drawGlyphRun(origin + QPointF(o, 0), run);
        }
        if (line.overstrike > std::floor(line.overstrike)) {
            painter.drawGlyphRun(origin + QPointF(line.overstrike, 0), run);
        }
    }
}

void Paint(QPainter& painter, const Line& line, QPointF origin) {
    if (!line.glyphs.empty()) {
        Paint(painter, line, origin, 0, line.glyphs.size() - 1);
    }
}

// The columns glyphs `first` to `last` ink, from the line's start: drawn once aside and looked
// at, since neither a bitmap glyph's metrics nor a thickened one's tell its ink.
InkSpan MeasureInk(const Line& line, size_t first, size_t last) {
    const int from = line.glyphs[first].x;
    const int to = line.glyphs[last].x + line.glyphs[last].advance;
    const int ascent = static_cast<int>(std::ceil(line.ascent));
    const int height = ascent + static_cast<int>(std::ceil(line.descent));
    const int pad = ascent / 2 + 2;  // room for whatever overhangs the advances
    QImage image(to - from + static_cast<int>(std::ceil(line.overstrike)) + 2 * pad,
                 height + 2 * pad, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setPen(Qt::black);
        Paint(painter, line, QPointF(pad - from, pad + line.ascent), first, last);
    }
    std::vector<QRgb> columns(static_cast<size_t>(image.width()), 0);
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (size_t x = 0; x < columns.size(); ++x) {
            columns[x] |= row[x];
        }
    }
    InkSpan ink;
    for (size_t x = 0; x < columns.size(); ++x) {
        if (qAlpha(columns[x]) != 0) {
            const int column = static_cast<int>(x) - pad + from;
            ink.add({column, column});
        }
    }
    return ink;
}

// A bound on the line's ink from its glyphs' boxes, a pixel wider on each side: where that fits,
// the ink does.
InkSpan BoundedInk(const Line& line) {
    InkSpan bound;
    std::vector<QRawFont> raws;
    for (const QGlyphRun& run : line.runs) {
        raws.push_back(run.rawFont());
    }
    for (const PlacedGlyph& glyph : line.glyphs) {
        if (glyph.space) {
            continue;
        }
        const QRectF box =
            raws[glyph.run].boundingRect(line.runs[glyph.run].glyphIndexes().at(glyph.index));
        if (box.isEmpty()) {
            continue;
        }
        bound.add({glyph.x + static_cast<int>(std::floor(box.left())) - 1,
                   glyph.x + static_cast<int>(std::ceil(box.right() + line.overstrike)) + 1});
    }
    return bound;
}

int AlignedX(const QRect& box, int flags, int width) {
    if ((flags & Qt::AlignRight) != 0) {
        return box.left() + box.width() - width;
    }
    if ((flags & Qt::AlignHCenter) != 0) {
        return box.left() + (box.width() - width) / 2;
    }
    return box.left();
}

// Whether the ink, from a pen at `x`, lies inside the box and clear of its edges by a logical
// pixel (`margin` device pixels): a text cut by its box would end at the box's edge. A
// left-aligned text may start at its edge.
bool InkInside(const InkSpan& ink, int x, const QRect& box, int flags, int margin) {
    const bool aligned = (flags & (Qt::AlignRight | Qt::AlignHCenter)) != 0;
    return ink.empty() || (x + ink.left >= box.left() + (aligned ? margin : 0) &&
                           x + ink.right <= box.right() - margin);
}

// Takes a pixel at a time off the line's widest blank between inks (the first ink's blank only
// where spaces lead it), down to a pixel, until its ink lies inside the box. Returns the
// pixels taken, or -1 when the line still does not fit.
int Tighten(Line& line, const QRect& box, int flags, int margin) {
    constexpr int narrowest = 1;
    for (size_t k = 0; k < line.glyphs.size(); ++k) {
        line.glyphs[k].ink = MeasureInk(line, k, k).movedBy(-line.glyphs[k].x);
    }
    int taken = 0;
    for (;;) {
        InkSpan ink;
        for (const PlacedGlyph& glyph : line.glyphs) {
            ink.add(glyph.ink.movedBy(glyph.x));
        }
        if (InkInside(ink, AlignedX(box, flags, line.width()), box, flags, margin)) {
            return taken;
        }
        size_t widest = 0;
        int widestBlank = narrowest;
        int inkEnd = 0;  // the column after the last ink so far; the line's start before any
        bool inkedBefore = false;
        for (size_t k = 0; k < line.glyphs.size(); ++k) {
            const PlacedGlyph& glyph = line.glyphs[k];
            if (glyph.ink.empty()) {
                continue;
            }
            const int blank = glyph.x + glyph.ink.left - inkEnd;
            if ((inkedBefore || k > 0) && blank > widestBlank) {
                widest = k;
                widestBlank = blank;
            }
            inkEnd = glyph.x + glyph.ink.right + 1;
            inkedBefore = true;
        }
        if (widestBlank == narrowest) {
            return -1;
        }
        for (size_t k = widest; k < line.glyphs.size(); ++k) {
            --line.glyphs[k].x;
        }
        ++taken;
    }
}

// The line as it is drawn in `box`: at the device font's size if it fits there, tightened if
// need be, else a pixel smaller at a time down to four fifths of that size.
struct FittedLine {
    Line line;
    int pixelSize = 0;
    int tightened = 0;
    bool fits = false;
};

FittedLine Fit(const QString& text, DeviceText device, const QRect& box, int flags, qreal ratio) {
    const bool trailing = (flags & Qt::TextIncludeTrailingSpaces) != 0;
    const int margin = static_cast<int>(std::ceil(ratio - 1e-6));
    const int size = device.font.pixelSize();
    const int smallest = size > 0 ? size * 4 / 5 : size;
    FittedLine fitted;
    for (int pixels = size;; --pixels) {
        if (pixels > 0) {
            device.font.setPixelSize(pixels);
        }
        fitted.line = LayOut(text, device, trailing);
        fitted.pixelSize = pixels;
        const int x = AlignedX(box, flags, fitted.line.width());
        if (InkInside(BoundedInk(fitted.line), x, box, flags, margin) ||
            (!fitted.line.glyphs.empty() &&
             InkInside(MeasureInk(fitted.line, 0, fitted.line.glyphs.size() - 1), x, box, flags,
                       margin))) {
            fitted.fits = true;
            return fitted;
        }
        fitted.tightened = Tighten(fitted.line, box, flags, margin);
        if (fitted.tightened >= 0) {
            fitted.fits = true;
            return fitted;
        }
        fitted.tightened = 0;
        if (pixels <= smallest) {
            return fitted;
        }
    }
}

// The line with as many of its trailing spaces as fit in `width`.
QString TrailingSpacesThatFit(const QString& text, const DeviceText& device, int width) {
    if (!text.endsWith(QLatin1Char(' '))) {
        return text;
    }
    // Laid out once: each trailing space that does not fit ends the line a glyph earlier.
    const Line line = LayOut(text, device, true);
    qsizetype length = text.size();
    size_t glyphs = line.glyphs.size();
    while (length > 0 && text.at(length - 1) == QLatin1Char(' ') && glyphs > 0 &&
           line.glyphs[glyphs - 1].space &&
           line.glyphs[glyphs - 1].x + line.glyphs[glyphs - 1].advance > width) {
        --length;
        --glyphs;
    }
    return text.left(length);
}

// The box in device pixels: the world transform's placement times the device's ratio, cut to
// its whole pixels (what a scaled box's partly covered last pixel shows is cut).
QRect DeviceBox(const QPainter& painter, const QRectF& rect, qreal ratio) {
    const QRectF mapped = painter.worldTransform().mapRect(rect);
    const QPointF topLeft = mapped.topLeft() * ratio;
    const int left = qRound(topLeft.x());
    const int top = qRound(topLeft.y());
    return {left, top, static_cast<int>(std::floor(mapped.width() * ratio + 1e-6)),
            static_cast<int>(std::floor(mapped.height() * ratio + 1e-6))};
}

int AlignedBaseline(const QRect& box, int flags, const Line& line) {
    const qreal height = line.ascent + line.descent;
    qreal top = box.top();
    if ((flags & Qt::AlignBottom) != 0) {
        top += box.height() - height;
    } else if ((flags & Qt::AlignVCenter) != 0) {
        top += (box.height() - height) / 2;
    }
    return qRound(top + line.ascent);
}

// Draws `text` in device pixels with the painter's font and pen: the world transform undoes the
// device's scale and the line is laid out, fitted and drawn here.
void DrawLine(QPainter& painter, const QRectF& rect, int flags, const QString& text) {
    const qreal ratio = DeviceRatio(painter);
    const QRect box = DeviceBox(painter, rect, ratio);
    const DeviceText device = DeviceFont(painter.font(), ratio);
    QString line = text;
    if ((flags & Qt::TextIncludeTrailingSpaces) != 0) {
        line = TrailingSpacesThatFit(line, device, box.width());
    }
    const FittedLine fitted = Fit(line, device, box, flags, ratio);
    painter.save();
    painter.setWorldTransform(QTransform::fromScale(1.0 / ratio, 1.0 / ratio));
    if (!fitted.fits && (flags & Qt::TextDontClip) == 0) {
        painter.setClipRect(box, Qt::IntersectClip);
    }
    const int x = AlignedX(box, flags, fitted.line.width());
    Paint(painter, fitted.line, QPointF(x, AlignedBaseline(box, flags, fitted.line)));
    painter.restore();
}

bool DrawnHere(const QPainter& painter, int flags, const QString& text) {
    return IsPlain(painter.worldTransform()) && LaidOutHere(flags, text);
}

}  // namespace

void SetUnsmoothed(QFont& font) {
    font.setStyleStrategy(QFont::NoAntialias);
    font.setHintingPreference(QFont::PreferFullHinting);
}

DeviceText DeviceFont(const QFont& font, qreal ratio) {
    DeviceText device{font, 0};
    if (font.pixelSize() > 0) {
        device.font.setPixelSize(qRound(font.pixelSize() * ratio));
    } else {
        device.font.setPointSizeF(font.pointSizeF() * ratio);
    }
    if (ratio > 1.0 && (font.styleStrategy() & QFont::NoAntialias) != 0) {
        device.font.setStyleStrategy(static_cast<QFont::StyleStrategy>(
            (font.styleStrategy() & ~QFont::NoAntialias) | QFont::PreferAntialias));
        if (font.hintingPreference() == QFont::PreferFullHinting) {
            device.font.setHintingPreference(QFont::PreferDefaultHinting);
        }
        if (HasLightOutlines(font)) {
            // Its outlines thickened (Qt's own emboldening adds a twenty-fourth of the size)
            // carry the ink of its pictures; its bold is those drawn again a logical pixel to the
            // right, each letter advancing that much more, as its pictures' bold is made.
            if (font.bold()) {
                device.overstrike = ratio;
                device.font.setLetterSpacing(QFont::AbsoluteSpacing, ratio);
            }
            device.font.setBold(true);
        }
    }
    return device;
}

CrispLine LayOutCrispLine(const QFont& font, qreal ratio, const QRect& box, int flags,
                          const QString& text) {
    const DeviceText device = DeviceFont(font, ratio);
    QString line = text;
    if ((flags & Qt::TextIncludeTrailingSpaces) != 0) {
        line = TrailingSpacesThatFit(line, device, box.width());
    }
    const FittedLine fitted = Fit(line, device, box, LeftToRight(flags), ratio);
    CrispLine laid;
    laid.pixelSize = fitted.pixelSize;
    laid.tightened = fitted.tightened;
    laid.fits = fitted.fits;
    if (!fitted.line.glyphs.empty()) {
        const InkSpan ink = MeasureInk(fitted.line, 0, fitted.line.glyphs.size() - 1);
        if (!ink.empty()) {
            const int x = AlignedX(box, flags, fitted.line.width());
            laid.ink = QRect(x + ink.left, box.top(), ink.right - ink.left + 1, box.height());
        }
    }
    return laid;
}

void DrawCrispText(QPainter& painter, const QRectF& rect, int flags, const QString& text) {
    flags = LeftToRight(flags);
    if (!DrawnHere(painter, flags, text)) {
        painter.drawText(rect, flags, text);
        return;
    }
    DrawLine(painter, rect, flags, text);
}

void CrispTextStyle::drawItemText(QPainter* painter, const QRect& rect, int flags,
                                  const QPalette& palette, bool enabled, const QString& text,
                                  QPalette::ColorRole textRole) const {
    flags = LeftToRight(flags);
    // A disabled text that the base style etches or dithers is left to it.
    const bool plainWhenDisabled = enabled || (!proxy()->styleHint(SH_EtchDisabledText) &&
                                               !proxy()->styleHint(SH_DitherDisabledText));
    if (text.isEmpty() || !plainWhenDisabled || !DrawnHere(*painter, flags, text)) {
        QProxyStyle::drawItemText(painter, rect, flags, palette, enabled, text, textRole);
        return;
    }
    // As the base style draws it: in the colour of its role, with the painter's pen's width.
    const QPen saved = painter->pen();
    if (textRole != QPalette::NoRole) {
        painter->setPen(QPen(palette.brush(textRole), saved.widthF()));
    }
    DrawLine(*painter, rect, flags, text);
    painter->setPen(saved);
}

void InstallCrispTextStyle() {
    if (qobject_cast<CrispTextStyle*>(QApplication::style()) == nullptr) {
        QApplication::setStyle(new CrispTextStyle(QApplication::style()->name()));
    }
}
