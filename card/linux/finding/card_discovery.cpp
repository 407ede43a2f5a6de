/*
 * Finds the cards this process could use when the user names none, and turns them into one setting
 * or a reason for having none. FindCards fills a CardSearch in a fixed order: Comedi devices, then
 * the attach lines, which look among the Comedi cards already found, then the cards listed for raw
 * port access. A device or line that does not count as a card goes to passedOver with its reason,
 * while a card that counts but cannot be used stays in cards with unusable set. ChosenSetting and
 * NoChoiceReason then read the finished search without changing it.
 */
#include "card/linux/finding/card_discovery.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>

#include "card/card_address.h"
#include "card/card_io.h"
#include "card/comedi/comedi_access.h"
#include "card/comedi/comedi_calls.h"
#include "card/comedi/comedi_sysfs.h"
#include "card/comedi_setting.h"
#include "card/linux/finding/pci_discovery.h"
#include "card/linux/kernel/comedi_devices.h"
#include "card/linux/ports/port_permission.h"
#include "card/linux/rights/card_allow_list.h"
#include "card/linux/rights/card_lock.h"
#include "card/linux/rights/held_ports.h"
#include "card/messages.h"

namespace {

// Why raw port access is out of reach for this process, if it is.
std::optional<Failure> RawAccessRefusal(const CardHost& host, const std::string& line) {
    // Lockdown is tested before privilege because it binds root as well: with "integrity", even
    // uid 0 gets this failure. Any other state falls through to the privilege test.
    const std::string lockdown = ReadLockdownState(host.lockdownFile);
    if (lockdown == "integrity" || lockdown == "confidentiality") {
        return Failure{"kernel lockdown (" + lockdown +
                       ", usually Secure Boot) forbids raw port access; an ISA card is reached "
                       "through the kernel's Comedi driver instead: root changes the line to "
                       "attach " +
                       line + " and runs dio-loopback-attach"};
    }
    // Either uid 0 or the capability is enough. After that the lock's answer is the whole answer,
    // and an empty one means raw access is within reach.
    if (host.calls.getuid() == 0 || host.calls.hasRawIoCapability()) {
        // Without the card's lock the program does not use the card.
        return LockOutOfReach(host);
    }
    return Failure{
        "raw port access needs root or CAP_SYS_RAWIO, which this program does not "
        "hold; the Debian package grants it to the installed programs (run by root "
        "and the group iocard), or as root: setcap cap_sys_rawio+ep " +
        host.calls.executablePath()};
}

// One card as a phrase for NoChoiceReason. With a setting, it starts with text the user can copy,
// such as KIVLIB_CARD=comedi:/dev/comedi0; without one, no value can name the card and the
// description stands alone.
std::string CardText(const FoundCard& card) {
    std::string text = card.setting.empty()
                           ? card.described
                           : "KIVLIB_CARD=" + card.setting + " (" + card.described + ")";
    if (card.unusable) {
        text += ", which this user may not use: " + card.unusable->error;
    }
    return text;
}

// One device of /proc/comedi: a card to choose from, or passed over with the reason.
std::optional<FoundCard> ComediDeviceCard(const CardHost& host, const ComediDevice& device,
                                          CardSearch& search) {
    const std::string node = "/dev/comedi" + std::to_string(device.minor);
    const std::string what = "Comedi device " + node + " (driver " + device.driver + ", board " +
                             device.board + ", " + std::to_string(device.subdevices) +
                             " subdevices)";
    // Minors count from 0, so kComediMinors is the first number out of range and the message names
    // the one below it. This test comes first, so such a device is passed over for its number
    // whatever its driver is.
    if (device.minor >= kComediMinors) {
        search.passedOver.push_back(what + ": beyond /dev/comedi" +
                                    std::to_string(kComediMinors - 1) +
                                    ", the last node KIVLIB_CARD can name");
        return std::nullopt;
    }
    if (!IsChipDriver(device.driver)) {
        std::string why = what;
        why +=
            ": its driver is not one of the 8255 drivers (8255, 8255_pci, pcl724), so "
            "it is not chosen by itself; if two of its subdevices are 8255s of 24 "
            "lines, KIVLIB_CARD=comedi:";
        why += node + ":S1,S2 names them";
        search.passedOver.push_back(std::move(why));
        return std::nullopt;
    }
    // An early test on the count from the kernel's list, made without opening the node. A device
    // that passes may still be dropped below, once the subdevices that really have a chip are
    // counted.
    if (device.subdevices < 2) {
        search.passedOver.push_back(what + ": " +
                                    (device.subdevices == 1 ? "one 8255" : "no 8255") +
                                    ", and the card needs two");
        return std::nullopt;
    }
    // From here the device is treated as a card. Its fields are filled in before the node is
    // inspected, so that a card found unusable can still be described to the user and matched by
    // node in AddAttachLines.
    FoundCard card;
    card.kind = FoundCard::Kind::Comedi;
    card.setting = "comedi:" + node;
    card.node = node;
    card.driver = device.driver;
    card.board = device.board;
    card.subdevices = device.subdevices;
    card.pciSlot = PciSlotOfComediNode(host.comediClassDir, host.pciDevicesDir, device.minor);
    card.reach = "Comedi";
    card.described = "Comedi device " + node + " (driver " + device.driver + ", board " +
                     device.board + "), " + std::to_string(device.subdevices) +
                     " digital I/O subdevices of 24 lines" +
                     (card.pciSlot.empty() ? "" : ", PCI device " + card.pciSlot);
    // The order of this chain matters: info.value is read after info.ok() has held, and the chips
    // are counted once the node has passed the checks on its kind and access. The first three
    // branches keep the card and mark it unusable; the last drops it. If the count itself fails,
    // the last condition is false and the card stays, unmarked.
    Result<NodeInfo> info = host.comedi->inspectNode(node);
    if (!info.ok()) {
        card.unusable = Failure{"the kernel lists the device but " + node +
                                (info.failure.errnum == ENOENT
                                     ? std::string(" does not exist (no device node was made)")
                                     : " cannot be looked at (" + info.failure.error + ")")};
    } else if (std::optional<Failure> notComedi = NotAComediNode(node, *info.value)) {
        card.unusable = notComedi;
    } else if (!info.value->mayOpen) {
        // No call has just failed in this branch, so errno would say nothing useful; the text for
        // EACCES is asked for by number.
        card.unusable = Failure{ComediAccessAdvice(node, *info.value, std::strerror(EACCES))};
    } else if (Result<int> chips = CountChipSubdevices(*host.comedi, node);
               chips.ok() && *chips.value < 2) {
        // The driver attaches even where it cannot have a chip's ports, and leaves that
        // subdevice unused.
        search.passedOver.push_back(what + ": " + std::to_string(*chips.value) +
                                    " of its subdevices are 8255s in use (the driver "
                                    "could not have the other chips' ports), and the "
                                    "card needs two");
        return std::nullopt;
    }
    return card;
}

// The Comedi devices the kernel lists, into `search`; a list that cannot be read is a failure.
std::optional<Failure> AddComediDevices(const CardHost& host, CardSearch& search) {
    Result<std::vector<ComediDevice>> proc = ReadComediDevices(host);
    // A missing file is an ordinary outcome: it is noted in looked and the search goes on to the
    // card list. Any other read error becomes a failure that ends FindCards.
    if (!proc.ok() && proc.failure.errnum == ENOENT) {
        search.looked.push_back("Comedi devices: none, Comedi is not loaded (there is no " +
                                host.comediProcFile + ")");
        return std::nullopt;
    }
    if (!proc.ok()) {
        return Failure{"cannot read " + host.comediProcFile + " (" + proc.failure.error +
                       "), where the kernel lists its Comedi devices"};
    }
    const std::vector<ComediDevice>& devices = *proc.value;
    search.looked.push_back("Comedi devices: " +
                            (devices.empty() ? std::string("none attached")
                                             : std::to_string(devices.size()) + " attached") +
                            " (" + host.comediProcFile + ")");
    for (const ComediDevice& device : devices) {
        // An empty result needs no handling here, since ComediDeviceCard has already put the
        // device into passedOver.
        if (std::optional<FoundCard> card = ComediDeviceCard(host, device, search)) {
            search.cards.push_back(std::move(*card));
        }
    }
    return std::nullopt;
}

// The card list's `attach` lines: each the Comedi device dio-loopback-attach made for it, or a
// card still to be attached.
void AddAttachLines(const CardHost& host, const CardListEntries& entries, CardSearch& search) {
    // Maps an I/O base to the node made for it, e.g. 0x300 to /dev/comedi0. It stays empty when
    // the record is missing or refused, and then each attach line below becomes a pending card.
    std::map<uint32_t, std::string> attached;
    if (!entries.attach.empty()) {
        Result<std::string> record = ReadRootOwnedFile(host, host.attachedFile);
        if (record.ok()) {
            attached = ParseAttachedRecord(*record.value);
        } else if (record.failure.errnum != ENOENT) {
            search.warnings.push_back("the record of attached cards is refused: " +
                                      record.failure.error);
        }
    }
    for (const AttachLine& line : entries.attach) {
        const std::string where = host.cardListFile + " line " + std::to_string(line.line) +
                                  " (attach " + HexPort(line.base) + ")";
        // Points into search.cards, and the push_back at the end of the loop may move that
        // vector's elements. The pointer must therefore be found afresh for each line and not kept
        // past that push_back.
        FoundCard* comedi = nullptr;
        // The record alone does not prove the card is attached: its node must also be among the
        // cards found in this search. A record that still names /dev/comedi2 after the kernel has
        // stopped listing it leads to a pending card.
        if (auto found = attached.find(line.base); found != attached.end()) {
            for (FoundCard& card : search.cards) {
                if (card.kind == FoundCard::Kind::Comedi && card.node == found->second) {
                    comedi = &card;
                }
            }
        }
        if (comedi != nullptr) {
            // The attach line and the Comedi device are one card, so the existing entry is
            // extended. A second entry would raise the count to two and stop ChosenSetting from
            // choosing it.
            comedi->base = line.base;
            comedi->listLine = line.line;
            comedi->described += ", attached at " + HexPort(line.base) + " and " +
                                 HexPort(line.base + kChannel2Offset) + " from " + where;
            continue;
        }
        // The setting stays empty, so ChosenSetting cannot return this card. It still counts: one
        // working Comedi card beside one pending attach line makes two, and none is chosen.
        FoundCard card;
        card.kind = FoundCard::Kind::AttachPending;
        card.base = line.base;
        card.listLine = line.line;
        card.reach = "Comedi";
        card.described = "the ISA card at " + HexPort(line.base) + " of " + where;
        card.unusable = Failure{
            "it is not attached to the kernel's Comedi 8255 driver yet; root attaches it with "
            "dio-loopback-attach (at boot, dio-loopback-attach.service does)"};
        search.cards.push_back(std::move(card));
    }
}

// A line of the card list for raw port access: a card to choose from, or passed over with the
// reason.
std::optional<FoundCard> ListedCard(const CardHost& host, const CardAddress& listed,
                                    const CardListEntries& entries, CardSearch& search) {
    // The address text serves both as the KIVLIB_CARD value and as the card's name in the
    // messages.
    const std::string line = CardListLine(listed);
    FoundCard card;
    card.kind = FoundCard::Kind::Listed;
    card.setting = line;
    card.reach = "raw port access";
    if (listed.kind == CardAddress::Kind::IoBase) {
        bool attachedToo = false;
        for (const AttachLine& attach : entries.attach) {
            attachedToo = attachedToo || attach.base == listed.base;
        }
        // AddAttachLines has already entered a card for this base, attached or pending, so
        // counting the plain line too would turn one card into two.
        if (attachedToo) {
            std::string why = "the listed card " + line;
            why += ": its attach line makes it the one card at " + line;
            why += ", reached through Comedi";
            search.passedOver.push_back(std::move(why));
            return std::nullopt;
        }
        card.base = listed.base;
        card.described = "the card at " + line + " in the card list";
    } else {
        const std::string& slot = listed.pciSlot;
        card.pciSlot = slot;
        // This lookup comes before FindPciCardBase because a device run by Comedi also has a
        // kernel driver bound. Without it, the card would appear a second time, as one refused for
        // its driver.
        ComediNodeOfDevice comedi =
            FindComediNodeOfDevice(host.comediClassDir, host.pciDevicesDir + "/" + slot);
        if (!comedi.node.empty()) {
            search.passedOver.push_back(
                "the listed card " + line + ": the kernel's Comedi driver " + comedi.driver +
                " runs it as " + comedi.node + ", and it is counted once, as that node");
            return std::nullopt;
        }
        Result<PciCardBase> pci = FindPciCardBase(host.pciDevicesDir, slot);
        card.described = "the PCI card " + slot + " in the card list";
        // The base is set in the last branch alone, so a PCI card with a base has passed both the
        // BAR choice and the bound driver test.
        if (!pci.ok()) {
            card.unusable = pci.failure;
        } else if (!pci.value->driver.empty()) {
            card.unusable = Failure{BoundDriverRefusal(slot, pci.value->driver)};
        } else {
            card.base = static_cast<uint32_t>(pci.value->base);
            card.described +=
                ", I/O BAR " + std::to_string(pci.value->bar) + " at " + HexPort(pci.value->base);
        }
    }
    // The first reason found is the one kept. A card already refused for its BARs or its driver is
    // not also tested for raw access, so the user sees the obstacle nearest the card.
    if (!card.unusable) {
        card.unusable = RawAccessRefusal(host, line);
    }
    if (!card.unusable && card.base) {
        // The program would refuse it so.
        card.unusable = DriverHeldRefusal(host, *card.base);
    }
    return card;
}

}  // namespace

