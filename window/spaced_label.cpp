/*
 * Draws the frame first, then the text inside contentsRect(), using the widget's own style,
 * palette and enabled state.
 */
#include "window/spaced_label.h"

#include <QPainter>
#include <QStyle>

void SpacedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawFrame(&painter);
    style()->drawItemText(
        &painter, contentsRect(),
        static_cast<int>(alignment()) | Qt::TextSingleLine | Qt::TextIncludeTrailingSpaces,
        palette(), isEnabled(), text(), foregroundRole());
}
