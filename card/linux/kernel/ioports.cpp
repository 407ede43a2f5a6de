/*
 * Turns the kernel's port list into holders: a line is split into two hex addresses and a name,
 * malformed lines and bus windows are dropped, and the caller picks whether device ranges stay.
 * ReadPortHolders builds on ReadIoPorts and turns a list without addresses into nothing.
 */
#include "card/linux/kernel/ioports.h"

#include <cstdlib>
#include <fstream>
#include <string_view>

#include "card/messages.h"

namespace {

// "0000:03:00.0": a PCI device's ranges, not a driver's.
bool IsPciSlot(std::string_view name) {
    // An h stands for one lower-case hex digit; the other characters must match as they stand.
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

std::optional<IoPorts> ReadIoPorts(const std::string& path, HeldBy held) {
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
        // The number must run right up to the dash, so a line with other text before it is
        // skipped; "0300-0303 : 8255" gives 0x300, 0x303 and "8255".
        if (end != line.c_str() + dash) {
            continue;
        }
        const unsigned long last = std::strtoul(line.c_str() + dash + 1, &end, 16);
        if (end != line.c_str() + separator || last < first) {
            continue;
        }
        // Noted before the name filter, so a list holding bus windows alone still counts as
        // showing its addresses.
        anyAddress = anyAddress || last != 0;
        // Kept as messages show it: the name goes into refusals and listings.
        const std::string name = ShownSetting(line.substr(separator + 3));
        if (name.rfind("PCI Bus", 0) == 0 || (held == HeldBy::Drivers && IsPciSlot(name))) {
            continue;
        }
        holders.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(last), name});
    }
    return IoPorts{std::move(holders), anyAddress};
}

std::optional<std::vector<PortHolder>> ReadPortHolders(const std::string& path, HeldBy held) {
    std::optional<IoPorts> listed = ReadIoPorts(path, held);
    // Without this, hidden ranges would all read as port 0 and real conflicts would pass unseen.
    if (!listed || !listed->addressesShown) {
        return std::nullopt;
    }
    return std::move(listed->holders);
}
