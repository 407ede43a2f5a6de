#include "card/linux/start/real_card.h"

#include <cstdio>
#include <variant>

#include "card/card_address.h"
#include "card/card_io.h"
#include "card/card_setting.h"
#include "card/chooser/card_chooser.h"
#include "card/comedi/comedi_access.h"
#include "card/comedi/comedi_sysfs.h"
#include "card/linux/finding/card_discovery.h"
#include "card/linux/finding/pci_discovery.h"
#include "card/linux/ports/port_permission.h"
#include "card/linux/rights/card_allow_list.h"
#include "card/linux/rights/card_lock.h"
#include "card/linux/rights/held_ports.h"
#include "card/linux/start/trace_file.h"
#include "card/messages.h"
#include "card/port_library.h"
#include "card/stderr_report.h"

namespace {

void Warn(const std::string& text) {
    ReportOnStderr("warning: " + text);
}

// Where the card is, found without any privilege.
struct ResolvedCard {
    uint32_t base = 0;
    std::string described;  // "card at 0x300" or "PCI card 0000:03:00.0 at 0xe000 (BAR 2)"
    std::string pciSlot;    // a PCI card's
    std::optional<PciIds> pciIds;
};

Result<ResolvedCard> ResolveCard(const CardAddress& address, const CardHost& host) {
    if (address.kind == CardAddress::Kind::IoBase) {
        return ResolvedCard{address.base, "card at " + HexPort(address.base), {}, std::nullopt};
    }
    const std::string& slot = address.pciSlot;
    Result<PciCardBase> found = FindPciCardBase(host.pciDevicesDir, slot);
    if (!found.ok()) {
        return found.failure;
    }
    const PciCardBase& pci = *found.value;
    if (!pci.driver.empty()) {
        return Failure{BoundDriverRefusal(slot, pci.driver)};
    }
    Result<uint32_t> checked = CheckCardBase(pci.base);
    if (!checked.ok()) {
        return Failure{"PCI device " + slot + " BAR " + std::to_string(pci.bar) + ": " +
                       checked.failure.error};
    }
    Result<ResolvedCard> card(ResolvedCard{*checked.value,
                                           "PCI card " + slot + " at " + HexPort(*checked.value) +
                                               " (BAR " + std::to_string(pci.bar) + ", " +
                                               std::to_string(pci.ports) + " ports)",
                                           slot, pci.ids});
    card.warnings = std::move(checked.warnings);
    if (pci.ioDecodingOff) {
        card.warnings.push_back("PCI device " + slot +
                                " does not answer I/O cycles yet (I/O decoding is off in its "
                                "command register); enable it with: echo 1 | sudo tee "
                                "/sys/bus/pci/devices/" +
                                slot + "/enable");
    }
    return card;
}

// A PCI card its Comedi driver runs is reached through that driver, never around it: why not
// here, with the setting that reaches it.
std::optional<Failure> RunByComediDriver(const CardAddress& named, const CardHost& host) {
    if (named.kind != CardAddress::Kind::Pci) {
        return std::nullopt;
    }
    const std::string& slot = named.pciSlot;
    ComediNodeOfDevice comedi =
        FindComediNodeOfDevice(host.comediClassDir, host.pciDevicesDir + "/" + slot);
    if (comedi.node.empty()) {
        return std::nullopt;
    }
    return Failure{"PCI device " + slot + " is run by the kernel's Comedi driver " + comedi.driver +
                   ", which made " + comedi.node + " for it: set KIVLIB_CARD=comedi:" +
                   comedi.node + " (raw port access would fight the driver over the card's ports)"};
}

// The resolved card taken into use: its lock, then the way to its ports. `facts` holds how it
// was named.
CardAccess TakeCard(const Result<ResolvedCard>& card, PortMethod method, CardFacts facts,
                    const CardHost& host) {
    const std::string prefix = SettingPrefix(facts);
    const auto base = static_cast<uint16_t>(card.value->base);
    if (std::optional<Failure> refusal = DriverHeldRefusal(host, base)) {
        return CardNotFound(CardMessage(facts, prefix + refusal->error));
    }
    Result<std::unique_ptr<CardLock>> locked = LockCard(host, base);
    if (!locked.ok()) {
        return FailedToOpen(CardMessage(facts, prefix + locked.failure.error));
    }
    for (const auto& warning : locked.warnings) {
        Warn(prefix + warning);
    }
    Result<PortReach> permission = TakePortPermission(host, method, base);
    if (!permission.ok()) {
        return FailedToOpen(CardMessage(facts, prefix + "cannot reach the ports " + HexPort(base) +
                                                   "-" + HexPort(base + kCardPortCount - 1u) +
                                                   " of the " + card.value->described + ": " +
                                                   permission.failure.error));
    }
    facts.kind = CardKind::RawPorts;
    facts.base = base;
    facts.ports = permission.value->how;
    facts.pciSlot = card.value->pciSlot;
    facts.pciIds = card.value->pciIds;
    std::string message =
        card.value->described + ", ports reached through " + permission.value->how;
    for (const auto& warning : card.warnings) {
        message += "; warning: " + warning;
    }
    message = CardMessage(facts, message);
    return CardFound(std::move(facts), std::move(message), std::move(permission.value->backend),
                     std::move(*locked.value));
}

// A card reached by raw port access, at an I/O base or a PCI card's I/O BAR.
CardAccess PrepareRawCard(const Result<CardAddress>& named, CardFacts facts,
                          const std::optional<std::string>& ports, const CardHost& host) {
    const std::string prefix = SettingPrefix(facts);
    Result<PortMethod> method = ParsePortMethod(ports);
    if (!method.ok()) {
        return FailedToOpen(CardMessage(facts, method.failure.error));
    }
    if (!named.ok()) {
        return CardNotFound(CardMessage(facts, prefix + named.failure.error));
    }
    // Said first, as no listing would help.
    if (std::optional<Failure> refusal = RunByComediDriver(*named.value, host)) {
        return CardNotFound(CardMessage(facts, prefix + refusal->error));
    }
    // Chosen by root before anything is looked up or taken for a user other than root.
    if (CardListApplies(host)) {
        Result<CardListEntries> list = ReadCardListEntries(host);
        // The search that found a card by itself has said the list's own warnings already.
        if (!facts.foundByItself) {
            for (const auto& warning : list.warnings) {
                Warn(warning);
            }
        }
        if (list.ok()) {
            for (const auto& refused : list.value->refusedAttach) {
                Warn(refused);
            }
            for (const auto& beyond : list.value->attachOverLimit) {
                Warn(beyond);
            }
        }
        if (std::optional<Failure> refusal = CardListRefusal(*named.value, list, host)) {
            return FailedToOpen(CardMessage(facts, prefix + refusal->error));
        }
    }
    Result<ResolvedCard> card = ResolveCard(*named.value, host);
    if (!card.ok()) {
        return CardNotFound(CardMessage(facts, prefix + card.failure.error));
    }
    card.warnings.insert(card.warnings.begin(), named.warnings.begin(), named.warnings.end());
    for (const auto& warning : card.warnings) {
        Warn(prefix + warning);
    }
    return TakeCard(card, *method.value, std::move(facts), host);
}

// The card `facts.setting` names, by the backend of its form.
CardAccess PrepareNamedCard(CardFacts facts, const PortSettings& settings, const CardHost& host) {
    const NamedCard named = ParseCardSetting(facts.setting);
    if (const auto* simulated = std::get_if<SimulatedSetting>(&named)) {
        return ChooseSimulatedCard(*simulated, std::move(facts), settings.ports);
    }
    if (const auto* comedi = std::get_if<Result<ComediSetting>>(&named)) {
        // A PCI card run by Comedi is named by its node; its records want the device too.
        if (facts.pciSlot.empty() && comedi->ok()) {
            facts.pciSlot =
                PciSlotOfComediNode(host.comediClassDir, host.pciDevicesDir, comedi->value->minor);
        }
        if (!facts.pciSlot.empty()) {
            facts.pciIds = ReadPciIds(host.pciDevicesDir + "/" + facts.pciSlot);
        }
        return PrepareComediCard(*comedi, std::move(facts), settings.ports, *host.comedi);
    }
    return PrepareRawCard(std::get<Result<CardAddress>>(named), std::move(facts), settings.ports,
                          host);
}

// KIVLIB_CARD unset: the one card found, reached as its setting would reach it, and said to be
// found by itself; none or several leave the card not found, with each named.
CardAccess PrepareFoundCard(const PortSettings& settings, const CardHost& host) {
    Result<CardSearch> search = FindCards(host);
    if (!search.ok()) {
        return CardNotFound("KIVLIB_CARD is unset, and no card could be looked for: " +
                            search.failure.error);
    }
    for (const auto& warning : search.value->warnings) {
        Warn(warning);
    }
    std::optional<std::string> chosen = ChosenSetting(*search.value);
    if (!chosen) {
        return CardNotFound(NoChoiceReason(*search.value));
    }
    const FoundCard& found = search.value->cards.front();
    CardFacts facts;
    facts.setting = *chosen;
    facts.foundByItself = true;
    facts.pciSlot = found.pciSlot;
    if (found.kind == FoundCard::Kind::Comedi) {
        facts.attachedBase = found.base;  // the card list's attach line that made the device
    }
    return PrepareNamedCard(std::move(facts), settings, host);
}

}  // namespace

CardAccess PrepareCardAccess(const PortSettings& settings, const CardHost& host) {
    if (!settings.card || settings.card->empty()) {
        return PrepareFoundCard(settings, host);
    }
    CardFacts facts;
    facts.setting = *settings.card;
    return PrepareNamedCard(std::move(facts), settings, host);
}

void OpenPortLibraryFromSettings(const PortSettings& settings, const CardHost& host) {
    InstallPortLibrary(PrepareCardAccess(settings, host));
    OpenPortTrace(settings.trace.value_or(std::string()), host);
}
