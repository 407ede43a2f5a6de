// KIVLIB_CARD naming real hardware: an I/O base set by an ISA card's jumpers (`0x300`, `768`),
// or a PCI device whose I/O BAR holds the card (`pci:0000:03:00.0`). Parsing and the checks on a
// base; finding a PCI card's base is in card/linux/finding/pci_discovery.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "card/result.h"

struct CardAddress {
    enum class Kind { IoBase, Pci };
    Kind kind = Kind::IoBase;
    uint32_t base = 0;    // for IoBase
    std::string pciSlot;  // for Pci: DDDD:BB:DD.F in lower case, as sysfs names it
};

// The error says why the text is not an address, with the valid forms; an I/O base that is
// allowed but looks wrong draws a warning. An I/O base is checked here too (CheckCardBase); a
// PCI card's base is checked once found.
Result<CardAddress> ParseCardAddress(std::string_view text);

// 0x100 <= base and base + 7 <= 0xffff: the base as a port number, or why it is refused; a base
// off an 8-port boundary draws a warning.
Result<uint32_t> CheckCardBase(uint64_t base);

inline constexpr uint32_t kLowestCardBase = 0x100;
inline constexpr uint32_t kLastIoPort = 0xFFFF;

inline constexpr std::string_view kCardAddressForms =
    "sim, sim:FAULTS, an I/O base such as 0x300 or 768, or pci:DDDD:BB:DD.F such as "
    "pci:0000:03:00.0; for a card run by the kernel's Comedi driver, comedi:/dev/comediN";
