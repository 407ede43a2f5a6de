// How the port library reaches the card's ports: the simulated card, or real port I/O. A
// backend is handed offsets 0 to 7 from the card's base; the port library has already checked
// that an access is one of the card's eight ports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class PortBackend {
  public:
    virtual ~PortBackend() = default;
    virtual uint8_t In(int offset) = 0;
    virtual void Out(int offset, uint8_t value) = 0;
};

// A port access on hardware that could not be made. The program has no way to carry on
// truthfully (a read would have to invent a byte), so it ends: by default with the reason on
// standard error and exit status 1, or as the program has said (SetPortFailureEnd).
[[noreturn]] void EndOnPortFailure(const std::string& reason);

// How a program ends on a failed port access, in place of the default: `end` gets the reason
// and must not return (if it does, the default follows). An empty function restores the default.
using PortFailureEnd = std::function<void(const std::string& reason)>;
void SetPortFailureEnd(PortFailureEnd end);
