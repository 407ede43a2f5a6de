// What the port library obtained for the card: whether port access is open, where the card is,
// and the backend that reaches it. Obtained once, before anything else of the program runs, so
// that any privilege it needs is used and dropped early. Every backend makes its access through
// the functions below; which backend serves is chosen in card/chooser/card_chooser.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "card/port_backend.h"

// Something kept for as long as the card is in use: a real card's lock (card/linux/card_lock.h).
class CardHold {
  public:
    CardHold() = default;
    CardHold(const CardHold&) = delete;
    CardHold& operator=(const CardHold&) = delete;
    virtual ~CardHold() = default;
};

// How far the port library got: OpenKivPort answers nonzero from NotFound on,
// GetDevicePortAddress from Found on.
enum class CardState {
    PortsClosed,  // no port access
    NotFound,     // port access is open, but there is no card to reach
    Found,        // a card on the machine, reached through its ports or its kernel driver
    Simulated,    // the built-in simulated card
};

struct CardAccess {
    CardState state = CardState::PortsClosed;
    int32_t base = 0;     // the card's first port, when found
    std::string message;  // the reason for a failure, or what card was found and how
    std::unique_ptr<PortBackend> backend;
    std::unique_ptr<CardHold> lock;  // a real card's, held as long as the card is in use
    // The card is reached through a kernel driver (Comedi's), which was told where it is: the
    // program itself never names its I/O base.
    bool throughKernelDriver = false;

    bool portsOpen() const { return state != CardState::PortsClosed; }
    bool cardFound() const { return state == CardState::Found || state == CardState::Simulated; }
    bool simulated() const { return state == CardState::Simulated; }
};

// A card that cannot be used: port access refused, or open with no card behind it.
CardAccess FailedToOpen(std::string reason);
CardAccess CardNotFound(std::string reason);

// Whether a found card is hardware or the built-in simulation.
enum class CardKind { Hardware, Simulated };

// The one way to make a found card's access: `backend` reaches its eight ports from `base`,
// `message` says which card it is and how it is reached, and `lock`, when given, is kept as long
// as the card is in use.
CardAccess CardFound(CardKind kind, int32_t base, std::string message,
                     std::unique_ptr<PortBackend> backend, std::unique_ptr<CardHold> lock = {});
