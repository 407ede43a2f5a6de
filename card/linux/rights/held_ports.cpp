/*
 * Decides whether raw access to a card's eight ports would collide with a kernel driver, and words
 * the refusal when it would. DriverHeldRefusal reads the kernel's port listing and picks one of
 * two checks. With addresses shown, the card's range is compared with each holder's; with
 * addresses hidden, the holders' names, the Comedi nodes and the attach record stand in for them.
 * An empty result lets the caller go on, and TakeCard asks before it takes the lock or the port
 * permission.
 */
#include "card/linux/rights/held_ports.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

#include "card/card_io.h"
#include "card/linux/kernel/comedi_devices.h"
#include "card/linux/rights/card_allow_list.h"
#include "card/messages.h"

namespace {

// For a process that sees no addresses in /proc/ioports (a holder of CAP_SYS_RAWIO alone): the
// Comedi devices the kernel's 8255 driver runs, where the record of dio-loopback-attach says
// they are; one it did not attach (comedi_config by hand) may be anywhere, these ports too.
std::optional<Failure> UnseenHoldersRefusal(const std::vector<PortHolder>& holders, uint32_t base,
                                            const CardHost& host) {
    // With the addresses hidden, the holder's name is the one clue used here.
    if (std::none_of(holders.begin(), holders.end(),
                     [](const PortHolder& holder) { return holder.name == "8255"; })) {
        return std::nullopt;  // the 8255 driver holds no port
    }
    const std::vector<std::string> nodes = ComediNodesOfDriver(host, "8255");
    if (nodes.empty()) {
        return std::nullopt;
    }
    // A record that cannot be read leaves this map empty, so each node stays unplaced and the
    // final refusal names them all.
    std::map<uint32_t, std::string> record;
    if (Result<std::string> text = ReadRootOwnedFile(host, host.attachedFile); text.ok()) {
        record = ParseAttachedRecord(*text.value);
    }
    std::vector<std::string> unplaced = nodes;
    for (const auto& [attached, node] : record) {
        if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) {
            continue;  // detached since
        }
        // Struck off before the overlap test, so a device recorded elsewhere does not block this
        // card: one at 0x320 is no obstacle to base 0x300.
        std::erase(unplaced, node);
        if (TouchesCard(attached, attached + kCardPortCount - 1u, base)) {
            // Both ranges are eight ports long, so the shared part runs from the higher base to
            // the lower base's last port: 0x300 and 0x304 share 0x304-0x307.
            const uint32_t first = std::max(base, attached);
            const uint32_t last = std::min(base, attached) + kCardPortCount - 1u;
            std::string why = "ports " + HexPort(first) + "-" + HexPort(last);
            why += " are the kernel's 8255 driver's: dio-loopback-attach attached the card at ";
            why += HexPort(attached) + "," + HexPort(attached + kChannel2Offset) + " to " + node;
            why += " (" + host.attachedFile + "), and raw port access would fight the driver ";
            why += "over them. Reach it through that driver with KIVLIB_CARD=comedi:" + node;
            return Failure{why};
        }
    }
    if (unplaced.empty()) {
        return std::nullopt;
    }
    // Reached when no recorded device overlaps but at least one node has no known address; not
    // knowing counts as a refusal.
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

std::optional<Failure> DriverHeldRefusal(const CardHost& host, uint32_t base) {
    std::optional<IoPorts> listed = ReadIoPorts(host.ioportsFile);
    if (!listed) {
        // No listing means nothing to judge by, so no refusal comes from here.
        return std::nullopt;
    }
    return listed->addressesShown ? HeldPortsRefusal(listed->holders, base, host)
                                  : UnseenHoldersRefusal(listed->holders, base, host);
}

std::optional<Failure> HeldPortsRefusal(const std::vector<PortHolder>& holders, uint32_t base,
                                        const CardHost& host) {
    const uint32_t first = base;
    // The last port is inclusive: base 0x300 ends at 0x307.
    const uint32_t last = base + kCardPortCount - 1u;
    for (const PortHolder& holder : holders) {
        if (!TouchesCard(holder.first, holder.last, base)) {
            continue;
        }
        // The first overlapping holder decides. Its range is cut to the card's own ports: a holder
        // of 0x304-0x30b against base 0x300 is reported as 0x304-0x307.
        std::string why = "ports " + HexPort(std::max(first, holder.first)) + "-" +
                          HexPort(std::min(last, holder.last)) +
                          " are held by the kernel's driver " + holder.name + " (" +
                          host.ioportsFile + "); raw port access would fight it over them";
        if (holder.name == "8255") {
            const std::vector<std::string> nodes = ComediNodesOfDriver(host, "8255");
            // A node is named only when it is the sole one; with two, nothing here tells which
            // holds these ports, so the message points to the list instead.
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
