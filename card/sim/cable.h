// The loop-back cable as nets: every pin of both chips belongs to one net, a net may be held at
// a level by a fault, and a driven net is the AND of its drivers.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "card/sim/cable_faults.h"

class Cable {
  public:
    explicit Cable(const std::vector<CableFault>& faults = {});

    // Levels at each chip's 24 pins, given which lines each chip drives and at what level.
    std::array<uint32_t, 2> Levels(const std::array<uint32_t, 2>& outputs,
                                   const std::array<uint32_t, 2>& latches) const;

  private:
    static constexpr int kPins = 48;  // chip 1 bits 0..23, then chip 2 bits 0..23
    // The levels are worked out at every read of a port, so the nets are kept as masks over the
    // 48 pins (bit chip * 24 + line): per pin, every pin of its net, itself included; and the
    // pins of the nets a fault holds, with those held low.
    std::array<uint64_t, kPins> netPins_{};
    uint64_t heldPins_ = 0;
    uint64_t heldLowPins_ = 0;
};
