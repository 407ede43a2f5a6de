/*
 * Reads which kernel drivers hold I/O ports and tells whether a card's range collides with one of
 * them. ReadPortHolders yields the list, or nothing when no address can be seen; HeldPortsRefusal
 * takes that list, stops at the first overlap and words the refusal, asking Comedi for its device
 * nodes when the holder is the 8255 driver.
 */
#include "card/linux/port_holders.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

#include "card/card_io.h"
#include "card/linux/card_discovery.h"
#include "card/messages.h"

namespace {

// "0000:03:00.0": a PCI device's ranges, not a driver's.
bool IsPciSlot(std::string_view name) {
    constexpr std::string_view kForm = "hhhh:hh:hh.h";
    if (name.size() != kForm.size()) {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (kForm[i] == 'h' ? !hex : c != kForm[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::vector<PortHolder>> ReadPortHolders(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        return std::nullopt;
    }
    std::vector<PortHolder> holders;
    bool anyAddress = false;
    std::string line;
    while (std::getline(file, line)) {
        // "  0300-0303 : 8255", nested ranges indented.
        const size_t start = line.find_first_not_of(' ');
        // On a blank line start is npos, and both later searches then give npos too, so the line
        // falls to the check below.
        const size_t dash = line.find('-', start);
        const size_t separator = line.find(" : ", dash);
        if (start == std::string::npos || dash == std::string::npos ||
            separator == std::string::npos) {
            continue;
        }
        char* end = nullptr;
        const unsigned long first = std::strtoul(line.c_str() + start, &end, 16);
        if (end != line.c_str() + dash) {
            continue;
        }
        const unsigned long last = std::strtoul(line.c_str() + dash + 1, &end, 16);
        if (end != line.c_str() + separator || last < first) {
            continue;
        }
        anyAddress = anyAddress || last != 0;
        // Kept as messages show it: the name goes into refusals and listings.
        const std::string name = ShownSetting(line.substr(separator + 3));
        // A driver nested below a device's range has a line of its own, so it is still kept when
        // the device's line is dropped.
        if (name.rfind("PCI Bus", 0) == 0 || IsPciSlot(name)) {
            continue;
        }
        holders.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(last), name});
    }
    // An empty file ends here too: no address seen means that the holders are unknown, not that
    // the ports are free.
    if (!anyAddress) {
        return std::nullopt;
    }
    return holders;
}

std::optional<Failure> HeldPortsRefusal(const std::vector<PortHolder>& holders, uint16_t base,
                                        const CardHost& host) {
    const uint32_t first = base;
    // Reckoned in 32 bits, so a base near the top does not wrap: 0xfffc gives 0x10003.
    const uint32_t last = base + kCardPortCount - 1u;
    for (const PortHolder& holder : holders) {
        // Both ends are inclusive: for base 0x300 the card has 0x300-0x307, and a holder of
        // 0x2f8-0x303 overlaps, with the message naming just the shared 0x300-0x303.
        if (holder.last < first || holder.first > last) {
            continue;
        }
        std::string why = "ports " + HexPort(std::max(first, holder.first)) + "-" +
                          HexPort(std::min(last, holder.last)) +
                          " are held by the kernel's driver " + holder.name + " (" +
                          host.ioportsFile + "); raw port access would fight it over them";
        if (holder.name == "8255") {
            const std::vector<std::string> nodes = ComediNodesOfDriver(host, "8255");
            // The node is named only when there is exactly one; with several, their names do not
            // tell which of them holds these ports.
            const std::string node = nodes.size() == 1 ? nodes.front() : std::string();
            return Failure{why +
                           ". The card is attached to Comedi's 8255 driver: reach it through "
                           "that driver with KIVLIB_CARD=comedi:" +
                           (node.empty() ? "/dev/comediN (the node comedi_config attached it to; " +
                                               host.comediProcFile + " lists them)"
                                         : node)};
        }
        return Failure{why + "; check that KIVLIB_CARD names the card's own ports"};
    }
    return std::nullopt;
}
