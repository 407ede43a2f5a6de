// The 8255's control word and register numbers, as its data sheet gives them: the one place
// the card layer, the simulated chip and the Comedi backend take them from.
#pragma once

#include <cstdint>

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
inline constexpr int kPortB = 1;
inline constexpr int kPortC = 2;
inline constexpr int kControl = 3;
}  // namespace i8255
