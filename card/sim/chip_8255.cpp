#include "card/sim/chip_8255.h"

#include "card/messages.h"

uint8_t Chip8255::Read(int reg, uint32_t pins) const {
    if (reg == i8255::kControl) {
        return i8255::kControlReads;
    }
    // Output bits return their latch; input bits return the level at their pins. Port C can be
    // split, so this is decided bit by bit.
    uint32_t outputs = OutputMask();
    uint32_t word = (LatchWord() & outputs) | (pins & ~outputs);
    return static_cast<uint8_t>(word >> (8 * reg));
}

std::optional<Failure> Chip8255::Write(int reg, uint8_t value) {
    if (reg != i8255::kControl) {
        // A write to an input port still lands in its output latch (the output buffer is
        // merely off); it is cleared by the next mode set like any latch.
        latch[reg] = value;
        return std::nullopt;
    }
    const i8255::ControlWord word = i8255::DecodeControlWord(value);
    switch (word.kind) {
        case i8255::ControlWord::Kind::RefusedMode:
            return Failure{"mode-set word " + HexPort(value) + " " + std::string(word.reason) +
                           ", which the simulated 8255 does not model (only mode 0); the word "
                           "was refused and the chip keeps its mode"};
        case i8255::ControlWord::Kind::ModeSet:
            control = value;
            latch = {};
            break;
        case i8255::ControlWord::Kind::BitSetReset: {
            const auto bit = static_cast<uint8_t>(1u << word.line);
            uint8_t& portC = latch[i8255::kPortC];
            portC = static_cast<uint8_t>(word.level ? portC | bit : portC & ~bit);
            break;
        }
    }
    return std::nullopt;
}

uint32_t Chip8255::OutputMask() const {
    return i8255::OutputLines(control);
}

uint32_t Chip8255::LatchWord() const {
    return latch[0] | (latch[1] << 8) | (latch[2] << 16);
}
