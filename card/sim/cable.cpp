#include "card/sim/cable.h"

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
    std::vector<int> rootToNet(kPins, -1);
    int nets = 0;
    for (int pin = 0; pin < kPins; ++pin) {
        int root = Find(parent, pin);
        if (rootToNet[root] < 0) {
            rootToNet[root] = nets++;
        }
        netOf_[pin] = rootToNet[root];
    }
    nets_ = nets;
    forced_.fill(-1);
    for (const auto& fault : faults) {
        if (fault.kind == FaultKind::Stuck0 || fault.kind == FaultKind::Stuck1) {
            const int8_t level = fault.kind == FaultKind::Stuck1 ? 1 : 0;
            // A stuck line is held at the wire, so both of its ends see the level.
            forced_[netOf_[Pin(0, fault.line)]] = level;
            forced_[netOf_[Pin(1, farEnd[fault.line])]] = level;
        }
    }
}

std::array<uint32_t, 2> Cable::Levels(const std::array<uint32_t, 2>& outputs,
                                      const std::array<uint32_t, 2>& latches) const {
    // A driven net is the AND of its drivers (a low output wins); an undriven one reads high
    // through the card's pull-ups.
    std::array<int8_t, kPins> level;
    level.fill(1);
    for (int chip = 0; chip < 2; ++chip) {
        for (int line = 0; line < kChannelLines; ++line) {
            if ((outputs[chip] >> line & 1u) && !(latches[chip] >> line & 1u)) {
                level[netOf_[Pin(chip, line)]] = 0;
            }
        }
    }
    for (int net = 0; net < nets_; ++net) {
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
