// The I/O port ranges that the kernel's drivers hold, as /proc/ioports lists them: raw access to
// ports a driver holds would fight that driver over them (the kernel's 8255 driver after
// comedi_config, a disk controller, the PCI configuration ports).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "card/linux/card_host.h"
#include "card/result.h"

struct PortHolder {
    uint32_t first = 0;
    uint32_t last = 0;
    std::string name;  // the driver, as the kernel names the range (shown as ShownSetting shows it)
};

// The ranges that drivers hold; bus windows ("PCI Bus 0000:00") and a PCI device's own address
// ranges (named by its slot, a bound driver nested below) are left out. Nothing when the list
// cannot be read or shows no addresses, as for a process without CAP_SYS_ADMIN, which sees
// every range as 0000-0000.
std::optional<std::vector<PortHolder>> ReadPortHolders(const std::string& path);

// Nothing when no driver holds any of the eight ports from `base`; otherwise why the card is
// not reached that way, naming the driver and, for the kernel's 8255 driver, the comedi:
// setting.
std::optional<Failure> HeldPortsRefusal(const std::vector<PortHolder>& holders, uint16_t base,
                                        const CardHost& host);
