#include "window/signal_display.h"

#include <cstdio>

QString HexReadout(int32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
    return QString::fromLatin1(text);
}

void DisplayPortSignal(int32_t signal, const LampRow& lamps) {
    // Each lamp is given its final colour once, so an unchanged lamp is not repainted.
    for (int i = 0; i < kChannelLines; ++i) {
        const bool on = signal >= 0 && ((signal >> i) & 1) != 0;
        lamps[i]->setFill(on ? kLampOn : kLampOff);
    }
}

void MarkReadLines(int32_t word, const BitLabelRow& labels, QColor zeroColour) {
    for (int i = 0; i < kChannelLines; ++i) {
        labels[i]->setBackground(((word >> i) & 1) != 0 ? kReadLineOne : zeroColour);
    }
}

void PaintBitLabels(const BitLabelRow& labels, QColor colour) {
    for (BitLabel* label : labels) {
        label->setBackground(colour);
    }
}
