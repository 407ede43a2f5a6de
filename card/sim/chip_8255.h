// One 8255 as the simulation holds it: its control word and its three output latches, and
// every rule of its registers. Its pins are the cable's (card/sim/cable.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "card/i8255.h"
#include "card/result.h"

struct Chip8255 {
    uint8_t control = i8255::kPowerOn;  // every port an input
    std::array<uint8_t, 3> latch{};

    // `reg` 0 to 3 (ports A, B, C, control); `pins` the levels at the chip's 24 pins. An output
    // bit reads its latch, an input bit its pin; the control register reads i8255::kControlReads.
    uint8_t Read(int reg, uint32_t pins) const;
    // A mode set (modes 0 only) programs the directions and clears the latches; a bit set/reset
    // word changes one bit of port C. A mode set asking for mode 1 or 2 is refused: the chip is
    // left as it was and the reason returned.
    std::optional<Failure> Write(int reg, uint8_t value);

    // 24-bit masks over the chip's lines, in channel-word bit order.
    uint32_t OutputMask() const;
    uint32_t LatchWord() const;
};
