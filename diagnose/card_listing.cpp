/*
 * Turns the result of a card search into an exit status and the texts for standard output and
 * standard error. The same search and the same choice of card feed either the JSON document or the
 * report for a person, so the two forms agree. Warnings go to standard error in both, which leaves
 * standard output as one parseable document with JSON.
 */
#include "diagnose/card_listing.h"

#include <optional>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "card/card_address.h"
#include "card/messages.h"
#include "diagnose/diagnosis_report.h"

namespace {

constexpr const char* kProgram = "dio-loopback-diagnose";

// An empty text is no value at all.
nlohmann::ordered_json TextOrNull(const std::string& text) {
    return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

const char* KindName(FoundCard::Kind kind) {
    // Without a default case the compiler can warn when a new kind has no name here; the return
    // after the switch serves only a value outside the enumerators.
    switch (kind) {
        case FoundCard::Kind::Comedi:
            return "comedi";
        case FoundCard::Kind::Listed:
            return "listed";
        case FoundCard::Kind::AttachPending:
            return "attach";
    }
    return "comedi";
}

nlohmann::ordered_json JsonCard(const FoundCard& card) {
    const bool comedi = card.kind == FoundCard::Kind::Comedi;
    // ordered_json writes the keys in the order they are set here. Each key is present for each
    // card, with null where there is no value, so a reader need not test for missing keys.
    nlohmann::ordered_json json;
    json["setting"] = TextOrNull(card.setting);
    json["usable"] = !card.unusable;
    json["why_not"] = TextOrNull(card.unusable ? card.unusable->error : "");
    json["found_as"] = KindName(card.kind);
    json["described"] = card.described;
    json["reached_through"] = card.reach;
    json["node"] = TextOrNull(card.node);
    json["driver"] = TextOrNull(card.driver);
    json["board"] = TextOrNull(card.board);
    // Null tells a card not found through Comedi apart from a Comedi card whose value is empty.
    json["subdevices"] =
        comedi ? nlohmann::ordered_json(card.subdevices) : nlohmann::ordered_json(nullptr);
    json["pci"] = TextOrNull(card.pciSlot);
    json["base"] =
        card.base ? nlohmann::ordered_json(HexPort(*card.base)) : nlohmann::ordered_json(nullptr);
    // Zero or less means the card has no line in the list.
    json["list_line"] =
        card.listLine > 0 ? nlohmann::ordered_json(card.listLine) : nlohmann::ordered_json(nullptr);
    return json;
}

// Text cut at blanks into lines of at most 80 columns, the first one after `first` and the
// others after `rest`, for advice read at a glance.
std::string Wrapped(const std::string& text, const std::string& first, const std::string& rest) {
    constexpr size_t kColumns = 80;
    std::istringstream words(text);
    std::string word;
    std::string wrapped;
    std::string line = first;
    // The line already holds its prefix, so its size cannot tell whether a word has been put on
    // it; this flag can.
    bool lineEmpty = true;
    while (words >> word) {
        // A line of 75 characters takes a word of 4 (75 + 1 + 4 = 80), while a word of 5 starts
        // the next line. A word too long for any line is not cut but stands alone. Sizes are
        // bytes, which equal columns for ASCII text.
        if (!lineEmpty && line.size() + 1 + word.size() > kColumns) {
            wrapped += line + "\n";
            line = rest;
            lineEmpty = true;
        }
        line += (lineEmpty ? "" : " ") + word;
        lineEmpty = false;
    }
    return wrapped + line + "\n";
}

std::string HumanListing(const CardSearch& search, const std::optional<std::string>& chosen) {
    std::string text;
    if (search.cards.empty()) {
        text += "No card found.\n";
    } else {
        text += std::to_string(search.cards.size()) +
                (search.cards.size() == 1 ? " card" : " cards") + " found:\n";
    }
    for (const FoundCard& card : search.cards) {
        text += "  " + (card.setting.empty() ? std::string("(no setting yet)") : card.setting) +
                (card.unusable ? "  not usable" : "  usable") + "\n";
        text += "    " + card.described + "; reached through " + card.reach + "\n";
        if (card.unusable) {
            text += "    why not: " + card.unusable->error + "\n";
        }
    }
    text += "Looked at:\n";
    for (const auto& looked : search.looked) {
        text += "  " + looked + "\n";
    }
    if (!search.passedOver.empty()) {
        text += "Passed over:\n";
        for (const auto& passed : search.passedOver) {
            text += "  " + passed + "\n";
        }
    }
    // There are three endings: a card is chosen; nothing was found, so the set-up steps follow; or
    // cards were found but none could be chosen, and the reason is given.
    if (chosen) {
        text += "With KIVLIB_CARD unset, a run uses " + *chosen + ".\n";
    } else if (search.cards.empty()) {
        text += "With KIVLIB_CARD unset, a run uses no card. To set a card up:\n";
        for (const std::string& step : CardSetUpSteps()) {
            text += Wrapped(step, "  - ", "    ");
        }
        text += Wrapped(
            "or name a card outright with KIVLIB_CARD or --card: " + std::string(kCardAddressForms),
            "  - ", "    ");
    } else {
        text += "With KIVLIB_CARD unset, a run uses no card: " + NoChoiceReason(search) + "\n";
    }
    return text;
}

}  // namespace

CommandOutcome ListCards(const Result<CardSearch>& search, bool json) {
    // The value may be read only once the search is known to have succeeded, so this test comes
    // first.
    if (!search.ok()) {
        const std::string why = "cannot look for cards: " + search.failure.error;
        return {2, json ? FormatJsonError(why) : std::string(),
                std::string(kProgram) + ": " + why + "\n"};
    }
    std::string err;
    for (const auto& warning : search.warnings) {
        err += std::string(kProgram) + ": warning: " + warning + "\n";
    }
    const std::optional<std::string> chosen = ChosenSetting(*search.value);
    if (!json) {
        return {0, HumanListing(*search.value, chosen), err};
    }
    // Made an array explicitly, because a default json value is null: with no cards the document
    // then has [] here.
    nlohmann::ordered_json cards = nlohmann::ordered_json::array();
    for (const FoundCard& card : search.value->cards) {
        cards.push_back(JsonCard(card));
    }
    nlohmann::ordered_json document;
    document["cards"] = std::move(cards);
    document["chosen"] = chosen ? nlohmann::ordered_json(*chosen) : nlohmann::ordered_json(nullptr);
    document["looked"] = search.value->looked;
    document["passed_over"] = search.value->passedOver;
    return {0, JsonText(document), err};
}
