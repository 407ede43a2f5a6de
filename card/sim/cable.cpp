#include "card/sim/cable.h"

#include <bit>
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

Cable::Cable(const std::vector<CableFault>& faults) {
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
    for (int pin = 0; pin < kPins; ++pin) {
        netPins_[Find(parent, pin)] |= uint64_t{1} << pin;
    }
    // A stuck line is held at the wire, so both of its ends see the level.
    std::array<int8_t, kPins> held{};
    held.fill(-1);
    for (const auto& fault : faults) {
        if (fault.kind == FaultKind::Stuck0 || fault.kind == FaultKind::Stuck1) {
            const int8_t level = fault.kind == FaultKind::Stuck1 ? 1 : 0;
            held[Find(parent, Pin(0, fault.line))] = level;
            held[Find(parent, Pin(1, farEnd[fault.line]))] = level;
        }
    }
    for (int root = 0; root < kPins; ++root) {
        if (held[root] >= 0) {
            heldPins_ |= netPins_[root];
            if (held[root] == 0) {
                heldLowPins_ |= netPins_[root];
            }
        }
    }
    // From the net's root to each of its pins.
    for (int pin = 0; pin < kPins; ++pin) {
        const int root = Find(parent, pin);
        if (root != pin) {
            netPins_[pin] = netPins_[root];
        }
    }
}

std::array<uint32_t, 2> Cable::Levels(const std::array<uint32_t, 2>& outputs,
                                      const std::array<uint32_t, 2>& latches) const {
    // A driven net is the AND of its drivers (a low output wins); an undriven one reads high
    // through the card's pull-ups; a held net reads its level whatever drives it.
    constexpr uint64_t kLines = (uint64_t{1} << kChannelLines) - 1;
    uint64_t drivenLow = (outputs[0] & ~latches[0] & kLines) |
                         (uint64_t{outputs[1] & ~latches[1] & kLines} << kChannelLines);
    uint64_t low = 0;
    while (drivenLow != 0) {
        const int pin = std::countr_zero(drivenLow);
        low |= netPins_[pin];
        drivenLow &= drivenLow - 1;
    }
    low = (low & ~heldPins_) | heldLowPins_;
    return {static_cast<uint32_t>(~low & kLines),
            static_cast<uint32_t>(~low >> kChannelLines & kLines)};
}
