// KIVLIB_CARD read once, into the form of the card it names: the simulated card with its cable
// faults, a real card's I/O base or PCI slot, or a Comedi node. Each backend's set-up takes its
// own form from here, and nothing reads the text again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "card/card_address.h"
#include "card/card_facts.h"
#include "card/comedi_setting.h"
#include "card/result.h"

// sim, or sim:FAULTS: the cable faults' text, which the simulated card parses.
struct SimulatedSetting {
    std::optional<std::string> faults;  // what follows "sim:"; none for "sim"
};

// What the setting names, by its form: the simulated card; an I/O base or a PCI card (anything
// else that is not comedi:, so that the reason for a text that is neither names every form); or
// a Comedi node. A real card's form that does not parse says why.
using NamedCard = std::variant<SimulatedSetting, Result<CardAddress>, Result<ComediSetting>>;

// `text` is a setting that is set (not empty).
NamedCard ParseCardSetting(std::string_view text);

// "KIVLIB_CARD=0x300: ", which starts each reason about the card `card.setting` names.
std::string SettingPrefix(const CardFacts& card);

// The port library's word on the card: `said`, and before it how the card was chosen when it
// was found by itself.
std::string CardMessage(const CardFacts& card, const std::string& said);
