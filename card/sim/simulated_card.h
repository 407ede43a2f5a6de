// The built-in simulated card: two 8255 chips joined line for line by a cable model that can
// carry faults. It behaves as the parts do, so a test sees what a bench would. The card itself
// only decodes addresses: offsets 0 to 3 are chip 1's registers, 4 to 7 chip 2's.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "card/card_access.h"
#include "card/card_setting.h"
#include "card/port_backend.h"
#include "card/sim/cable.h"
#include "card/sim/cable_faults.h"
#include "card/sim/chip_8255.h"

inline constexpr uint16_t kSimulatedCardBase = 0x300;

class SimulatedCard final : public PortBackend {
  public:
    explicit SimulatedCard(const std::vector<CableFault>& faults = {});

    uint8_t In(int offset) override;
    // A control word the chip refuses is reported on standard error and changes nothing.
    void Out(int offset, uint8_t value) override;

    const Chip8255& chip(int index) const { return chips_[index]; }
    // Levels at each chip's 24 pins, as the cable and its faults make them.
    std::array<uint32_t, 2> PinLevels() const;

  private:
    Cable cable_;
    std::array<Chip8255, 2> chips_{};
};

// KIVLIB_CARD=sim or sim:FAULTS: the simulated card at kSimulatedCardBase, or, for faults that
// cannot be understood, no card and the reason. `facts` holds how the setting named it.
CardAccess PrepareSimulatedCard(const SimulatedSetting& setting, CardFacts facts);
