// The built-in simulated card: two 8255 chips in mode 0, joined line for line by a cable model
// that can carry faults. It behaves as the parts do, so a test sees what a bench would.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "card/port_backend.h"
#include "card/sim/cable_faults.h"

inline constexpr uint16_t kSimulatedCardBase = 0x300;

// One 8255 as the simulation holds it: its control word and its three output latches.
struct Chip8255 {
    uint8_t control = 0x9B;  // power-on: every port an input
    std::array<uint8_t, 3> latch{};

    void WriteControl(uint8_t word);
    // 24-bit masks over the chip's lines, in channel-word bit order.
    uint32_t OutputMask() const;
    uint32_t LatchWord() const;
};

class SimulatedCard final : public PortBackend {
  public:
    explicit SimulatedCard(std::vector<CableFault> faults = {}, uint16_t base = kSimulatedCardBase);

    uint8_t In(uint16_t port) override;
    void Out(uint16_t port, uint8_t value) override;

    const Chip8255& chip(int index) const { return chips_[index]; }
    // Levels at each chip's 24 pins, as the cable and its faults make them.
    std::array<uint32_t, 2> PinLevels() const;

  private:
    // The cable as nets: every pin belongs to one net; a net may be forced to a level.
    static constexpr int kPins = 48;  // chip 1 bits 0..23, then chip 2 bits 0..23
    std::array<int, kPins> netOf_{};
    std::vector<int> forced_;  // per net: -1 free, 0 or 1 held

    uint16_t base_;
    std::array<Chip8255, 2> chips_{};
};
