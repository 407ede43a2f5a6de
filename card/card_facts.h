// What is known of the card in use: how it was named, how its ports are reached and where. One
// plain value, filled by the set-up of the backend that reaches the card with what that set-up
// knows, and handed on unchanged: to the port library, to OpenCard's caller (the window's
// caption, the diagnosis's reasons) and to the bench's records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// How a found card's ports are reached.
enum class CardKind {
    RawPorts,  // by the program itself, with ioperm or through /dev/port
    // Through a kernel driver (Comedi's), which was told where the card is: the program never
    // names its I/O base.
    KernelDriver,
    Simulated,  // the built-in simulated card
};

// A PCI device's identity, as its configuration space gives it.
struct PciIds {
    uint16_t vendor = 0;
    uint16_t device = 0;
    uint16_t subsystemVendor = 0;
    uint16_t subsystemDevice = 0;
    bool operator==(const PciIds&) const = default;
};

struct CardFacts {
    CardKind kind = CardKind::RawPorts;
    // KIVLIB_CARD as it named the card ("0x300", "comedi:/dev/comedi0", "sim:open=5"): as set,
    // or, when it was unset, as it would name the one card found.
    std::string setting;
    bool foundByItself = false;  // KIVLIB_CARD was unset, and this is the one card found
    // Where the program reaches the card's eight ports: a raw card's I/O base; for a card run by
    // a kernel driver, where its ports are shown (the driver alone knows the real one).
    int32_t base = 0;
    std::string ports;  // a raw card's way to its ports: "ioperm", or the /dev/port device

    // A card run by the kernel's Comedi driver: its node, driver, board and the two subdevices
    // of channels 1 and 2, and the I/O base the card was attached at, where that is known (an
    // ISA card of the card list's `attach` lines).
    std::string comediNode;
    std::string comediDriver;
    std::string comediBoard;
    std::array<unsigned, 2> comediSubdevices{};
    std::optional<uint32_t> attachedBase;

    // A PCI card, reached raw or through its Comedi driver: its slot ("0000:03:00.0") and IDs.
    std::string pciSlot;
    std::optional<PciIds> pciIds;

    // The simulated card's cable faults, in their text form ("open=5"); empty for a good cable.
    std::string cableFaults;

    bool simulated() const { return kind == CardKind::Simulated; }
    bool operator==(const CardFacts&) const = default;
};
