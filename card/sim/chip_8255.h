// One 8255 as the simulation holds it: its control word and its three output latches, and
// every rule of its registers. Its pins are the cable's (card/sim/cable.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace i8255 {
// Mode-set form (bit 7 set): group modes and the direction bits (1 makes a port an input).
inline constexpr uint8_t kModeSet = 0x80;
inline constexpr uint8_t kGroupAModeMask = 0x60;  // bits 6-5: group A mode
inline constexpr uint8_t kPortAInput = 0x10;
inline constexpr uint8_t kPortCUpperInput = 0x08;
inline constexpr uint8_t kGroupBMode1 = 0x04;  // bit 2: group B mode
inline constexpr uint8_t kPortBInput = 0x02;
inline constexpr uint8_t kPortCLowerInput = 0x01;
// Bit set/reset form (bit 7 clear): bits 3-1 select a bit of port C, bit 0 is its level.
inline constexpr uint8_t kBitSelectMask = 0x0E;
inline constexpr uint8_t kBitLevel = 0x01;
// Registers, by address lines A1 A0.
inline constexpr int kPortA = 0;
inline constexpr int kPortC = 2;
inline constexpr int kControl = 3;
}  // namespace i8255

struct Chip8255 {
    uint8_t control = 0x9B;  // power-on: every port an input
    std::array<uint8_t, 3> latch{};

    // `reg` 0 to 3 (ports A, B, C, control); `pins` the levels at the chip's 24 pins. An output
    // bit reads its latch, an input bit its pin; the control register reads 0xFF.
    uint8_t Read(int reg, uint32_t pins) const;
    // A mode set (modes 0 only) programs the directions and clears the latches; a bit set/reset
    // word changes one bit of port C. A mode set asking for mode 1 or 2 is refused: the chip is
    // left as it was and the reason returned. Empty when the write was taken.
    std::string Write(int reg, uint8_t value);

    // 24-bit masks over the chip's lines, in channel-word bit order.
    uint32_t OutputMask() const;
    uint32_t LatchWord() const;
};
