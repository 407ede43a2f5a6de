#include "diagnose/card_listing.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "card/messages.h"
#include "diagnose/diagnosis_report.h"

namespace {

constexpr const char* kProgram = "dio-loopback-diagnose";

// An empty text is no value at all.
nlohmann::ordered_json TextOrNull(const std::string& text) {
    return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

const char* KindName(FoundCard::Kind kind) {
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
    nlohmann::ordered_json json;
    json["setting"] = TextOrNull(card.setting);
    json["usable"] = card.usable;
    json["why_not"] = TextOrNull(card.usable ? "" : card.whyNot);
    json["found_as"] = KindName(card.kind);
    json["described"] = card.described;
    json["reached_through"] = card.reach;
    json["node"] = TextOrNull(card.node);
    json["driver"] = TextOrNull(card.driver);
    json["board"] = TextOrNull(card.board);
    json["subdevices"] =
        comedi ? nlohmann::ordered_json(card.subdevices) : nlohmann::ordered_json(nullptr);
    json["pci"] = TextOrNull(card.pciSlot);
    json["base"] =
        card.base ? nlohmann::ordered_json(HexPort(*card.base)) : nlohmann::ordered_json(nullptr);
    json["list_line"] =
        card.listLine > 0 ? nlohmann::ordered_json(card.listLine) : nlohmann::ordered_json(nullptr);
    return json;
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
                (card.usable ? "  usable" : "  not usable") + "\n";
        text += "    " + card.described + "; reached through " + card.reach + "\n";
        if (!card.usable) {
            text += "    why not: " + card.whyNot + "\n";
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
    if (chosen) {
        text += "With KIVLIB_CARD unset, a run uses " + *chosen + ".\n";
    } else {
        text += "With KIVLIB_CARD unset, a run uses no card: " + NoChoiceReason(search) + "\n";
    }
    return text;
}

}  // namespace

CommandOutcome ListCards(const Result<CardSearch>& search, bool json) {
    if (!search.ok()) {
        const std::string why = "cannot look for cards: " + search.error;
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
