// What the port library obtained for the card: whether port access is open, where the card is,
// and the backend that reaches it. Obtained once, before anything else of the program runs, so
// that any privilege it needs is used and dropped early.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "card/card_host.h"
#include "card/card_lock.h"
#include "card/port_backend.h"
#include "card/port_settings.h"

struct CardAccess {
    bool portsOpen = false;  // OpenKivPort's answer
    bool cardFound = false;  // GetDevicePortAddress's answer
    int32_t base = 0;        // the card's first port, when found
    bool simulated = false;  // the built-in simulated card, not hardware
    std::string message;     // the reason for a failure, or what card was found and how
    std::unique_ptr<PortBackend> backend;
    std::unique_ptr<CardLock> lock;  // a real card's, held as long as the card is in use
};

CardAccess FailedToOpen(std::string reason);
CardAccess CardNotFound(std::string reason);

// Resolves the card from the settings and, for a real card that was resolved, takes the way to
// its ports. A card that cannot be resolved (no setting, a refused address, a PCI device without
// a usable I/O BAR) leaves port access open but the card not found; a way to the ports that
// cannot be taken leaves port access closed. Warnings go to standard error as well as into the
// message.
CardAccess PrepareCardAccess(const PortSettings& settings, const CardHost& host = RealCardHost());

// True when the setting names hardware rather than the simulated card or nothing.
bool NamesRealCard(const PortSettings& settings);
