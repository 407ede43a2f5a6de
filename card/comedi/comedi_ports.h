// The Comedi card behind the port library's backend interface, which still takes absolute
// ports: the port library hands out `base` as the card's address, and each port becomes its
// card offset here.
#pragma once

#include <memory>

#include "card/comedi/comedi_card.h"
#include "card/port_backend.h"

// The address a Comedi card's ports are shown at (in the trace, and as CardBase): Comedi does
// not tell where the chips sit, so the first subdevice's port A is shown at 0x300, where an ISA
// card is most often set, and the second subdevice's at 0x304.
inline constexpr uint16_t kComediCardBase = 0x300;

class ComediPorts final : public PortBackend {
  public:
    ComediPorts(std::unique_ptr<ComediCard> card, uint16_t base)
        : card_(std::move(card)), base_(base) {}

    uint8_t In(uint16_t port) override {
        return IsCardPort(base_, port) ? card_->Read(port - base_) : 0;
    }
    void Out(uint16_t port, uint8_t value) override {
        if (IsCardPort(base_, port)) {
            card_->Write(port - base_, value);
        }
    }

  private:
    std::unique_ptr<ComediCard> card_;
    uint16_t base_;
};
