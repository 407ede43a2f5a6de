#include "card/linux/port_holders.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string_view>
#include <vector>

#include "card/card_io.h"
#include "card/linux/card_allow_list.h"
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

// The drivers' ranges as /proc/ioports lists them, and whether it shows their addresses; nothing
// when it cannot be read.
struct ListedHolders {
    std::vector<PortHolder> holders;
    bool addressesShown = false;
};

std::optional<ListedHolders> ListPortHolders(const std::string& path) {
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
        if (name.rfind("PCI Bus", 0) == 0 || IsPciSlot(name)) {
            continue;
        }
        holders.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(last), name});
    }
    return ListedHolders{std::move(holders), anyAddress};
}

bool Overlap(uint32_t base, uint32_t other) {
    constexpr auto kPorts = static_cast<uint32_t>(kCardPortCount);
    return base < other + kPorts && other < base + kPorts;
}

std::string Joined(const std::vector<std::string>& parts, const std::string& between) {
    std::string text;
    for (const auto& part : parts) {
        text += (text.empty() ? "" : between) + part;
    }
    return text;
}

// For a process that sees no addresses in /proc/ioports (a holder of CAP_SYS_RAWIO alone): the
// Comedi devices the kernel's 8255 driver runs, where the record of dio-loopback-attach says
// they are; one it did not attach (comedi_config by hand) may be anywhere, these ports too.
std::optional<Failure> UnseenHoldersRefusal(const std::vector<PortHolder>& holders, uint32_t base,
                                            const CardHost& host) {
    if (std::none_of(holders.begin(), holders.end(),
                     [](const PortHolder& holder) { return holder.name == "8255"; })) {
        return std::nullopt;  // the 8255 driver holds no port
    }
    std::vector<std::string> nodes;
    for (const ComediDevice& device : AttachedComediDevices(host)) {
        if (device.driver == "8255") {
            nodes.push_back("/dev/comedi" + std::to_string(device.minor));
        }
    }
    if (nodes.empty()) {
        return std::nullopt;
    }
    std::map<uint32_t, std::string> record;
    if (Result<std::string> text = ReadRootOwnedFile(host, host.attachedFile); text.ok()) {
        record = ParseAttachedRecord(*text.value);
    }
    std::vector<std::string> unplaced = nodes;
    for (const auto& [attached, node] : record) {
        if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) {
            continue;  // detached since
        }
        std::erase(unplaced, node);
        if (Overlap(base, attached)) {
            const uint32_t first = std::max(base, attached);
            const uint32_t last = std::min(base, attached) + kCardPortCount - 1u;
            std::string why = "ports " + HexPort(first) + "-" + HexPort(last);
            why += " are the kernel's 8255 driver's: dio-loopback-attach attached the card at ";
            why += HexPort(attached) + "," + HexPort(attached + 4) + " to " + node;
            why += " (" + host.attachedFile + "), and raw port access would fight the driver ";
            why += "over them. Reach it through that driver with KIVLIB_CARD=comedi:" + node;
            return Failure{why};
        }
    }
    if (unplaced.empty()) {
        return std::nullopt;
    }
    return Failure{"the kernel's 8255 driver holds ports this user cannot see (" +
                   host.ioportsFile + " shows their addresses to root alone) for " +
                   (unplaced.size() == 1 ? "the Comedi device " : "the Comedi devices ") +
                   Joined(unplaced, ", ") + " (" + host.comediProcFile +
                   "), which dio-loopback-attach did not attach, so they may be this card's and "
                   "raw port access could fight the driver over them. Reach the card through "
                   "that driver with KIVLIB_CARD=comedi:" +
                   Joined(unplaced, " or comedi:") +
                   "; another card is reached by raw access once root has attached those with "
                   "dio-loopback-attach (which records where), or by root, who sees the "
                   "driver's ports"};
}

}  // namespace

std::optional<std::vector<PortHolder>> ReadPortHolders(const std::string& path) {
    std::optional<ListedHolders> listed = ListPortHolders(path);
    if (!listed || !listed->addressesShown) {
        return std::nullopt;
    }
    return std::move(listed->holders);
}

std::optional<Failure> DriverHeldRefusal(const CardHost& host, uint32_t base) {
    std::optional<ListedHolders> listed = ListPortHolders(host.ioportsFile);
    if (!listed) {
        return std::nullopt;
    }
    return listed->addressesShown ? HeldPortsRefusal(listed->holders, base, host)
                                  : UnseenHoldersRefusal(listed->holders, base, host);
}

std::optional<Failure> HeldPortsRefusal(const std::vector<PortHolder>& holders, uint32_t base,
                                        const CardHost& host) {
    const uint32_t first = base;
    const uint32_t last = base + kCardPortCount - 1u;
    for (const PortHolder& holder : holders) {
        if (holder.last < first || holder.first > last) {
            continue;
        }
        std::string why = "ports " + HexPort(std::max(first, holder.first)) + "-" +
                          HexPort(std::min(last, holder.last)) +
                          " are held by the kernel's driver " + holder.name + " (" +
                          host.ioportsFile + "); raw port access would fight it over them";
        if (holder.name == "8255") {
            const std::vector<std::string> nodes = ComediNodesOfDriver(host, "8255");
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
