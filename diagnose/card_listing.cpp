#include "diagnose/card_listing.h"

#include <optional>
#include <sstream>

#include "card/card_address.h"
#include "card/messages.h"
#include "diagnose/diagnosis_report.h"

namespace {

constexpr const char* kProgram = "dio-loopback-diagnose";

std::string JsonOrNull(const std::string& text) {
    return text.empty() ? "null" : JsonQuoted(text);
}

std::string JsonList(const std::vector<std::string>& texts) {
    std::string list = "[";
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) {
            list += ", ";
        }
        list += JsonQuoted(texts[i]);
    }
    return list + "]";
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

std::string JsonCard(const FoundCard& card) {
    const bool comedi = card.kind == FoundCard::Kind::Comedi;
    std::string json = "{\"setting\": " + JsonOrNull(card.setting) +
                       ", \"usable\": " + (card.unusable ? "false" : "true") +
                       ", \"why_not\": " + JsonOrNull(card.unusable ? card.unusable->error : "") +
                       ", \"found_as\": " + JsonQuoted(KindName(card.kind)) +
                       ", \"described\": " + JsonQuoted(card.described) +
                       ", \"reached_through\": " + JsonQuoted(card.reach);
    json += ", \"node\": " + JsonOrNull(card.node) + ", \"driver\": " + JsonOrNull(card.driver) +
            ", \"board\": " + JsonOrNull(card.board) +
            ", \"subdevices\": " + (comedi ? std::to_string(card.subdevices) : std::string("null"));
    json += ", \"pci\": " + JsonOrNull(card.pciSlot) +
            ", \"base\": " + (card.base ? JsonQuoted(HexPort(*card.base)) : std::string("null")) +
            ", \"list_line\": " +
            (card.listLine > 0 ? std::to_string(card.listLine) : std::string("null")) + "}";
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
    bool lineEmpty = true;
    while (words >> word) {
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
    std::string document = "{\"cards\": [";
    for (size_t i = 0; i < search.value->cards.size(); ++i) {
        if (i > 0) {
            document += ", ";
        }
        document += JsonCard(search.value->cards[i]);
    }
    document += "], \"chosen\": " + (chosen ? JsonQuoted(*chosen) : std::string("null")) +
                ", \"looked\": " + JsonList(search.value->looked) +
                ", \"passed_over\": " + JsonList(search.value->passedOver) + "}\n";
    return {0, document, err};
}
