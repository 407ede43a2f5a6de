// The card for a program that has no way to a real card's ports, and the simulated card for one
// that has: it sits above the simulated card, which makes its access through card/card_access.h
// alone. A real card is set up by card/linux/start/real_card.h, which asks here for the simulated
// one.
#pragma once

#include <optional>
#include <string>

#include "card/card_access.h"
#include "card/card_setting.h"
#include "card/port_settings.h"

// The card named by the settings: none, or the simulated card; a real one is refused, as it is
// reached only by the program's privileged first step. A card that cannot be resolved leaves
// port access open but the card not found.
CardAccess ChooseCardAccess(const PortSettings& settings);

// The simulated card that `setting` names (`facts` says how it was named), with a word on a
// KIVLIB_PORTS that is not understood: it matters only for a real card.
CardAccess ChooseSimulatedCard(const SimulatedSetting& setting, CardFacts facts,
                               const std::optional<std::string>& ports);

// Installs the port library for the card the settings name, when that is none or the simulated
// card. A real card is refused here, and a trace file is not opened here: both are for the
// program's privileged first step (card/linux/start/privileged_start.h), or
// OpenPortLibraryFromSettings of card/linux/start/real_card.h without privilege.
void OpenSimulatedPortLibrary(const PortSettings& settings);
