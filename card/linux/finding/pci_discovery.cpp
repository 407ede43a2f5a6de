/*
 * Works out from a PCI device's sysfs folder which I/O port range the card uses, reading files and
 * touching no port. FindPciCardBase leads: it checks the folder, notes the bound driver, has
 * ReadPciResources parse the BARs and ChooseCardBar pick one, then adds the decoding state and the
 * IDs. A range that cannot be settled is a Failure worded for the user, whereas a bound driver is
 * handed back in the result for the caller to act on. Nothing is kept between calls.
 */
#include "card/linux/finding/pci_discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "card/card_address.h"
#include "card/card_io.h"
#include "card/messages.h"

namespace {

// Takes a lower-case "0x" and 1 to 16 digits, hence the sizes 3 to 18; 16 digits fill the 64 bits.
// The whole word must be used up, so "0x8086" gives a value while "8086", "0x" and "0x12g" give
// none.
std::optional<uint64_t> ParseHex(std::string_view word) {
    if (word.size() < 3 || word.size() > 18 || word[0] != '0' || word[1] != 'x') {
        return std::nullopt;
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(word.data() + 2, word.data() + word.size(), value, 16);
    if (ec != std::errc() || end != word.data() + word.size()) {
        return std::nullopt;
    }
    return value;
}

// One line as the kernel writes it: "0x%016llx 0x%016llx 0x%016llx".
std::optional<PciResource> ParsePciResourceLine(std::string_view line) {
    std::vector<uint64_t> values;
    while (!line.empty()) {
        size_t space = line.find(' ');
        std::string_view word = line.substr(0, space);
        if (auto value = ParseHex(word)) {
            values.push_back(*value);
        } else {
            return std::nullopt;
        }
        // The last word has no space after it, and the empty view ends the loop. Words are split
        // at single spaces, so two in a row make an empty word, which ParseHex refuses.
        line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    // The end is inclusive, and one below the start would make the later end - start + 1 wrap
    // round. A line of three zeros passes here and is skipped in ChooseCardBar.
    if (values.size() != 3 || values[1] < values[0]) {
        return std::nullopt;
    }
    return PciResource{values[0], values[1], values[2]};
}

// Because the end is inclusive, the count adds one: 0xd000 to 0xd0ff is 256 ports.
std::string BarText(int bar, const PciResource& resource) {
    return "BAR " + std::to_string(bar) + " (" + HexPort(resource.start) + "-" +
           HexPort(resource.end) + ", " + std::to_string(resource.end - resource.start + 1) +
           " ports)";
}

// The driver entry is a symbolic link whose last path component is the driver's name, so a target
// ending in /drivers/8255_pci gives "8255_pci". An empty result stands for no driver, and also for
// a link that could not be read.
std::string BoundDriver(const std::string& deviceDir) {
    char target[PATH_MAX];
    std::string link = deviceDir + "/driver";
    ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) {
        return {};
    }
    // readlink writes no terminating zero, so the text must be bounded by the returned length.
    std::string_view path(target, static_cast<size_t>(length));
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The configuration space's first 64 bytes can be read by any user.
bool IoDecodingOff(const std::string& deviceDir) {
    std::ifstream config(deviceDir + "/config", std::ios::binary);
    unsigned char command[2] = {};
    if (!config.seekg(kPciCommandOffset) ||
        !config.read(reinterpret_cast<char*>(command), sizeof command)) {
        // An unreadable file gives false, so true means the command bits were read and the I/O bit
        // was clear.
        return false;
    }
    return (command[0] & kPciCommandIo) == 0;  // little-endian: bit 0 is in the first byte
}

// One ID file of the device's folder, "0x8086" and a newline.
std::optional<uint16_t> ReadPciId(const std::string& path) {
    // Reading with >> drops the newline, which ParseHex would refuse.
    std::ifstream file(path);
    std::string word;
    if (!(file >> word)) {
        return std::nullopt;
    }
    std::optional<uint64_t> value = ParseHex(word);
    // Tested before the cast, which would otherwise cut 0x18086 down to 0x8086 without a sign.
    if (!value || *value > 0xFFFF) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(*value);
}

}  // namespace

// All four IDs or none: a single missing or malformed file empties the result, so a caller has no
// partly filled IDs to handle.
std::optional<PciIds> ReadPciIds(const std::string& deviceDir) {
    std::optional<uint16_t> vendor = ReadPciId(deviceDir + "/vendor");
    std::optional<uint16_t> device = ReadPciId(deviceDir + "/device");
    std::optional<uint16_t> subsystemVendor = ReadPciId(deviceDir + "/subsystem_vendor");
    std::optional<uint16_t> subsystemDevice = ReadPciId(deviceDir + "/subsystem_device");
    if (!vendor || !device || !subsystemVendor || !subsystemDevice) {
        return std::nullopt;
    }
    return PciIds{*vendor, *device, *subsystemVendor, *subsystemDevice};
}

Result<std::vector<PciResource>> ReadPciResources(const std::string& resourcePath) {
    std::ifstream file(resourcePath);
    if (!file) {
        return Failure{"cannot read " + resourcePath + ": " + std::strerror(errno)};
    }
    std::vector<PciResource> bars;
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        auto resource = ParsePciResourceLine(line);
        if (!resource) {
            return Failure{resourcePath + " line " + std::to_string(number) +
                           " is not \"start end flags\" in hexadecimal; the file is not what the "
                           "kernel writes"};
        }
        // Lines past the BARs are still parsed, and a malformed one fails the whole file, but they
        // are not stored. Storing in file order makes the index in bars the BAR's number, which
        // ChooseCardBar relies on.
        if (bars.size() < kPciBarCount) {
            bars.push_back(*resource);
        }
    }
    if (bars.size() < kPciBarCount) {
        return Failure{resourcePath + " lists " + std::to_string(bars.size()) +
                       " resources, fewer than the six BARs every PCI device has"};
    }
    return bars;
}

// Succeeds when exactly one assigned I/O BAR is large enough. Smaller ones do not make the choice
// ambiguous: I/O BARs of 4 and 256 ports give the second, while two of 256 are a failure that
// lists both.
Result<PciBar> ChooseCardBar(const std::vector<PciResource>& bars, const std::string& where) {
    std::vector<int> candidates;
    std::vector<int> small;
    for (int bar = 0; bar < kPciBarCount && bar < static_cast<int>(bars.size()); ++bar) {
        const PciResource& r = bars[bar];
        bool io = (r.flags & kResourceTypeMask) == kResourceIo;
        // Without the test on the end, an I/O entry running from 0 to 0 would count as a range of
        // one port.
        bool assigned = !(r.flags & (kResourceDisabled | kResourceUnset)) && r.end != 0;
        if (!io || !assigned) {
            continue;
        }
        (r.end - r.start + 1 >= kCardPortCount ? candidates : small).push_back(bar);
    }
    if (candidates.size() == 1) {
        const PciResource& r = bars[candidates[0]];
        return PciBar{r.start, candidates[0], r.end - r.start + 1};
    }
    if (candidates.size() > 1) {
        std::string list;
        for (int bar : candidates) {
            list += (list.empty() ? "" : ", ") + BarText(bar, bars[bar]);
        }
        return Failure{where + " has " + std::to_string(candidates.size()) +
                       " I/O BARs that could hold the card: " + list +
                       "; set KIVLIB_CARD to the base of the one the card's 8255s are on, e.g. "
                       "KIVLIB_CARD=" +
                       HexPort(bars[candidates[0]].start)};
    }
    if (!small.empty()) {
        return Failure{where + " has no I/O BAR of at least 8 ports, only " +
                       BarText(small[0], bars[small[0]]) +
                       "; it is not this card, or not "
                       "set up"};
    }
    return Failure{where + " has no I/O BAR (its BARs are memory or unassigned); it is not this " +
                   "card, or the firmware left its I/O space unassigned"};
}

// A device a kernel driver is bound to belongs to that driver: its ports may be a disk
// controller's or a network card's registers, so they are never touched.
std::string BoundDriverRefusal(const std::string& slot, const std::string& driver) {
    return "the kernel driver " + driver + " is bound to PCI device " + slot +
           " and owns its ports, so they are not touched; check with lspci -D -v that this is "
           "the card, and if it is, unbind the driver first: echo " +
           slot + " | sudo tee /sys/bus/pci/drivers/" + driver + "/unbind";
}

Result<PciCardBase> FindPciCardBase(const std::string& devicesDir, const std::string& slot) {
    const std::string deviceDir = devicesDir + "/" + slot;
    const std::string where = "PCI device " + slot;
    struct stat info {};
    // Checked first so that a mistyped slot is reported as a missing device and not as an
    // unreadable resource file.
    if (::stat(deviceDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return Failure{"there is no " + where + " (" + deviceDir +
                       " does not exist); list the devices with lspci -D and use the address of "
                       "the card's line"};
    }
    // Read early so that a failure below can also mention the driver. On success the driver does
    // not stop the lookup: callers must look at found.driver before using the ports, as ListedCard
    // does.
    const std::string driver = BoundDriver(deviceDir);
    const std::string driverNote = driver.empty() ? "" : "; " + BoundDriverRefusal(slot, driver);
    Result<std::vector<PciResource>> bars = ReadPciResources(deviceDir + "/resource");
    if (!bars.ok()) {
        return Failure{bars.failure.error + driverNote};
    }
    Result<PciBar> chosen = ChooseCardBar(*bars.value, where);
    if (!chosen.ok()) {
        return Failure{chosen.failure.error + driverNote};
    }
    PciCardBase found;
    found.base = chosen.value->base;
    found.bar = chosen.value->bar;
    found.ports = chosen.value->ports;
    found.driver = driver;
    // This and the IDs are extras: if their files cannot be read, the base is still returned, with
    // false here and no IDs.
    found.ioDecodingOff = IoDecodingOff(deviceDir);
    found.ids = ReadPciIds(deviceDir);
    return found;
}
