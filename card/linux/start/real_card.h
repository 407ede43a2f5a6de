// Setting up the port library for whatever card the settings name, a real one included: the
// card is resolved without privilege, then the way to its ports is taken. For a real card this
// belongs in PrepareProcessForCard (card/linux/start/privileged_start.h), which the program runs
// first of all.
#pragma once

#include "card/card_access.h"
#include "card/linux/card_host.h"
#include "card/port_settings.h"

// A card that cannot be resolved (no setting, a refused address, a PCI device without a usable
// I/O BAR) leaves port access open but the card not found; a way to the ports that cannot be
// taken leaves port access closed. Warnings go to standard error as well as into the message.
CardAccess PrepareCardAccess(const PortSettings& settings, const CardHost& host);

// Installs the port library for the card and trace file named by the settings, in one go: the
// start without privilege. The privileged start (card/linux/start/privileged_start.h) does the same
// in two steps: the card while it holds its capabilities, the trace once they are gone.
void OpenPortLibraryFromSettings(const PortSettings& settings, const CardHost& host);
