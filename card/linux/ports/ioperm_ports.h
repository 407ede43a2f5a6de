// Reaching the card through ioperm: the kernel's permission for exactly the card's eight ports,
// then the port instructions themselves. iopl, which opens every port, is never used.
#pragma once

#include <cstdint>
#include <optional>

#include "card/linux/card_host.h"
#include "card/port_backend.h"
#include "card/result.h"

// ioperm(base, 8, 1): nothing when granted, else the failure with ioperm's errno.
std::optional<Failure> TakeIopermPermission(const SystemCalls& calls, uint16_t base);

class IopermPorts final : public PortBackend {
  public:
    IopermPorts(SystemCalls calls, uint16_t base);

    // The kernel granted the card's eight ports alone; any other would fault.
    uint8_t In(int offset) override;
    void Out(int offset, uint8_t value) override;

  private:
    SystemCalls calls_;
    uint16_t base_;
};
