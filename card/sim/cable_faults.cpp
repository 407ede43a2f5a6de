/*
 * Turns a comma-separated list of cable faults into records, and records back into text. Each item
 * is trimmed, split at its equals sign, looked up in one table of kinds and compared with the
 * faults already accepted. The first bad item ends the parse with its reason, and no partial list
 * is returned. Formatting uses the same table, so a parsed fault is written in a spelling the
 * parser accepts.
 */
#include "card/sim/cable_faults.h"

#include <array>
#include <charconv>
#include <optional>
#include <string>

#include "card/card_io.h"
#include "card/messages.h"

namespace {

struct FaultName {
    std::string_view name;
    FaultKind kind;
    // Decides the form of the value: N+M when true, a single N otherwise.
    bool paired;
};

// Parsing and formatting both search this table, so a new kind needs its entry here to be
// understood and to be named.
constexpr std::array kFaultNames = {
    FaultName{"open", FaultKind::Open, false},     FaultName{"stuck0", FaultKind::Stuck0, false},
    FaultName{"stuck1", FaultKind::Stuck1, false}, FaultName{"short", FaultKind::Short, true},
    FaultName{"swap", FaultKind::Swap, true},
};

// A line number as the lines are named: plain decimal digits, no sign, no leading zero.
std::optional<int> ParseLine(std::string_view text) {
    // Two digits at most means the conversion below cannot overflow or fail, so its result is not
    // checked. "7" and "23" pass, "07" and "+7" stop here, and "24" falls to the range test.
    const bool plain = !text.empty() && text.size() <= 2 &&
                       text.find_first_not_of("0123456789") == std::string_view::npos &&
                       (text.size() == 1 || text[0] != '0');
    if (!plain) {
        return std::nullopt;
    }
    int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value >= kChannelLines) {
        return std::nullopt;
    }
    return value;
}

// Every refusal quotes the item through ShownSetting, so control bytes in it reach the message
// escaped, and ends with the valid forms.
Failure Refuse(std::string_view part, std::string_view why) {
    return Failure{"cable fault \"" + ShownSetting(part) + "\": " + std::string(why) +
                   "; valid forms: " + std::string(kCableFaultForms)};
}

std::string_view NameOf(FaultKind kind) {
    for (const auto& entry : kFaultNames) {
        if (entry.kind == kind) {
            return entry.name;
        }
    }
    return "?";
}

// An unpaired fault has partner -1, so `line` must not be negative: -1 would match any such fault.
bool Touches(const CableFault& fault, int line) {
    return fault.line == line || fault.partner == line;
}

// Several shorts may join into one group; any other pair of different faults on one line would
// leave the cable undefined, so it is refused. Repeating a fault word for word is harmless.
std::optional<Failure> Contradiction(const std::vector<CableFault>& earlier,
                                     const CableFault& fault) {
    for (const auto& other : earlier) {
        if (other == fault) {
            continue;
        }
        for (int line : {fault.line, fault.partner}) {
            if (line < 0 || !Touches(other, line)) {
                continue;
            }
            // "short=1+2" and "short=2+3" pass and make one group of three lines.
            if (fault.kind == FaultKind::Short && other.kind == FaultKind::Short) {
                continue;
            }
            return Failure{"line " + std::to_string(line) + " already has " +
                           FormatCableFault(other)};
        }
    }
    return std::nullopt;
}

// The kind of fault a name means; a known kind written in capitals is refused with the
// spelling that is understood.
Result<const FaultName*> ParseFaultName(std::string_view part, std::string_view name) {
    for (const auto& entry : kFaultNames) {
        if (entry.name == name) {
            // The pointer goes into the constant table, which lives as long as the program, so the
            // caller may keep it.
            return &entry;
        }
    }
    // Reached only when the exact spelling failed, so a match here means that the letters' case
    // alone was wrong.
    const std::string lower = LowerCase(name);
    for (const auto& entry : kFaultNames) {
        if (entry.name == lower) {
            return Refuse(
                part, "unknown fault kind (the kinds are written in lower case: " + lower + ")");
        }
    }
    return Refuse(part, "unknown fault kind");
}

// One item of the list, "short=8+9", its blanks already trimmed.
Result<CableFault> ParseFault(std::string_view part) {
    const size_t equals = part.find('=');
    if (part.empty()) {
        return Refuse(part, "empty item");
    }
    if (equals == std::string_view::npos) {
        return Refuse(part, "expected KIND=LINE");
    }
    // The kind is judged before the value, so an item with both wrong is refused for its kind.
    Result<const FaultName*> known = ParseFaultName(part, part.substr(0, equals));
    if (!known.ok()) {
        return known.failure;
    }
    const FaultName& kind = **known.value;
    const std::string_view value = part.substr(equals + 1);
    // -1 marks a line not given; for an unpaired kind the partner keeps it, and the formatter and
    // the contradiction check rely on that.
    CableFault fault{kind.kind, -1, -1};
    if (kind.paired) {
        // Splits at the first plus. "8+9+10" leaves "9+10" as the second number, which is not all
        // digits and is refused; without a plus both numbers stay empty and meet the same refusal.
        const size_t plus = value.find('+');
        std::optional<int> first =
            plus == std::string_view::npos ? std::nullopt : ParseLine(value.substr(0, plus));
        std::optional<int> second =
            plus == std::string_view::npos ? std::nullopt : ParseLine(value.substr(plus + 1));
        if (!first || !second) {
            return Refuse(part, "expected two lines N+M, each 0 to 23");
        }
        if (*first == *second) {
            return Refuse(part, "a line cannot pair with itself");
        }
        fault.line = *first;
        fault.partner = *second;
        return fault;
    }
    std::optional<int> line = ParseLine(value);
    if (!line) {
        return Refuse(part, "expected one line, 0 to 23");
    }
    fault.line = *line;
    return fault;
}

}  // namespace

Result<std::vector<CableFault>> ParseCableFaults(std::string_view text) {
    std::vector<CableFault> faults;
    size_t start = 0;
    // Equality is let in on purpose: an empty text, or the end after a trailing comma as in
    // "open=5,", still yields one empty item, which is refused. After the last item `start` is one
    // past the size, which ends the loop.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string_view part = text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;

        // Blanks around an item are no part of it: "open=5, short=8+9" is two faults.
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) {
            part.remove_prefix(1);
        }
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) {
            part.remove_suffix(1);
        }
        Result<CableFault> fault = ParseFault(part);
        if (!fault.ok()) {
            return fault.failure;
        }
        // Checked before the fault is added, so it is compared only with earlier ones. The reason
        // names just the line and the other fault; Refuse adds the item being read.
        if (std::optional<Failure> why = Contradiction(faults, *fault.value)) {
            return Refuse(part, why->error);
        }
        faults.push_back(*fault.value);
    }
    return faults;
}

std::string FormatCableFault(const CableFault& fault) {
    std::string text(NameOf(fault.kind));
    text += '=' + std::to_string(fault.line);
    if (fault.partner >= 0) {
        text += '+' + std::to_string(fault.partner);
    }
    return text;
}

std::string FormatCableFaults(const std::vector<CableFault>& faults) {
    std::string text;
    for (const auto& fault : faults) {
        // A formatted fault is never empty, so an empty text here means the first item and needs
        // no comma.
        if (!text.empty()) {
            text += ',';
        }
        text += FormatCableFault(fault);
    }
    return text;
}
