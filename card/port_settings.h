// The port library's settings, read from the environment. Nothing else in the system reads a
// setting: the window and the tests take what the port library reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "card/result.h"

struct PortSettings {
    std::optional<std::string> card;   // KIVLIB_CARD: where the card is
    std::optional<std::string> ports;  // KIVLIB_PORTS: how its ports are reached
    std::optional<std::string> trace;  // KIVLIB_TRACE: file that records every port access
};

PortSettings ReadPortSettings();

// KIVLIB_PORTS: ioperm, /dev/port, or ioperm falling back to /dev/port where the kernel lacks
// ioperm (card/linux/ports/port_permission.h takes the way).
enum class PortMethod { Automatic, Ioperm, DevPort };

// Unset or empty: Automatic. A setting not understood is refused with the valid forms.
Result<PortMethod> ParsePortMethod(const std::optional<std::string>& setting);

inline constexpr std::string_view kPortMethodForms =
    "ioperm, devport, or unset for ioperm falling back to devport";
