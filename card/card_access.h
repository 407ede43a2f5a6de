// What the port library obtained for the card: whether port access is open, where the card is,
// and the backend that reaches it. Obtained once, before anything else of the program runs, so
// that any privilege it needs is used and dropped early. Every backend makes its access through
// the functions below; which backend serves is chosen in card/chooser/card_chooser.h.
#pragma once

#include <memory>
#include <string>

#include "card/card_facts.h"
#include "card/port_backend.h"

// Something kept for as long as the card is in use: a real card's lock
// (card/linux/rights/card_lock.h).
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
    Found,        // a card: on the machine (its kind says how it is reached), or simulated
};

struct CardAccess {
    CardState state = CardState::PortsClosed;
    std::string message;  // the reason for a failure, or what card was found and how
    CardFacts facts;      // the found card's: its kind, its base, how it was named and reached
    std::unique_ptr<PortBackend> backend;
    std::unique_ptr<CardHold> lock;  // a real card's, held as long as the card is in use

    bool portsOpen() const { return state != CardState::PortsClosed; }
    bool cardFound() const { return state == CardState::Found; }
};

// A card that cannot be used: port access refused, or open with no card behind it.
CardAccess FailedToOpen(std::string reason);
CardAccess CardNotFound(std::string reason);

// The one way to make a found card's access: `backend` reaches its eight ports from
// `facts.base`, `facts.kind` says how, `message` says which card it is and how it is reached for
// the user, and `lock`, when given, is kept as long as the card is in use.
CardAccess CardFound(CardFacts facts, std::string message, std::unique_ptr<PortBackend> backend,
                     std::unique_ptr<CardHold> lock = {});
