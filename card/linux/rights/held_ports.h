// Raw port access refused where one of the kernel's drivers holds the card's ports: it would
// fight that driver over them (the kernel's 8255 driver after comedi_config, a disk controller,
// the PCI configuration ports).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "card/linux/card_host.h"
#include "card/linux/kernel/ioports.h"
#include "card/result.h"

// Nothing when no driver holds any of the eight ports from `base`; otherwise why the card is
// not reached that way, naming the driver and, for the kernel's 8255 driver, the comedi:
// setting.
std::optional<Failure> HeldPortsRefusal(const std::vector<PortHolder>& holders, uint32_t base,
                                        const CardHost& host);

// Nothing when, as far as this process can tell, no driver holds any of the eight ports from
// `base`; otherwise why raw access does not reach them. A process that reads the addresses in
// /proc/ioports (root) goes by them (HeldPortsRefusal). One that sees none (a holder of
// CAP_SYS_RAWIO alone) goes by what it can read: the ports of a card the record of
// dio-loopback-attach places there are the 8255 driver's, naming its node; and while the 8255
// driver holds ports (its name in /proc/ioports) for a device in /proc/comedi that the record
// does not place, they may be anywhere, these too, and raw access is refused, naming the nodes.
std::optional<Failure> DriverHeldRefusal(const CardHost& host, uint32_t base);
