/*
 * Turns the card setting into an open card, or into a message saying why there is none. An unset
 * or empty setting starts a search; otherwise the chooser is handed the real card path. On that
 * path the Comedi driver check and the allow list come first, then the address is resolved without
 * privilege, and TakeCard checks for port holders, takes the lock and gets the port permission.
 * Refusals come back inside CardAccess, while warnings go to stderr as they turn up.
 */
#include "card/linux/real_card.h"

#include <cstdio>

#include "card/card_address.h"
#include "card/card_io.h"
#include "card/chooser/card_chooser.h"
#include "card/comedi/comedi_access.h"
#include "card/comedi/comedi_setting.h"
#include "card/comedi/comedi_sysfs.h"
#include "card/linux/card_allow_list.h"
#include "card/linux/card_discovery.h"
#include "card/linux/card_lock.h"
#include "card/linux/pci_discovery.h"
#include "card/linux/port_holders.h"
#include "card/linux/port_permission.h"
#include "card/linux/trace_file.h"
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
};

Result<ResolvedCard> ResolveCard(const std::string& setting, const CardHost& host) {
    Result<CardAddress> parsed = ParseCardAddress(setting);
    if (!parsed.ok()) {
        return Failure{parsed.error};
    }
    // A plain I/O address needs no look at sysfs; warnings from parsing it travel on with the
    // card.
    if (parsed.value->kind == CardAddress::Kind::IoBase) {
        const uint32_t base = parsed.value->base;
        Result<ResolvedCard> card(ResolvedCard{base, "card at " + HexPort(base)});
        card.warnings = std::move(parsed.warnings);
        return card;
    }
    const std::string& slot = parsed.value->pciSlot;
    Result<PciCardBase> found = FindPciCardBase(host.pciDevicesDir, slot);
    if (!found.ok()) {
        return Failure{found.error};
    }
    const PciCardBase& pci = *found.value;
    // A bound driver stops the card here, before its base is even checked, since the driver may
    // use the same ports.
    if (!pci.driver.empty()) {
        return Failure{BoundDriverRefusal(slot, pci.driver)};
    }
    // The base found in sysfs is 64 bits wide; CheckCardBase decides whether it can serve as a
    // card's base and hands it back in 32 bits.
    Result<uint32_t> checked = CheckCardBase(pci.base);
    if (!checked.ok()) {
        return Failure{"PCI device " + slot + " BAR " + std::to_string(pci.bar) + ": " +
                       checked.error};
    }
    Result<ResolvedCard> card(
        ResolvedCard{*checked.value, "PCI card " + slot + " at " + HexPort(*checked.value) +
                                         " (BAR " + std::to_string(pci.bar) + ", " +
                                         std::to_string(pci.ports) + " ports)"});
    card.warnings = std::move(checked.warnings);
    // A warning and not a refusal: the address is known, and the device can still be enabled with
    // the command given.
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
    // A card named by its I/O base has no slot to look up, so it passes here; DriverHeldRefusal in
    // TakeCard looks at it by its base.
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

// The resolved card taken into use: its lock, then the way to its ports. `prefix` starts every
// message.
CardAccess TakeCard(const Result<ResolvedCard>& card, PortMethod method, const std::string& prefix,
                    const CardHost& host) {
    // The card must hold a value here; PrepareRealCard returns before this call when ResolveCard
    // fails.
    const auto base = static_cast<uint16_t>(card.value->base);
    if (std::optional<Failure> refusal = DriverHeldRefusal(host, base)) {
        return CardNotFound(prefix + refusal->error);
    }
    // The lock comes before the port permission, so a card whose lock is refused never has its
    // ports opened. If the permission then fails, the lock object is destroyed on return.
    Result<std::unique_ptr<CardLock>> locked = LockCard(host, base);
    if (!locked.ok()) {
        return FailedToOpen(prefix + locked.error);
    }
    for (const auto& warning : locked.warnings) {
        Warn(prefix + warning);
    }
    Result<PortReach> permission = TakePortPermission(host, method, base);
    if (!permission.ok()) {
        return FailedToOpen(prefix + "cannot reach the ports " + HexPort(base) + "-" +
                            HexPort(base + kCardPortCount - 1u) + " of the " +
                            card.value->described + ": " + permission.error);
    }
    std::string message =
        card.value->described + ", ports reached through " + permission.value->how;
    // PrepareRealCard has already printed these; they are repeated in the message so that whoever
    // shows it has them too. The lock's warnings go to stderr alone.
    for (const auto& warning : card.warnings) {
        message += "; warning: " + warning;
    }
    // The lock moves into the result along with the backend, so it is not given up when this
    // function returns.
    return CardFound(CardKind::Hardware, base, std::move(message),
                     std::move(permission.value->backend), std::move(*locked.value));
}

CardAccess PrepareRealCard(const PortSettings& settings, const CardHost& host) {
    // Comedi settings leave before a port method or an address is parsed; host.comedi must be set
    // for them.
    if (NamesComediCard(*settings.card)) {
        return PrepareComediCard(settings, *host.comedi);
    }
    const std::string prefix = "KIVLIB_CARD=" + ShownSetting(*settings.card) + ": ";
    Result<PortMethod> method = ParsePortMethod(settings.ports);
    if (!method.ok()) {
        // No prefix here: the fault lies in the ports setting, not in KIVLIB_CARD.
        return FailedToOpen(method.error);
    }
    Result<CardAddress> named = ParseCardAddress(*settings.card);
    // A setting that does not parse is not reported here; ResolveCard parses it again and returns
    // the reason.
    if (named.ok()) {
        // Said first, as no listing would help.
        if (std::optional<Failure> refusal = RunByComediDriver(*named.value, host)) {
            return CardNotFound(prefix + refusal->error);
        }
        // Chosen by root before anything is looked up or taken for a user other than root.
        if (CardListApplies(host)) {
            if (std::optional<Failure> refusal = CardListRefusal(*named.value, host)) {
                return FailedToOpen(prefix + refusal->error);
            }
        }
    }
    Result<ResolvedCard> card = ResolveCard(*settings.card, host);
    if (!card.ok()) {
        return CardNotFound(prefix + card.error);
    }
    for (const auto& warning : card.warnings) {
        Warn(prefix + warning);
    }
    return TakeCard(card, *method.value, prefix, host);
}

// KIVLIB_CARD unset: the one card found, reached as its setting would reach it, and said to be
// found by itself; none or several leave the card not found, with each named.
CardAccess PrepareFoundCard(const PortSettings& settings, const CardHost& host) {
    Result<CardSearch> search = FindCards(host);
    if (!search.ok()) {
        return CardNotFound("KIVLIB_CARD is unset, and no card could be looked for: " +
                            search.error);
    }
    for (const auto& warning : search.value->warnings) {
        Warn(warning);
    }
    std::optional<std::string> chosen = ChosenSetting(*search.value);
    if (!chosen) {
        return CardNotFound(NoChoiceReason(*search.value));
    }
    PortSettings found = settings;
    found.card = *chosen;
    // Going through PrepareRealCard gives a found card the same checks as one named by the user, a
    // Comedi setting included.
    CardAccess access = PrepareRealCard(found, host);
    // Put in front of a failure as well, so the user learns that the card was picked by the
    // search.
    access.message =
        "found by itself (KIVLIB_CARD is unset, and it is the one card found): " + access.message;
    return access;
}

}  // namespace

CardAccess PrepareCardAccess(const PortSettings& settings, const CardHost& host) {
    if (!settings.card || settings.card->empty()) {
        return PrepareFoundCard(settings, host);
    }
    return ChooseCardAccess(
        settings, [&host](const PortSettings& real) { return PrepareRealCard(real, host); });
}

void OpenPortLibraryFromSettings(const PortSettings& settings, const CardHost& host) {
    // The access is prepared and installed before the trace is opened; an unset trace setting is
    // passed on as an empty string.
    InstallPortLibrary(PrepareCardAccess(settings, host));
    OpenPortTrace(settings.trace.value_or(std::string()), host);
}
