/*
 * Stateless text helpers: the number formatters print into small fixed buffers, and the others
 * build a new string or cut views out of the caller's text.
 */
#include "card/messages.h"

#include <cstdio>

std::string Hex(uint64_t value, int digits) {
    char text[24];
    // The buffer holds the prefix and 21 digits; a 64-bit value needs at most 16, so only a larger
    // `digits` would be cut.
    std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

std::string OctalMode(unsigned mode) {
    char text[8];
    // The mask drops file type bits, so 0100644 shows as "0644", and the result never exceeds four
    // digits.
    std::snprintf(text, sizeof text, "%04o", mode & 07777u);
    return text;
}

std::string LowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

std::string ShownSetting(std::string_view text) {
    constexpr size_t kLongest = 80;
    std::string shown;
    for (size_t i = 0; i < text.size() && i < kLongest; ++i) {
        // Unsigned, so that a byte such as 0xE9 is escaped as \xe9 and not as a sign-extended
        // negative number.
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

std::vector<std::string_view> BlankSeparatedWords(std::string_view line) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        const size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) {
            break;
        }
        const size_t end = line.find_first_of(" \t", start);
        // For the last word `end` is npos, and substr clamps the huge count to the rest of the
        // line. The words are views: the caller's text must outlive them.
        words.push_back(line.substr(start, end - start));
        at = end == std::string_view::npos ? line.size() : end;
    }
    return words;
}

std::string Joined(const std::vector<std::string>& parts, std::string_view between) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) {
            text += between;
        }
        text += part;
    }
    return text;
}