// The result is all or nothing: a refused card list returns a failure even when Comedi devices
// were already found, so a caller does not choose from half a search.
Result<CardSearch> FindCards(const CardHost& host) {
    CardSearch search;
    if (std::optional<Failure> failed = AddComediDevices(host, search)) {
        return *failed;
    }

    // The card list.
    Result<CardListEntries> list = ReadCardListEntries(host);
    // Having no card list is normal, and the Comedi devices found so far are then the whole
    // result.
    if (!list.ok() && list.failure.errnum == ENOENT) {
        search.looked.push_back("the card list: there is none (" + host.cardListFile + ")");
        return search;
    }
    if (!list.ok()) {
        return Failure{"the card list " + host.cardListFile + " is refused: " + list.failure.error};
    }
    const CardListEntries& entries = *list.value;
    // This assigns instead of appending, so it must stay ahead of AddAttachLines, which pushes a
    // warning of its own. Nothing before this point adds one.
    search.warnings = list.warnings;
    for (const auto& refused : entries.refusedAttach) {
        search.passedOver.push_back(refused);
    }
    for (const auto& beyond : entries.attachOverLimit) {
        search.passedOver.push_back(beyond);
    }
    // Attach lines that were refused or over the limit are not added in here; they show up in
    // passedOver.
    const size_t lines = entries.cards.size() + entries.attach.size();
    search.looked.push_back("the card list " + host.cardListFile + ": " + std::to_string(lines) +
                            (lines == 1 ? " card" : " cards"));
    AddAttachLines(host, entries, search);
    for (const CardAddress& listed : entries.cards) {
        if (std::optional<FoundCard> card = ListedCard(host, listed, entries, search)) {
            search.cards.push_back(std::move(*card));
        }
    }
    return search;
}

