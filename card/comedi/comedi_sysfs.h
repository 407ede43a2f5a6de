// Which Comedi node the kernel made for a device: /sys/class/comedi/comediN/device leads to the
// device the Comedi driver runs.
#pragma once

#include <string>

// "/dev/comediN" for the first node whose device is `deviceDir` (both resolved through their
// links), or empty when none is.
std::string FindComediNodeOfDevice(const std::string& classDir, const std::string& deviceDir);
