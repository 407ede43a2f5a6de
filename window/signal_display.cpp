#include "window/signal_display.h"

HexDigits::HexDigits(int32_t value) {
    // Two readouts take a new value at every step of a running test: formatted by hand rather
    // than through printf's format parsing, into no allocated string.
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    auto bits = static_cast<uint32_t>(value);
    do {
        text_[--start_] = kDigits[bits & 0xF];
        bits >>= 4;
    } while (bits != 0);
}

QString HexReadout(int32_t value) {
    return HexDigits(value).view().toString();
}

void DisplayPortSignal(int32_t signal, const LampRow& lamps) {
    // Each lamp is given its final colour once, so an unchanged lamp is not repainted.
    for (int i = 0; i < kChannelLines; ++i) {
        const bool on = signal >= 0 && ((signal >> i) & 1) != 0;
        lamps[i]->setLit(on);
    }
}

void MarkReadLines(int32_t word, const BitLabelRow& labels, QColor zeroColour) {
    for (int i = 0; i < kChannelLines; ++i) {
        const bool one = ((word >> i) & 1) != 0;
        labels[i]->setBackground(one ? kReadLineOne : zeroColour);
        labels[i]->showRead(one);
    }
}

void PaintBitLabels(const BitLabelRow& labels, QColor colour) {
    for (BitLabel* label : labels) {
        label->setBackground(colour);
    }
}
