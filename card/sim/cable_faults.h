// Loop-back cable faults for the simulated card, and their text form `open=5,short=8+9`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "card/result.h"

enum class FaultKind { Open, Stuck0, Stuck1, Short, Swap };

struct CableFault {
    FaultKind kind;
    int line;
    int partner = -1;  // the second line of a short or a swap
    bool operator==(const CableFault&) const = default;
};

// Parses a comma-separated list of faults on lines 0 to 23. The error names the offending part
// and lists the valid forms.
Result<std::vector<CableFault>> ParseCableFaults(std::string_view text);

std::string FormatCableFault(const CableFault& fault);
std::string FormatCableFaults(const std::vector<CableFault>& faults);

inline constexpr std::string_view kCableFaultForms =
    "open=N, stuck0=N, stuck1=N, short=N+M, swap=N+M (N, M lines 0 to 23), separated by commas";
