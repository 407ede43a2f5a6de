// How the port library reaches the card's ports: the simulated card, or real port I/O.
#pragma once

#include <cstdint>

class PortBackend {
  public:
    virtual ~PortBackend() = default;
    virtual uint8_t In(uint16_t port) = 0;
    virtual void Out(uint16_t port, uint8_t value) = 0;
};
