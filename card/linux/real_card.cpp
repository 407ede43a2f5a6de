#include "card/linux/real_card.h"

#include <cstdio>

#include "card/card_address.h"
#include "card/card_io.h"
#include "card/linux/pci_discovery.h"
#include "card/linux/port_permission.h"
#include "card/messages.h"
#include "card/port_library.h"
#include "card/stderr_report.h"

namespace {

void Warn(const std::string& text) {
    ReportOnStderr("warning: " + text);
}

std::string DriverNote(const std::string& slot, const std::string& driver) {
    return "the kernel driver " + driver + " is bound to PCI device " + slot +
           " and may own its ports; if the card misbehaves, unbind it with: echo " + slot +
           " | sudo tee /sys/bus/pci/drivers/" + driver + "/unbind";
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
    std::string driverNote = pci.driver.empty() ? "" : DriverNote(slot, pci.driver);
    if (!pci.ok()) {
        card.error = pci.error + (driverNote.empty() ? "" : "; " + driverNote);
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
    if (!driverNote.empty()) {
        card.warnings.push_back(driverNote);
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

CardAccess PrepareCardAccess(const PortSettings& settings, const CardHost& host) {
    return PrepareCardAccess(
        settings, [&host](const PortSettings& real) { return PrepareRealCard(real, host); });
}

void OpenPortLibraryFromSettings(const PortSettings& settings, const CardHost& host) {
    InstallPortLibrary(PrepareCardAccess(settings, host), settings.trace.value_or(std::string()));
}
