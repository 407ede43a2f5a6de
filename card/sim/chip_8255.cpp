#include "card/sim/chip_8255.h"

#include "card/messages.h"

uint8_t Chip8255::Read(int reg, uint32_t pins) const {
    if (reg == i8255::kControl) {
        // The 8255's control register cannot be read: the datasheet calls it an illegal
        // condition and the chip leaves the data bus floating, which the bus pulls to 0xFF.
        return 0xFF;
    }
    // Output bits return their latch; input bits return the level at their pins. Port C can be
    // split, so this is decided bit by bit.
    uint32_t outputs = OutputMask();
    uint32_t word = (LatchWord() & outputs) | (pins & ~outputs);
    return static_cast<uint8_t>(word >> (8 * reg));
}

std::string Chip8255::Write(int reg, uint8_t value) {
    if (reg != i8255::kControl) {
        // A write to an input port still lands in its output latch (the output buffer is
        // merely off); it is cleared by the next mode set like any latch.
        latch[reg] = value;
        return {};
    }
    if (value & i8255::kModeSet) {
        if ((value & i8255::kGroupAModeMask) != 0 || (value & i8255::kGroupBMode1) != 0) {
            return "mode-set word " + HexPort(value) +
                   " asks for mode 1 or 2, which the simulated 8255 does not model (only mode "
                   "0); the word was refused and the chip keeps its mode";
        }
        control = value;
        latch = {};
        return {};
    }
    int bit = (value & i8255::kBitSelectMask) >> 1;
    if (value & i8255::kBitLevel) {
        latch[i8255::kPortC] = static_cast<uint8_t>(latch[i8255::kPortC] | (1u << bit));
    } else {
        latch[i8255::kPortC] = static_cast<uint8_t>(latch[i8255::kPortC] & ~(1u << bit));
    }
    return {};
}

uint32_t Chip8255::OutputMask() const {
    uint32_t mask = 0;
    if (!(control & i8255::kPortAInput)) {
        mask |= 0x0000FF;
    }
    if (!(control & i8255::kPortBInput)) {
        mask |= 0x00FF00;
    }
    if (!(control & i8255::kPortCLowerInput)) {
        mask |= 0x0F0000;
    }
    if (!(control & i8255::kPortCUpperInput)) {
        mask |= 0xF00000;
    }
    return mask;
}

uint32_t Chip8255::LatchWord() const {
    return latch[0] | (latch[1] << 8) | (latch[2] << 16);
}
