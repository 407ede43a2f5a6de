// What the port library obtained for the card: whether port access is open, where the card is,
// and the backend that reaches it. Obtained once, before anything else of the program runs, so
// that any privilege it needs is used and dropped early.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "card/port_backend.h"
#include "card/port_settings.h"

struct CardAccess {
    bool portsOpen = false;  // OpenKivPort's answer
    bool cardFound = false;  // GetDevicePortAddress's answer
    int32_t base = 0;        // the card's first port, when found
    bool simulated = false;  // the built-in simulated card, not hardware
    std::string message;     // the reason for a failure, or what card was found and how
    std::unique_ptr<PortBackend> backend;
};

CardAccess FailedToOpen(std::string reason);
CardAccess CardNotFound(std::string reason);

// Resolves the card from the settings and opens the way to its ports.
CardAccess PrepareCardAccess(const PortSettings& settings);
