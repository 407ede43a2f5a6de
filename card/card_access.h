// What the port library obtained for the card: whether port access is open, where the card is,
// and the backend that reaches it. Obtained once, before anything else of the program runs, so
// that any privilege it needs is used and dropped early.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "card/port_backend.h"
#include "card/port_settings.h"

// Something kept for as long as the card is in use: a real card's lock (card/linux/card_lock.h).
class CardHold {
  public:
    CardHold() = default;
    CardHold(const CardHold&) = delete;
    CardHold& operator=(const CardHold&) = delete;
    virtual ~CardHold() = default;
};

struct CardAccess {
    bool portsOpen = false;  // OpenKivPort's answer
    bool cardFound = false;  // GetDevicePortAddress's answer
    int32_t base = 0;        // the card's first port, when found
    bool simulated = false;  // the built-in simulated card is in use, not hardware
    std::string message;     // the reason for a failure, or what card was found and how
    std::unique_ptr<PortBackend> backend;
    std::unique_ptr<CardHold> lock;  // a real card's, held as long as the card is in use
};

CardAccess FailedToOpen(std::string reason);
CardAccess CardNotFound(std::string reason);

// True when the setting names hardware rather than the simulated card or nothing.
bool NamesRealCard(const PortSettings& settings);

// Takes the way to a real card's ports (card/linux/real_card.h); only the program's privileged
// first step has one.
using RealCardOpener = std::function<CardAccess(const PortSettings&)>;

// The card named by the settings: none, the simulated card, or (through `openRealCard`) a real
// one. Without an opener a real card is refused: it is reached only by the privileged first step.
// A card that cannot be resolved leaves port access open but the card not found.
CardAccess PrepareCardAccess(const PortSettings& settings, const RealCardOpener& openRealCard = {});
