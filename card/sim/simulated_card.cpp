/*
 * Maps port offsets to registers of two simulated 8255s, and turns a simulated setting into a card
 * access. A write changes one chip's state only; pin levels are not stored but worked out at each
 * read from both chips' directions and latches, so a read sees the latest writes on either side.
 */
#include "card/sim/simulated_card.h"

#include "card/card_setting.h"
#include "card/messages.h"
#include "card/stderr_report.h"

SimulatedCard::SimulatedCard(const std::vector<CableFault>& faults) : cable_(faults) {}

std::array<uint32_t, 2> SimulatedCard::PinLevels() const {
    return cable_.Levels({chips_[0].OutputMask(), chips_[1].OutputMask()},
                         {chips_[0].LatchWord(), chips_[1].LatchWord()});
}

// The offset must be 0 to 7: 6 is chip index 1 and register 2, its port C.
uint8_t SimulatedCard::In(int offset) {
    int chip = offset / i8255::kRegisters;
    return chips_[chip].Read(offset % i8255::kRegisters, PinLevels()[chip]);
}

void SimulatedCard::Out(int offset, uint8_t value) {
    const int chip = offset / i8255::kRegisters;
    if (std::optional<Failure> refused = chips_[chip].Write(offset % i8255::kRegisters, value)) {
        ReportOnStderr("simulated chip " + std::to_string(chip + 1) + ": " + refused->error);
    }
}

CardAccess PrepareSimulatedCard(const SimulatedSetting& setting, CardFacts facts) {
    std::vector<CableFault> faults;
    if (setting.faults) {
        Result<std::vector<CableFault>> parsed = ParseCableFaults(*setting.faults);
        if (!parsed.ok()) {
            // No simulated card is in use: the caption must not claim one.
            return CardNotFound(CardMessage(facts, SettingPrefix(facts) + parsed.failure.error));
        }
        faults = std::move(*parsed.value);
    }
    facts.kind = CardKind::Simulated;
    facts.base = kSimulatedCardBase;
    facts.cableFaults = FormatCableFaults(faults);
    std::string message = "simulated card at " + HexPort(kSimulatedCardBase);
    if (!faults.empty()) {
        message += " with cable faults " + facts.cableFaults;
    }
    // CardMessage reads the facts, so the message has to be finished before they are moved away
    // below.
    message = CardMessage(facts, message);
    return CardFound(std::move(facts), std::move(message), std::make_unique<SimulatedCard>(faults));
}
