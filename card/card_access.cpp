/*
 * Builds the possible outcomes of opening a card as CardAccess values. Both failures go through
 * one helper that fills in only the state and the reason, so their backend and lock stay null; a
 * found card takes ownership of both.
 */
#include "card/card_access.h"

namespace {

CardAccess Unusable(CardState state, std::string reason) {
    CardAccess access;
    access.state = state;
    access.message = std::move(reason);
    return access;
}

}  // namespace

CardAccess FailedToOpen(std::string reason) {
    return Unusable(CardState::PortsClosed, std::move(reason));
}

CardAccess CardNotFound(std::string reason) {
    return Unusable(CardState::NotFound, std::move(reason));
}

CardAccess CardFound(CardFacts facts, std::string message, std::unique_ptr<PortBackend> backend,
                     std::unique_ptr<CardHold> lock) {
    CardAccess access;
    access.state = CardState::Found;
    access.message = std::move(message);
    access.facts = std::move(facts);
    access.backend = std::move(backend);
    access.lock = std::move(lock);
    return access;
}
