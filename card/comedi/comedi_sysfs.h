// Which Comedi node the kernel made for a device: /sys/class/comedi/comediN/device leads to the
// device the Comedi driver runs.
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
