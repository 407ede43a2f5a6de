/*
 * Decides from the settings how the card is reached, and returns its access or a failure with the
 * reason. An unset or empty setting and a simulated card are settled here; any other text goes to
 * the opener the caller supplied, and is refused when there is none. OpenSimulatedPortLibrary
 * makes the same choice, passing no opener, and installs the outcome.
 */
#include "card/chooser/card_chooser.h"

#include "card/messages.h"
#include "card/port_library.h"
#include "card/sim/simulated_card.h"
#include "card/stderr_report.h"

namespace {

// KIVLIB_PORTS matters only for a real card, but a typo in it is worth a word whatever the card:
// it would surface only on the day a real card is used.
void WarnAboutIgnoredPortMethod(const PortSettings& settings) {
    // The parsed method is thrown away: a bad one only prints a warning and does not change which
    // card is chosen.
    if (Result<PortMethod> method = ParsePortMethod(settings.ports); !method.ok()) {
        ReportOnStderr("warning: " + method.error);
    }
}

}  // namespace

bool NamesSimulatedCard(const std::string& card) {
    return card == "sim" || card.starts_with("sim:");
}

CardAccess ChooseCardAccess(const PortSettings& settings, const RealCardOpener& openRealCard) {
    if (!settings.card || settings.card->empty()) {
        WarnAboutIgnoredPortMethod(settings);
        return CardNotFound(
            "no card is configured: set KIVLIB_CARD to comedi:/dev/comediN for a card run by "
            "the kernel's Comedi driver, to the card's I/O base (e.g. KIVLIB_CARD=0x300), to "
            "pci:DDDD:BB:DD.F for a PCI card, or to sim for the simulated card");
    }
    if (NamesSimulatedCard(*settings.card)) {
        WarnAboutIgnoredPortMethod(settings);
        return PrepareSimulatedCard(*settings.card);
    }
    if (!openRealCard) {
        return FailedToOpen("KIVLIB_CARD=" + ShownSetting(*settings.card) +
                            ": a real card is reached only when the program prepares it first of "
                            "all (PrepareProcessForCard at the top of main)");
    }
    return openRealCard(settings);
}

void OpenSimulatedPortLibrary(const PortSettings& settings) {
    // The outcome is installed even when it is a failure, so its state and reason reach the port
    // library too.
    InstallPortLibrary(ChooseCardAccess(settings));
    if (settings.trace && !settings.trace->empty()) {
        ReportOnStderr("KIVLIB_TRACE=" + ShownSetting(*settings.trace) +
                       ": the trace file is opened only by the program's start; going on "
                       "without it");
    }
}