// The size is tested first, so front() is not called on an empty vector. The unusable field is not
// consulted: a single card marked unusable still yields its setting, and a usable card next to an
// unusable one yields none.
std::optional<std::string> ChosenSetting(const CardSearch& search) {
    if (search.cards.size() != 1 || search.cards.front().setting.empty()) {
        return std::nullopt;
    }
    return search.cards.front().setting;
}

// The order is part of the text, since the last step begins with "then". NoChoiceReason joins the
// steps with semicolons, so they carry no numbers or full stops.
std::vector<std::string> CardSetUpSteps() {
    return {
        "a PCI card's Comedi driver makes its node when it binds (sudo modprobe 8255_pci for "
        "most 8255 cards)",
        "for an ISA card root adds the line attach BASE (e.g. attach 0x300, as its jumpers "
        "set it) to the card list and runs sudo dio-loopback-attach",
        "then add yourself to the group iocard"};
}

// Meant for a search from which ChosenSetting returned nothing. With one card it does not check
// the setting, so calling it for a card that can be chosen would give a misleading reason.
std::string NoChoiceReason(const CardSearch& search) {
    if (search.cards.empty()) {
        std::string text = "no card found by itself (KIVLIB_CARD is unset); looked at " +
                           Joined(search.looked, "; ");
        if (!search.passedOver.empty()) {
            text += "; passed over: " + Joined(search.passedOver, "; ");
        }
        return text + ". To set a card up: " + Joined(CardSetUpSteps(), "; ") +
               ". dio-loopback-diagnose --list shows what is found; KIVLIB_CARD names a card "
               "outright (" +
               std::string(kCardAddressForms) + ")";
    }
    if (search.cards.size() == 1) {
        // One card that no setting can name: an attach line not attached yet.
        return "the one card found (KIVLIB_CARD is unset) is " + CardText(search.cards.front());
    }
    // Unusable cards are listed too, each with its reason, because they took part in the count
    // that prevented a choice.
    std::vector<std::string> each;
    for (const FoundCard& card : search.cards) {
        each.push_back(CardText(card));
    }
    return std::to_string(search.cards.size()) +
           " cards found and KIVLIB_CARD is unset, so none is chosen; set KIVLIB_CARD to the "
           "one to use: " +
           Joined(each, "; ");
}
