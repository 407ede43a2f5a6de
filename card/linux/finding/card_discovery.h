// Finding the card when KIVLIB_CARD is unset: the Comedi devices whose driver runs boards of
// 8255s and that have two of them, and the cards root lists in the card list. Only what the
// kernel and root have already said is read (/proc/comedi, the nodes' modes, sysfs, the card
// list, and the subdevices of a Comedi device of those drivers, through comedilib's queries); no
// port is touched and no I/O address nobody named is tried.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "card/linux/card_host.h"
#include "card/result.h"

struct FoundCard {
    enum class Kind { Comedi, Listed, AttachPending };
    Kind kind = Kind::Comedi;
    // The KIVLIB_CARD value that chooses it; empty for an `attach` line not attached yet.
    std::string setting;
    std::string described;  // what it is and how it was found, for the user
    // Why this user, running this program, may not reach it, and what to do; nothing when it
    // may.
    std::optional<Failure> unusable;

    // For a Comedi device.
    std::string node;
    std::string driver;
    std::string board;
    int subdevices = 0;
    std::string pciSlot;  // the PCI device it runs on, when it is one
    // A listed card's I/O base, or the base of the `attach` line that made the Comedi device.
    std::optional<uint32_t> base;
    int listLine = 0;   // the card list's line that names it, when one does
    std::string reach;  // how its ports are reached: "Comedi", "raw port access"
};

struct CardSearch {
    std::vector<FoundCard> cards;
    // What was looked at, for a reason that says where the card was not found.
    std::vector<std::string> looked;
    // Devices and lines looked at and not counted as a card, each with why.
    std::vector<std::string> passedOver;
    std::vector<std::string> warnings;
};

// Every card found, or why it could not look (the card list refused, /proc/comedi unreadable).
Result<CardSearch> FindCards(const CardHost& host);

// The setting a run with no KIVLIB_CARD uses: set when exactly one card was found and it can be
// named.
std::optional<std::string> ChosenSetting(const CardSearch& search);

// Why no card is chosen: none found (where it looked, and how to set one up), or several (each
// with the KIVLIB_CARD value that chooses it).
std::string NoChoiceReason(const CardSearch& search);

// How a card is set up when none is found, one step each (the setting that names a card
// outright aside).
std::vector<std::string> CardSetUpSteps();
