// Which card the settings name, and the backend that serves it: none, the simulated card, or (for
// a real card) whatever the opener given takes. It sits above the backends: they make their
// access through card/card_access.h alone and know nothing of each other.
#pragma once

#include <functional>

#include "card/card_access.h"
#include "card/port_settings.h"

// Takes the way to a real card's ports (card/linux/real_card.h); only the program's privileged
// first step has one.
using RealCardOpener = std::function<CardAccess(const PortSettings&)>;

// Whether a KIVLIB_CARD value names the simulated card: "sim" or "sim:FAULTS".
bool NamesSimulatedCard(const std::string& card);

// The card named by the settings: none, the simulated card, or (through `openRealCard`) a real
// one. Without an opener a real card is refused: it is reached only by the privileged first step.
// A card that cannot be resolved leaves port access open but the card not found.
CardAccess ChooseCardAccess(const PortSettings& settings, const RealCardOpener& openRealCard = {});

// Installs the port library for the card the settings name, when that is none or the simulated
// card. A real card is refused here, and a trace file is not opened here: both are for the
// program's privileged first step (card/linux/privileged_start.h), or OpenPortLibraryFromSettings
// of card/linux/real_card.h without privilege.
void OpenSimulatedPortLibrary(const PortSettings& settings);
