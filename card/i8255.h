// The 8255's control word and registers, as its data sheet gives them: the one place the card
// layer, the simulated chip and the Comedi backend take them from, and the one decoder of a
// control word.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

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

// Registers, by address lines A1 A0: a chip has four.
inline constexpr int kPortA = 0;
inline constexpr int kPortB = 1;
inline constexpr int kPortC = 2;
inline constexpr int kControl = 3;
inline constexpr int kRegisters = 4;

// The control register cannot be read: the data sheet calls it an illegal condition, the chip
// leaves the data bus floating, and the bus pulls it to 0xFF.
inline constexpr uint8_t kControlReads = 0xFF;

// The power-on control word: mode 0, every port an input.
inline constexpr uint8_t kPowerOn = 0x9B;

// The four port groups a mode set directs, each by one bit, over the chip's 24 lines in
// channel-word order (port A lines 0-7, B 8-15, C 16-23).
struct PortGroup {
    unsigned firstLine;
    uint32_t lines;
    uint8_t inputBit;
};
inline constexpr std::array<PortGroup, 4> kPortGroups{{
    {0, 0x0000FF, kPortAInput},
    {8, 0x00FF00, kPortBInput},
    {16, 0x0F0000, kPortCLowerInput},
    {20, 0xF00000, kPortCUpperInput},
}};

// The lines a mode-set word makes outputs, for each of the 256 words: the simulated chip asks on
// every read, so it is one look-up.
inline constexpr std::array<uint32_t, 256> kOutputLines = [] {
    std::array<uint32_t, 256> table{};
    for (size_t word = 0; word < table.size(); ++word) {
        for (const PortGroup& group : kPortGroups) {
            if (!(word & group.inputBit)) {
                table[word] |= group.lines;
            }
        }
    }
    return table;
}();

constexpr uint32_t OutputLines(uint8_t modeSet) {
    return kOutputLines[modeSet];
}

// What a word written to the control register asks for.
struct ControlWord {
    enum class Kind {
        ModeSet,      // mode 0 for both groups, with the four groups' directions
        BitSetReset,  // one line of port C set or cleared
        RefusedMode,  // a mode set asking for mode 1 or 2, which this system does not run
    };
    Kind kind = Kind::ModeSet;
    std::array<bool, kPortGroups.size()> input{};  // ModeSet: each of kPortGroups an input
    int line = 0;                                  // BitSetReset: the bit of port C, 0 to 7
    bool level = false;                            // BitSetReset: set (true) or cleared
    std::string_view reason;                       // RefusedMode: why, "asks for ..."
};

constexpr ControlWord DecodeControlWord(uint8_t word) {
    ControlWord decoded;
    if (!(word & kModeSet)) {
        decoded.kind = ControlWord::Kind::BitSetReset;
        decoded.line = (word & kBitSelectMask) >> 1;
        decoded.level = (word & kBitLevel) != 0;
        return decoded;
    }
    if ((word & kGroupAModeMask) != 0 || (word & kGroupBMode1) != 0) {
        decoded.kind = ControlWord::Kind::RefusedMode;
        decoded.reason = "asks for mode 1 or 2";
        return decoded;
    }
    for (size_t i = 0; i < kPortGroups.size(); ++i) {
        decoded.input[i] = (word & kPortGroups[i].inputBit) != 0;
    }
    return decoded;
}

static_assert(OutputLines(kModeSet) == 0xFFFFFF && OutputLines(kPowerOn) == 0);
static_assert(DecodeControlWord(0x0F).kind == ControlWord::Kind::BitSetReset &&
              DecodeControlWord(0x0F).line == 7 && DecodeControlWord(0x0F).level);
}  // namespace i8255
