#include "window/readout.h"

#include <QPainter>

namespace {

// A walking bit shows 24 distinct words per channel; a faulty cable a few more. Past this many
// the cache starts again rather than grow without bound.
constexpr size_t kMaxTexts = 128;

}  // namespace

Readout::Readout(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

const QStaticText& Readout::laidOut(const QString& text) {
    for (const auto& [key, staticText] : texts_) {
        if (key == text) {
            return staticText;
        }
    }
    if (texts_.size() >= kMaxTexts) {
        texts_.clear();
    }
    QStaticText staticText(text);
    staticText.setTextFormat(Qt::PlainText);
    staticText.prepare(QTransform(), font());
    texts_.emplace_back(text, std::move(staticText));
    return texts_.back().second;
}

void Readout::paintEvent(QPaintEvent*) {
    if (text().isEmpty()) {
        return;
    }
    // Left and top aligned in the contents, as the label itself would draw it.
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(foregroundRole()));
    painter.drawStaticText(contentsRect().topLeft(), laidOut(text()));
}
