/*
 * Turns the text of a real card's address into a CardAddress or a reason for refusing it. The
 * prefix pci: selects the slot parser; anything else goes to the base parser, which also words the
 * refusal of text that is no address at all. Text of the wrong shape is refused with the list of
 * valid forms, a base out of range with the limit it breaks. The range check's warnings travel on
 * with the parsed address.
 */
#include "card/card_address.h"

#include <cctype>
#include <charconv>
#include <cstdio>

#include "card/card_io.h"
#include "card/messages.h"

namespace {

bool AllOf(std::string_view text, int (*test)(int)) {
    for (char c : text) {
        if (!test(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    // Empty text fails here, since the loop alone would find nothing wrong with it.
    return !text.empty();
}

Failure Refused(std::string_view why) {
    return Failure{"not a card address: " + std::string(why) +
                   "; valid forms: " + std::string(kCardAddressForms)};
}

// A setting that does not begin with a digit names no base: say which forms it is not, and
// catch the named forms written in capitals (SIM, PCI:...), which are not understood.
Failure NotABase(std::string_view text) {
    // Lowering a copy lets SIM or Pci:... match the prefixes below. A setting that starts with
    // pci: in lower case does not get this far, as ParseCardAddress takes it first.
    const std::string lower = LowerCase(text);
    const std::string_view named = lower;
    if (named == "sim" || named.starts_with("sim:") || named.starts_with("comedi:") ||
        named.starts_with("pci:")) {
        return Refused("sim, comedi: and pci: are written in lower case");
    }
    return Refused("it is not a number, and does not begin with sim, comedi: or pci:");
}

Result<CardAddress> ParseBase(std::string_view text) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) {
        return NotABase(text);
    }
    int radix = 10;
    std::string_view digits = text;
    // The size test leaves a bare 0x to the decimal branch, where the x gets it refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        digits = text.substr(2);
        if (!AllOf(digits, isxdigit)) {
            return Refused("not a hexadecimal number");
        }
    } else if (!AllOf(digits, isdigit)) {
        return Refused("not a number");
    } else if (digits.size() > 1 && digits[0] == '0') {
        // 0300 could be meant as octal (192) or decimal (300); neither guess is safe.
        return Refused(
            "a leading 0 makes it ambiguous; write 0x... for hexadecimal or drop the 0 for "
            "decimal");
    }
    uint64_t value = 0;
    // from_chars accepts no 0x prefix, so it is given the digits alone: 0x300 arrives as 300 with
    // radix 16 and yields 768.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, radix);
    // On overflow from_chars leaves value at 0, which would be refused as too low; the largest
    // value draws the message for a base that is too high.
    if (ec == std::errc::result_out_of_range) {
        value = UINT64_MAX;  // refused below, as out of range
    } else if (ec != std::errc() || end != digits.data() + digits.size()) {
        return Refused("not a number");
    }
    Result<uint32_t> checked = CheckCardBase(value);
    if (!checked.ok()) {
        return checked.failure;
    }
    CardAddress address;
    address.base = *checked.value;
    Result<CardAddress> parsed(address);
    // The warnings belong to the checked number's result and would be lost if they were not moved
    // to the new one.
    parsed.warnings = std::move(checked.warnings);
    return parsed;
}

// DDDD:BB:DD.F: domain, bus, device 0 to 1f, function 0 to 7, all in hexadecimal.
Result<CardAddress> ParsePciSlot(std::string_view slot) {
    // The length is tested first so that the fixed positions after it exist: 0000:03:00.0 has 12
    // characters, with colons at 4 and 7 and the dot at 10.
    const bool shaped = slot.size() == 12 && slot[4] == ':' && slot[7] == ':' && slot[10] == '.' &&
                        AllOf(slot.substr(0, 4), isxdigit) && AllOf(slot.substr(5, 2), isxdigit) &&
                        AllOf(slot.substr(8, 2), isxdigit) && slot[11] >= '0' && slot[11] <= '7';
    if (!shaped) {
        return Refused(
            "a PCI address is pci:DDDD:BB:DD.F in hexadecimal (domain, bus, device, function "
            "0 to 7), as lspci -D shows it");
    }
    std::string lower = LowerCase(slot);
    unsigned device = 0;
    // Characters 8 and 9 are already known to be hexadecimal digits, so the conversion cannot
    // fail; two digits can still reach ff, hence the limit below.
    std::from_chars(lower.data() + 8, lower.data() + 10, device, 16);
    if (device > 0x1F) {
        return Refused("a PCI device number runs from 00 to 1f");
    }
    CardAddress address;
    address.kind = CardAddress::Kind::Pci;
    address.pciSlot = std::move(lower);
    return address;
}

}  // namespace

Result<uint32_t> CheckCardBase(uint64_t base) {
    if (base < kLowestCardBase) {
        return Failure{"base " + HexPort(base) +
                       " is refused: the ports below 0x100 belong to the PC itself (DMA "
                       "controller, interrupt controller, timer, keyboard controller)"};
    }
    // Subtracting from the constant avoids base + 7, which could wrap round for a huge base.
    // 0xffff - 7 makes 0xfff8 the highest base that passes.
    if (base > kLastIoPort - (kCardPortCount - 1)) {
        return Failure{"base " + HexPort(base) +
                       " is refused: the card's eight ports must end at or below 0xffff, the "
                       "last I/O port, so the base can be at most 0xfff8"};
    }
    Result<uint32_t> checked(static_cast<uint32_t>(base));
    // Misalignment only warns: 0x304 leaves a remainder of 4 and is still accepted.
    if (base % kCardPortCount != 0) {
        checked.warnings.push_back("base " + HexPort(base) +
                                   " is not on an 8-port boundary; cards are usually set to a "
                                   "multiple of 8 (check the jumpers)");
    }
    return checked;
}

Result<CardAddress> ParseCardAddress(std::string_view text) {
    constexpr std::string_view kPciPrefix = "pci:";
    if (text.substr(0, kPciPrefix.size()) == kPciPrefix) {
        return ParsePciSlot(text.substr(kPciPrefix.size()));
    }
    return ParseBase(text);
}
