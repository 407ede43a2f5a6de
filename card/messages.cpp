#include "card/messages.h"

#include <cstdio>

std::string HexPort(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string ShownSetting(std::string_view text) {
    constexpr size_t kLongest = 80;
    std::string shown;
    for (size_t i = 0; i < text.size() && i < kLongest; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            shown += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        }
    }
    if (text.size() > kLongest) {
        shown += "...";
    }
    return shown;
}
