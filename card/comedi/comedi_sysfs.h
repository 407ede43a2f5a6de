// Which Comedi node the kernel made for a device, and which PCI device a node runs on:
// /sys/class/comedi/comediN/device leads to the device the Comedi driver runs.
#pragma once

#include <string>

struct ComediNodeOfDevice {
    std::string node;    // "/dev/comediN"; empty when no Comedi driver runs the device
    std::string driver;  // the Comedi driver bound to the device
};

// The first node, /dev/comedi0 to /dev/comedi15, whose device is `deviceDir` (both resolved
// through their links).
ComediNodeOfDevice FindComediNodeOfDevice(const std::string& classDir,
                                          const std::string& deviceDir);

// The PCI device (its slot, "0000:03:00.0", as `devicesDir` names it) that /dev/comedi`minor`
// runs on; empty when it runs on none (an ISA card).
std::string PciSlotOfComediNode(const std::string& classDir, const std::string& devicesDir,
                                int minor);
