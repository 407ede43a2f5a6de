// The port library's settings, read from the environment. Nothing else in the system reads a
// setting: the window and the tests take what the port library reports.
#pragma once

#include <optional>
#include <string>

struct PortSettings {
    std::optional<std::string> card;   // KIVLIB_CARD: where the card is
    std::optional<std::string> ports;  // KIVLIB_PORTS: how its ports are reached
    std::optional<std::string> trace;  // KIVLIB_TRACE: file that records every port access
};

PortSettings ReadPortSettings();
