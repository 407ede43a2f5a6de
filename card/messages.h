// Small helpers for the texts the card layer shows the user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A port or address in hexadecimal, as "0x300".
std::string HexPort(uint64_t value);

// A setting as messages show it: printable ASCII as it stands, any other byte as \xNN, and cut
// short when long, so that a stray value cannot garble a terminal or flood a tool tip.
std::string ShownSetting(std::string_view text);
