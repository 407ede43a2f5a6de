// How the port library reaches the card's ports: the simulated card, or real port I/O.
#pragma once

#include <cstdint>
#include <string>

#include "card/card_io.h"

class PortBackend {
  public:
    virtual ~PortBackend() = default;
    virtual uint8_t In(uint16_t port) = 0;
    virtual void Out(uint16_t port, uint8_t value) = 0;
};

// One of the eight ports from `base`.
inline constexpr bool IsCardPort(uint32_t base, uint32_t port) {
    return port >= base && port - base < static_cast<uint32_t>(kCardPortCount);
}

// A port access on hardware that could not be made. The program has no way to carry on
// truthfully (a read would have to invent a byte), so it ends with the reason on standard error.
[[noreturn]] void EndOnPortFailure(const std::string& reason);
