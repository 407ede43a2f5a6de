// The signal display: the colour code of lamps and bit labels, the lamp rows and the hex readouts.
#pragma once

#include <QColor>
#include <QString>
#include <array>
#include <cstdint>

#include "card/card_io.h"
#include "window/bit_label.h"
#include "window/lamp.h"

inline const QColor kDrivingBitClear{255, 255, 255};
inline const QColor kDrivingBitSet{0, 255, 0};
inline const QColor kReadLineOne{255, 255, 0};
// A reading channel's line that reads 0 has the system's button-face colour (the palette's).

using LampRow = std::array<Lamp*, kChannelLines>;
using BitLabelRow = std::array<BitLabel*, kChannelLines>;

// Upper-case hex digits without prefix or leading zeros; zero reads "0".
QString HexReadout(int32_t value);

// The same digits in a buffer of their own, for a running test's two readouts at every step.
class HexDigits {
  public:
    explicit HexDigits(int32_t value);
    QStringView view() const { return QStringView(text_ + start_, 8 - start_); }

  private:
    char16_t text_[8];
    qsizetype start_ = 8;
};

// Paints a lamp row from a channel word: lamp i is on exactly when bit i is 1. Bits above 23 and
// negative values light nothing. Only lamps whose colour changes repaint.
void DisplayPortSignal(int32_t signal, const LampRow& lamps);

// Marks the reading channel's labels: yellow where the line read 1, `zeroColour` where it read 0,
// and describes them so.
void MarkReadLines(int32_t word, const BitLabelRow& labels, QColor zeroColour);

void PaintBitLabels(const BitLabelRow& labels, QColor colour);
