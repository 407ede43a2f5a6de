#include "card/chooser/card_chooser.h"

#include "card/messages.h"
#include "card/port_library.h"
#include "card/sim/simulated_card.h"
#include "card/stderr_report.h"

namespace {

// KIVLIB_PORTS matters only for a real card, but a typo in it is worth a word whatever the card:
// it would surface only on the day a real card is used.
void WarnAboutIgnoredPortMethod(const std::optional<std::string>& ports) {
    if (Result<PortMethod> method = ParsePortMethod(ports); !method.ok()) {
        ReportOnStderr("warning: " + method.failure.error);
    }
}

}  // namespace

CardAccess ChooseSimulatedCard(const SimulatedSetting& setting, CardFacts facts,
                               const std::optional<std::string>& ports) {
    WarnAboutIgnoredPortMethod(ports);
    return PrepareSimulatedCard(setting, std::move(facts));
}

CardAccess ChooseCardAccess(const PortSettings& settings) {
    if (!settings.card || settings.card->empty()) {
        WarnAboutIgnoredPortMethod(settings.ports);
        return CardNotFound(
            "no card is configured: set KIVLIB_CARD to comedi:/dev/comediN for a card run by "
            "the kernel's Comedi driver, to the card's I/O base (e.g. KIVLIB_CARD=0x300), to "
            "pci:DDDD:BB:DD.F for a PCI card, or to sim for the simulated card");
    }
    CardFacts facts;
    facts.setting = *settings.card;
    NamedCard named = ParseCardSetting(*settings.card);
    if (const auto* simulated = std::get_if<SimulatedSetting>(&named)) {
        return ChooseSimulatedCard(*simulated, std::move(facts), settings.ports);
    }
    return FailedToOpen(SettingPrefix(facts) +
                        "a real card is reached only when the program prepares it first of all "
                        "(PrepareProcessForCard at the top of main)");
}

void OpenSimulatedPortLibrary(const PortSettings& settings) {
    InstallPortLibrary(ChooseCardAccess(settings));
    if (settings.trace && !settings.trace->empty()) {
        ReportOnStderr("KIVLIB_TRACE=" + ShownSetting(*settings.trace) +
                       ": the trace file is opened only by the program's start; going on "
                       "without it");
    }
}
