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
    std::array<int, kPins> netOf_{};
    // Per net: -1 free, 0 or 1 held. There are at most as many nets as pins: a fixed array, so
    // that working out the levels, at every read of a port, allocates nothing.
    std::array<int8_t, kPins> forced_{};
    int nets_ = 0;
};
