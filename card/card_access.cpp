#include "card/card_access.h"

#include <cstdio>

#include "card/simulated_card.h"

namespace {

constexpr std::string_view kSimPrefix = "sim";

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

CardAccess PrepareSimulatedCard(std::string_view setting) {
    std::vector<CableFault> faults;
    if (setting.size() > kSimPrefix.size()) {
        CableFaultParse parsed = ParseCableFaults(setting.substr(kSimPrefix.size() + 1));
        if (!parsed.ok()) {
            CardAccess access =
                CardNotFound("KIVLIB_CARD=" + std::string(setting) + ": " + parsed.error);
            access.portsOpen = true;
            access.simulated = true;
            return access;
        }
        faults = std::move(parsed.faults);
    }
    CardAccess access;
    access.portsOpen = true;
    access.cardFound = true;
    access.simulated = true;
    access.base = kSimulatedCardBase;
    access.message = "simulated card at " + Hex(kSimulatedCardBase);
    if (!faults.empty()) {
        access.message += " with cable faults " + FormatCableFaults(faults);
    }
    access.backend = std::make_unique<SimulatedCard>(std::move(faults));
    return access;
}

}  // namespace

CardAccess FailedToOpen(std::string reason) {
    CardAccess access;
    access.message = std::move(reason);
    return access;
}

CardAccess CardNotFound(std::string reason) {
    CardAccess access;
    access.portsOpen = true;
    access.message = std::move(reason);
    return access;
}

CardAccess PrepareCardAccess(const PortSettings& settings) {
    if (!settings.card || settings.card->empty()) {
        return CardNotFound(
            "no card is configured: set KIVLIB_CARD, e.g. KIVLIB_CARD=sim for the simulated card");
    }
    const std::string& card = *settings.card;
    if (card == kSimPrefix || card.rfind("sim:", 0) == 0) {
        return PrepareSimulatedCard(card);
    }
    return FailedToOpen("KIVLIB_CARD=" + card +
                        ": real cards are not supported yet; use KIVLIB_CARD=sim for the "
                        "simulated card");
}
