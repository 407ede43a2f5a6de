// Pictures of texts, drawn once and copied at every later repaint: the hex readouts take a new
// value at every step of a running test and the role labels swap their texts every 24 steps,
// always among a few texts. One cache serves them all; each control keeps a share of it, the
// pictures it has drawn, which it drops when its look changes (font, palette, size, place) and
// when it goes.
#pragma once

#include <QImage>
#include <QString>
#include <cstdint>

class TextPictures {
  public:
    TextPictures();
    ~TextPictures();
    TextPictures(const TextPictures&) = delete;
    TextPictures& operator=(const TextPictures&) = delete;

    // The picture of `text` at the device pixel ratio `ratio`; `draw()` makes it (a QImage)
    // the first time.
    template <typename Draw>
    QImage picture(const QString& text, qreal ratio, Draw draw) {
        if (const QImage* found = find(text, ratio)) {
            return *found;
        }
        return keep(text, draw());
    }

    // Drops this share's pictures: they no longer show what the control would draw.
    void forget();

  private:
    const QImage* find(const QString& text, qreal ratio) const;
    QImage keep(const QString& text, QImage image);

    uint64_t owner_;  // never reused, so a new control never finds a gone one's pictures
};
