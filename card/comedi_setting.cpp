/*
 * Turns a comedi: setting into a node path, its minor number and, when given, two subdevice
 * numbers. The text is consumed from left to right: prefix, node name, number, then an optional
 * pair after a colon. The node path is rebuilt from the parsed number, not copied from the input,
 * and a refusal ends with the valid forms.
 */
#include "card/comedi_setting.h"

#include <charconv>

namespace {

// A decimal number without a leading 0, at most `largest`.
std::optional<unsigned> Decimal(std::string_view text, unsigned largest) {
    // Three characters cap the value at 999, so the conversion cannot overflow. "0" passes but
    // "00" and "07" do not, which leaves one spelling per number.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so the end must be checked: "3,4"
    // stops after the 3 and is refused.
    if (ec != std::errc() || end != text.data() + text.size() || value > largest) {
        return std::nullopt;
    }
    return value;
}

Failure Refused(std::string_view why) {
    return Failure{std::string(why) + "; valid forms: " + std::string(kComediForms)};
}

}  // namespace

Result<ComediSetting> ParseComediSetting(std::string_view text) {
    constexpr std::string_view kNodePrefix = "/dev/comedi";
    // The text must already start with the prefix, which is skipped unchecked; substr throws
    // std::out_of_range on anything shorter.
    std::string_view rest = text.substr(kComediPrefix.size());
    if (rest.substr(0, kNodePrefix.size()) != kNodePrefix) {
        // Only a Comedi node is ever opened: no other path, however it is spelt.
        return Refused("a Comedi card is named by its node /dev/comediN");
    }
    rest = rest.substr(kNodePrefix.size());
    size_t colon = rest.find(':');
    std::optional<unsigned> minor = Decimal(rest.substr(0, colon), kComediMinors - 1);
    if (!minor) {
        return Refused("the node's number runs from 0 to 15, in decimal without a leading 0");
    }
    ComediSetting setting;
    setting.minor = static_cast<int>(*minor);
    setting.node = std::string(kNodePrefix) + std::to_string(*minor);
    if (colon != std::string_view::npos) {
        std::string_view list = rest.substr(colon + 1);
        size_t comma = list.find(',');
        constexpr unsigned kLargestSubdevice = 255;
        std::optional<unsigned> first = Decimal(list.substr(0, comma), kLargestSubdevice);
        // A colon commits the setting to a full pair: "0:2" has no comma, leaves this empty and is
        // refused below.
        std::optional<unsigned> second = comma == std::string_view::npos
                                             ? std::nullopt
                                             : Decimal(list.substr(comma + 1), kLargestSubdevice);
        if (!first || !second) {
            return Refused(
                "after the node come two subdevice numbers S1,S2 (0 to 255, in decimal), for "
                "channel 1 and channel 2");
        }
        if (*first == *second) {
            return Refused("the two channels need two different subdevices");
        }
        setting.subdevices = std::array<unsigned, 2>{*first, *second};
    }
    return setting;
}
