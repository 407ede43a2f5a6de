// Small helpers for the texts the card layer shows the user, each written once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A number in hexadecimal with its 0x, at least `digits` digits: "0x300", Hex(0x5, 2) "0x05".
std::string Hex(uint64_t value, int digits = 0);

// A port or address in hexadecimal, as "0x300".
inline std::string HexPort(uint64_t value) {
    return Hex(value);
}

// Permission bits as chmod takes them: "0770", "1770".
std::string OctalMode(unsigned mode);

// `text` with its ASCII capitals made small: "SIM" is "sim".
std::string LowerCase(std::string_view text);

// The parts one after the other, `between` between each two.
std::string Joined(const std::vector<std::string>& parts, std::string_view between);

// The words of a line, as blanks (spaces and tabs) separate them.
std::vector<std::string_view> BlankSeparatedWords(std::string_view line);

// A setting as messages show it: printable ASCII as it stands, any other byte as \xNN, and cut
// short when long, so that a stray value cannot garble a terminal or flood a tool tip.
std::string ShownSetting(std::string_view text);
