#include "card/sim/simulated_card.h"

#include "card/messages.h"
#include "card/stderr_report.h"

SimulatedCard::SimulatedCard(const std::vector<CableFault>& faults) : cable_(faults) {}

std::array<uint32_t, 2> SimulatedCard::PinLevels() const {
    return cable_.Levels({chips_[0].OutputMask(), chips_[1].OutputMask()},
                         {chips_[0].LatchWord(), chips_[1].LatchWord()});
}

uint8_t SimulatedCard::In(int offset) {
    int chip = offset / 4;
    return chips_[chip].Read(offset % 4, PinLevels()[chip]);
}

void SimulatedCard::Out(int offset, uint8_t value) {
    if (std::string refused = chips_[offset / 4].Write(offset % 4, value); !refused.empty()) {
        ReportOnStderr("simulated chip " + std::to_string(offset / 4 + 1) + ": " + refused);
    }
}

CardAccess PrepareSimulatedCard(std::string_view setting) {
    constexpr std::string_view kSimPrefix = "sim";
    std::vector<CableFault> faults;
    if (setting.size() > kSimPrefix.size()) {
        Result<std::vector<CableFault>> parsed =
            ParseCableFaults(setting.substr(kSimPrefix.size() + 1));
        if (!parsed.ok()) {
            // No simulated card is in use: the caption must not claim one.
            return CardNotFound("KIVLIB_CARD=" + ShownSetting(setting) + ": " + parsed.error);
        }
        faults = std::move(*parsed.value);
    }
    CardAccess access;
    access.portsOpen = true;
    access.cardFound = true;
    access.simulated = true;
    access.base = kSimulatedCardBase;
    access.message = "simulated card at " + HexPort(kSimulatedCardBase);
    if (!faults.empty()) {
        access.message += " with cable faults " + FormatCableFaults(faults);
    }
    access.backend = std::make_unique<SimulatedCard>(faults);
    return access;
}
