// A card whose two 8255s are run by the kernel's Comedi driver. The chips' registers, named by
// their card offset 0 to 7 (0-2 chip 1's ports A, B, C, 3 its control register; 4-7 chip 2), are
// turned into Comedi instructions on two 24-line digital I/O subdevices, keeping the 8255's
// meaning: a mode-set word configures the four port groups, a bit set/reset word one line of
// port C, and a port access moves that port's eight lines. The checks before a card is taken
// into use are in card/comedi/comedi_access.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "card/comedi/comedi_calls.h"
#include "card/port_backend.h"

// Where a Comedi card's ports are shown (in the trace, and as CardBase): Comedi does not tell
// where the chips sit, so the first subdevice's port A is shown at 0x300, where an ISA card is
// most often set, and the second subdevice's at 0x304.
inline constexpr uint16_t kComediCardBase = 0x300;

// The 24 lines of one 8255, as Comedi's 8255 driver gives them.
inline constexpr int kComediChipLines = 24;

class ComediCard final : public PortBackend {
  public:
    // Takes over `device`, whose two subdevices are already locked.
    ComediCard(ComediCalls calls, comedi_t_struct* device, std::string node,
               std::array<unsigned, 2> subdevices);
    ~ComediCard() override;  // unlocks the subdevices and closes the device
    ComediCard(const ComediCard&) = delete;
    ComediCard& operator=(const ComediCard&) = delete;

    // `offset` 0 to 7. Each is one Comedi call at most; reading a control register makes none,
    // as the chip's own control register cannot be read (it answers 0xFF).
    uint8_t In(int offset) override;
    void Out(int offset, uint8_t value) override;

  private:
    void WriteControl(int chip, uint8_t word);
    void WriteLines(int chip, unsigned mask, unsigned bits);
    [[noreturn]] void Fail(const std::string& call, int chip);

    ComediCalls calls_;
    comedi_t_struct* device_;
    std::string node_;
    std::array<unsigned, 2> subdevices_;
    bool modeRefusalReported_ = false;
};
