// The I/O port ranges that the kernel lists as held, as /proc/ioports gives them: by drivers (the
// kernel's 8255 driver after comedi_config, a disk controller, the PCI configuration ports), and
// by PCI devices, whose own ranges are named by their slot. Read as the kernel writes them;
// what is refused because of them is decided elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PortHolder {
    uint32_t first = 0;
    uint32_t last = 0;
    std::string name;  // the driver, as the kernel names the range (shown as ShownSetting shows it)
};

// Which ranges are held: the drivers' alone (a PCI card's own I/O BAR is its card's to reach),
// or the drivers' and the PCI devices' (a card attached there would share a device's ports).
// Bus windows ("PCI Bus 0000:00") only pass the ports on, and hold none.
enum class HeldBy { Drivers, DriversAndDevices };

// The ranges of the list, and whether it shows their addresses: a process without
// CAP_SYS_ADMIN sees every range as 0000-0000, and learns only who holds ports, not which.
struct IoPorts {
    std::vector<PortHolder> holders;
    bool addressesShown = false;
};

// The list at `path`; nothing when it cannot be read.
std::optional<IoPorts> ReadIoPorts(const std::string& path, HeldBy held = HeldBy::Drivers);

// The ranges held, when the list can be read and shows their addresses; nothing otherwise.
std::optional<std::vector<PortHolder>> ReadPortHolders(const std::string& path,
                                                       HeldBy held = HeldBy::Drivers);
