// KIVLIB_CARD=comedi:/dev/comediN[:S1,S2]: a card reached through the kernel's Comedi driver.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "card/result.h"

inline constexpr std::string_view kComediPrefix = "comedi:";
inline constexpr int kComediMinors = 16;  // /dev/comedi0 to /dev/comedi15

struct ComediSetting {
    std::string node;  // /dev/comediN, exactly
    int minor = 0;     // N
    // The subdevices of channel 1 and channel 2; unset: the device's first two DIO subdevices
    // of 24 lines.
    std::optional<std::array<unsigned, 2>> subdevices;
};

inline bool NamesComediCard(std::string_view setting) {
    return setting.substr(0, kComediPrefix.size()) == kComediPrefix;
}

// `text` is the whole setting, "comedi:" included. A refusal gives the valid forms.
Result<ComediSetting> ParseComediSetting(std::string_view text);

inline constexpr std::string_view kComediForms =
    "comedi:/dev/comediN with N from 0 to 15, or comedi:/dev/comediN:S1,S2 naming the two "
    "24-line digital I/O subdevices for channels 1 and 2 (e.g. comedi:/dev/comedi0:2,3)";
