// Finding a PCI card's base from sysfs: the one I/O BAR of at least eight ports listed in
// <devices>/<slot>/resource, and the kernel driver bound to the device, if any.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "card/card_facts.h"
#include "card/result.h"

// One line of <device>/resource: a BAR (the first six lines) or another region.
struct PciResource {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t flags = 0;
};

// The card's BAR: the one I/O BAR of at least eight ports.
struct PciBar {
    uint64_t base = 0;
    int bar = -1;        // which BAR, 0 to 5
    uint64_t ports = 0;  // the BAR's size
};

struct PciCardBase {
    uint64_t base = 0;
    int bar = -1;
    uint64_t ports = 0;
    std::string driver;  // the bound kernel driver, empty when none
    // The device's command register says it does not answer I/O cycles (nothing reaches the
    // card until it is enabled). False when the configuration space cannot be read.
    bool ioDecodingOff = false;
    std::optional<PciIds> ids;  // none when sysfs does not give them
};

// The six BARs of a resource file as the kernel writes it, or why the file is not that.
Result<std::vector<PciResource>> ReadPciResources(const std::string& resourcePath);

// The one BAR that can hold the card; `where` names the device in the reasons.
Result<PciBar> ChooseCardBar(const std::vector<PciResource>& bars, const std::string& where);

// `devicesDir` is /sys/bus/pci/devices on the machine; `slot` is DDDD:BB:DD.F in lower case.
// A refusal names a bound kernel driver too, with how to unbind it.
Result<PciCardBase> FindPciCardBase(const std::string& devicesDir, const std::string& slot);

// The device's vendor, device and subsystem IDs, from the files of its sysfs folder (`deviceDir`);
// none when one of them cannot be read.
std::optional<PciIds> ReadPciIds(const std::string& deviceDir);

// Why a device with a bound kernel driver is refused, and how to unbind the driver.
std::string BoundDriverRefusal(const std::string& slot, const std::string& driver);

// The sysfs resource flags that matter here (include/linux/ioport.h).
inline constexpr uint64_t kResourceTypeMask = 0x1f00;
inline constexpr uint64_t kResourceIo = 0x100;
inline constexpr uint64_t kResourceDisabled = 0x10000000;
inline constexpr uint64_t kResourceUnset = 0x20000000;
inline constexpr int kPciBarCount = 6;
// The command register, at offset 4 of the configuration space; bit 0 enables I/O decoding.
inline constexpr int kPciCommandOffset = 4;
inline constexpr uint16_t kPciCommandIo = 0x1;
