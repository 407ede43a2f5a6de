/*
 * Sorts a card setting by its form, with the real card's address as the fallback, and words the
 * text that goes with a card.
 */
#include "card/card_setting.h"

#include "card/messages.h"

NamedCard ParseCardSetting(std::string_view text) {
    constexpr std::string_view kSimulated = "sim";
    if (text == kSimulated) {
        return SimulatedSetting{};
    }
    if (text.starts_with("sim:")) {
        // The extra 1 skips the colon: sim:open=5 gives open=5, while a bare sim: gives an empty
        // text rather than none.
        return SimulatedSetting{std::string(text.substr(kSimulated.size() + 1))};
    }
    if (NamesComediCard(text)) {
        return ParseComediSetting(text);
    }
    return ParseCardAddress(text);
}

std::string SettingPrefix(const CardFacts& card) {
    return "KIVLIB_CARD=" + ShownSetting(card.setting) + ": ";
}

std::string CardMessage(const CardFacts& card, const std::string& said) {
    if (!card.foundByItself) {
        return said;
    }
    return "found by itself (KIVLIB_CARD is unset, and it is the one card found): " + said;
}
