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

CardAccess CardFound(CardKind kind, int32_t base, std::string message,
                     std::unique_ptr<PortBackend> backend, std::unique_ptr<CardHold> lock) {
    CardAccess access;
    access.state = kind == CardKind::Simulated ? CardState::Simulated : CardState::Found;
    access.base = base;
    access.message = std::move(message);
    access.backend = std::move(backend);
    access.lock = std::move(lock);
    return access;
}
