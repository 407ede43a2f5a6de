#include "card/sim/simulated_card.h"

#include <numeric>

#include "card/card_io.h"

namespace {

constexpr int Pin(int chip, int line) {
    return chip * kChannelLines + line;
}

int Find(std::array<int, 48>& parent, int pin) {
    while (parent[pin] != pin) {
        parent[pin] = parent[parent[pin]];
        pin = parent[pin];
    }
    return pin;
}

}  // namespace

void Chip8255::WriteControl(uint8_t word) {
    if (word & i8255::kModeSet) {
        // Mode set. Modes 1 and 2 are not modelled: every group runs in mode 0.
        control = word;
        latch = {};
        return;
    }
    // Bit set/reset of port C.
    int bit = (word & i8255::kBitSelectMask) >> 1;
    if (word & i8255::kBitLevel) {
        latch[2] = static_cast<uint8_t>(latch[2] | (1u << bit));
    } else {
        latch[2] = static_cast<uint8_t>(latch[2] & ~(1u << bit));
    }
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

SimulatedCard::SimulatedCard(std::vector<CableFault> faults, uint16_t base) : base_(base) {
    // Wire i joins chip 1's line i to chip 2's line i, except where the cable says otherwise.
    std::array<int, kChannelLines> farEnd{};
    std::iota(farEnd.begin(), farEnd.end(), 0);
    std::array<bool, kChannelLines> cut{};
    for (const auto& fault : faults) {
        if (fault.kind == FaultKind::Swap) {
            farEnd[fault.line] = fault.partner;
            farEnd[fault.partner] = fault.line;
        } else if (fault.kind == FaultKind::Open) {
            cut[fault.line] = true;
        }
    }
    std::array<int, kPins> parent{};
    std::iota(parent.begin(), parent.end(), 0);
    auto join = [&parent](int a, int b) { parent[Find(parent, a)] = Find(parent, b); };
    for (int line = 0; line < kChannelLines; ++line) {
        if (!cut[line]) {
            join(Pin(0, line), Pin(1, farEnd[line]));
        }
    }
    // A short bridges both wires whole; a cut wire is bridged on chip 1's side.
    for (const auto& fault : faults) {
        if (fault.kind == FaultKind::Short) {
            join(Pin(0, fault.line), Pin(0, fault.partner));
        }
    }
    std::vector<int> rootToNet(kPins, -1);
    int nets = 0;
    for (int pin = 0; pin < kPins; ++pin) {
        int root = Find(parent, pin);
        if (rootToNet[root] < 0) {
            rootToNet[root] = nets++;
        }
        netOf_[pin] = rootToNet[root];
    }
    forced_.assign(nets, -1);
    for (const auto& fault : faults) {
        if (fault.kind == FaultKind::Stuck0 || fault.kind == FaultKind::Stuck1) {
            int level = fault.kind == FaultKind::Stuck1 ? 1 : 0;
            // A stuck line is held at the wire, so both of its ends see the level.
            forced_[netOf_[Pin(0, fault.line)]] = level;
            forced_[netOf_[Pin(1, farEnd[fault.line])]] = level;
        }
    }
}

std::array<uint32_t, 2> SimulatedCard::PinLevels() const {
    // A driven net is the AND of its drivers (a low output wins); an undriven one reads high
    // through the card's pull-ups.
    std::vector<int> level(forced_.size(), 1);
    for (int chip = 0; chip < 2; ++chip) {
        uint32_t outputs = chips_[chip].OutputMask();
        uint32_t latches = chips_[chip].LatchWord();
        for (int line = 0; line < kChannelLines; ++line) {
            if ((outputs >> line & 1u) && !(latches >> line & 1u)) {
                level[netOf_[Pin(chip, line)]] = 0;
            }
        }
    }
    for (size_t net = 0; net < forced_.size(); ++net) {
        if (forced_[net] >= 0) {
            level[net] = forced_[net];
        }
    }
    std::array<uint32_t, 2> pins{};
    for (int chip = 0; chip < 2; ++chip) {
        for (int line = 0; line < kChannelLines; ++line) {
            pins[chip] |= static_cast<uint32_t>(level[netOf_[Pin(chip, line)]]) << line;
        }
    }
    return pins;
}

uint8_t SimulatedCard::In(uint16_t port) {
    int offset = port - base_;
    if (offset < 0 || offset >= kCardPortCount) {
        return 0;
    }
    int chip = offset / 4;
    int reg = offset % 4;
    if (reg == kControlOffset) {
        // The 8255's control register cannot be read: the datasheet calls it an illegal
        // condition and the chip leaves the data bus floating, which the bus pulls to 0xFF.
        return 0xFF;
    }
    // Output bits return their latch; input bits return the level at their pins. Port C can be
    // split, so this is decided bit by bit.
    uint32_t outputs = chips_[chip].OutputMask();
    uint32_t word = (chips_[chip].LatchWord() & outputs) | (PinLevels()[chip] & ~outputs);
    return static_cast<uint8_t>(word >> (8 * reg));
}

void SimulatedCard::Out(uint16_t port, uint8_t value) {
    int offset = port - base_;
    if (offset < 0 || offset >= kCardPortCount) {
        return;
    }
    Chip8255& target = chips_[offset / 4];
    int reg = offset % 4;
    if (reg == kControlOffset) {
        target.WriteControl(value);
    } else {
        // A write to an input port still lands in its output latch (the output buffer is
        // merely off); it is cleared by the next mode set like any latch.
        target.latch[reg] = value;
    }
}
