// The Comedi devices the kernel has attached, as /proc/comedi lists them: one line per minor with
// its driver, board and number of subdevices. Read as the kernel writes it; which of them is a
// card is decided elsewhere.
#pragma once

#include <string>
#include <vector>

#include "card/linux/card_host.h"
#include "card/result.h"

// The Comedi drivers whose every subdevice is one 8255 of 24 digital I/O lines.
bool IsChipDriver(const std::string& driver);

// One line of /proc/comedi: an attached device.
struct ComediDevice {
    int minor = 0;
    // As messages show them (ShownSetting): printable ASCII, any other byte as \xNN.
    std::string driver;
    std::string board;
    int subdevices = 0;
};

// The attached Comedi devices, or why /proc/comedi cannot be read, with errnum ENOENT when
// Comedi is not loaded.
Result<std::vector<ComediDevice>> ReadComediDevices(const CardHost& host);

// The attached Comedi devices, as /proc/comedi lists them; none when it cannot be read.
std::vector<ComediDevice> AttachedComediDevices(const CardHost& host);

// The nodes of the attached Comedi devices that `driver` runs ("/dev/comedi0"), as
// /proc/comedi lists them; none when it cannot be read.
std::vector<std::string> ComediNodesOfDriver(const CardHost& host, const std::string& driver);
