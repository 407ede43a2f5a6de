#include "card/card_access.h"

#include <cstdio>

#include "card/card_address.h"
#include "card/pci_discovery.h"
#include "card/port_permission.h"
#include "card/simulated_card.h"
#include "card/stderr_report.h"

namespace {

constexpr std::string_view kSimPrefix = "sim";

bool IsSimulated(const std::string& card) {
    return card == kSimPrefix || card.rfind("sim:", 0) == 0;
}

CardAccess PrepareSimulatedCard(std::string_view setting) {
    std::vector<CableFault> faults;
    if (setting.size() > kSimPrefix.size()) {
        CableFaultParse parsed = ParseCableFaults(setting.substr(kSimPrefix.size() + 1));
        if (!parsed.ok()) {
            CardAccess access =
                CardNotFound("KIVLIB_CARD=" + std::string(setting) + ": " + parsed.error);
            access.simulated = true;
            return access;
        }
        faults = std::move(parsed.faults);
    }
    CardAccess access;
    access.portsOpen = true;
    access.cardFound = true;
    access.simulated = true;
    access.base = kSimulatedCardBase;
    access.message = "simulated card at " + HexPort(kSimulatedCardBase);
    if (!faults.empty()) {
        access.message += " with cable faults " + FormatCableFaults(faults);
    }
    access.backend = std::make_unique<SimulatedCard>(std::move(faults));
    return access;
}

void Warn(const std::string& text) {
    ReportOnStderr("warning: " + text);
}

// A device a kernel driver is bound to belongs to that driver: its ports may be a disk
// controller's or a network card's registers, so they are never touched.
std::string DriverRefusal(const std::string& slot, const std::string& driver) {
    return "the kernel driver " + driver + " is bound to PCI device " + slot +
           " and owns its ports, so they are not touched; check with lspci -D -v that this is "
           "the card, and if it is, unbind the driver first: echo " +
           slot + " | sudo tee /sys/bus/pci/drivers/" + driver + "/unbind";
}

// Where the card is, found without any privilege.
struct ResolvedCard {
    uint32_t base = 0;
    std::string described;  // "card at 0x300" or "PCI card 0000:03:00.0 at 0xe000 (BAR 2)"
    std::vector<std::string> warnings;
    std::string error;
};

ResolvedCard ResolveCard(const std::string& setting, const CardHost& host) {
    ResolvedCard card;
    CardAddressParse parsed = ParseCardAddress(setting);
    if (!parsed.address) {
        card.error = parsed.error;
        return card;
    }
    if (parsed.address->kind == CardAddress::Kind::IoBase) {
        card.base = parsed.address->base;
        card.described = "card at " + HexPort(card.base);
        if (!parsed.warning.empty()) {
            card.warnings.push_back(parsed.warning);
        }
        return card;
    }
    const std::string& slot = parsed.address->pciSlot;
    PciCardBase pci = FindPciCardBase(host.pciDevicesDir, slot);
    std::string driverRefusal = pci.driver.empty() ? "" : DriverRefusal(slot, pci.driver);
    if (!pci.ok()) {
        card.error = pci.error + (driverRefusal.empty() ? "" : "; " + driverRefusal);
        return card;
    }
    if (!driverRefusal.empty()) {
        card.error = driverRefusal;
        return card;
    }
    CardBaseCheck check = CheckCardBase(pci.base);
    if (!check.error.empty()) {
        card.error = "PCI device " + slot + " BAR " + std::to_string(pci.bar) + ": " + check.error;
        return card;
    }
    card.base = static_cast<uint32_t>(pci.base);
    card.described = "PCI card " + slot + " at " + HexPort(card.base) + " (BAR " +
                     std::to_string(pci.bar) + ", " + std::to_string(pci.ports) + " ports)";
    if (!check.warning.empty()) {
        card.warnings.push_back(check.warning);
    }
    if (pci.ioDecodingOff) {
        card.warnings.push_back("PCI device " + slot +
                                " does not answer I/O cycles yet (I/O decoding is off in its "
                                "command register); enable it with: echo 1 | sudo tee "
                                "/sys/bus/pci/devices/" +
                                slot + "/enable");
    }
    return card;
}

CardAccess PrepareRealCard(const PortSettings& settings, const CardHost& host) {
    const std::string prefix = "KIVLIB_CARD=" + ShownSetting(*settings.card) + ": ";
    PortMethodParse method = ParsePortMethod(settings.ports);
    if (!method.error.empty()) {
        return FailedToOpen(method.error);
    }
    ResolvedCard card = ResolveCard(*settings.card, host);
    if (!card.error.empty()) {
        return CardNotFound(prefix + card.error);
    }
    for (const auto& warning : card.warnings) {
        Warn(prefix + warning);
    }
    const auto base = static_cast<uint16_t>(card.base);
    PortPermission permission = TakePortPermission(host, method.method, base);
    if (!permission.backend) {
        return FailedToOpen(prefix + "cannot reach the ports " + HexPort(base) + "-" +
                            HexPort(base + kCardPortCount - 1u) + " of the " + card.described +
                            ": " + permission.error);
    }
    CardAccess access;
    access.portsOpen = true;
    access.cardFound = true;
    access.base = base;
    access.message = card.described + ", ports reached through " + permission.how;
    for (const auto& warning : card.warnings) {
        access.message += "; warning: " + warning;
    }
    access.backend = std::move(permission.backend);
    return access;
}

}  // namespace

CardAccess FailedToOpen(std::string reason) {
    CardAccess access;
    access.message = std::move(reason);
    return access;
}

CardAccess CardNotFound(std::string reason) {
    CardAccess access;
    access.portsOpen = true;
    access.message = std::move(reason);
    return access;
}

bool NamesRealCard(const PortSettings& settings) {
    return settings.card && !settings.card->empty() && !IsSimulated(*settings.card);
}

CardAccess PrepareCardAccess(const PortSettings& settings, const CardHost& host) {
    if (!settings.card || settings.card->empty()) {
        return CardNotFound(
            "no card is configured: set KIVLIB_CARD to the card's I/O base (e.g. "
            "KIVLIB_CARD=0x300), to pci:DDDD:BB:DD.F for a PCI card, or to sim for the "
            "simulated card");
    }
    if (IsSimulated(*settings.card)) {
        return PrepareSimulatedCard(*settings.card);
    }
    return PrepareRealCard(settings, host);
}
