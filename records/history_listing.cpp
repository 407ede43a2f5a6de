/*
 * Turns history entries and their summaries into text, CSV and JSON. `EntryOf` converts a full
 * record to the `HistoryEntry` that the line, CSV and JSON writers take, while `ShownRecord`
 * prints a record directly. `HistorySummary` takes entries one at a time through `Add`, keeping a
 * row per serial or card and a total; the summary formatters then read its rows. Entries must be
 * added oldest first, because first-pass yield and the last result both depend on the order.
 */
#include "records/history_listing.h"

#include <cstdio>

#include "records/record_fields.h"

namespace {

// "2026-12-25T18:14:37Z": to the second, as a listing needs it.
std::string ListingTime(std::chrono::system_clock::time_point time) {
    std::string iso = IsoTime(time);
    // The first 19 characters run through the seconds; whatever follows, such as a fraction, is
    // dropped and the "Z" put back.
    return iso.substr(0, 19) + "Z";
}

// Appends `text` to `line`, padded with blanks to `width` characters ("-" when empty).
void AppendColumn(std::string& line, std::string_view text, size_t width) {
    // Only the text added from here on is measured, since `line` may already hold earlier columns.
    const size_t start = line.size();
    if (text.empty()) {
        line += '-';
    } else {
        line += PrintableText(text);
    }
    size_t characters = 0;
    for (size_t i = start; i < line.size(); ++i) {
        // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is C3 A9 and
        // counts as one. Padding by bytes would misalign names with accents.
        characters += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 ? 1 : 0;
    }
    // Longer text is kept whole and pushes the later columns to the right.
    if (characters < width) {
        line.append(width - characters, ' ');
    }
}

std::string Column(std::string_view text, size_t width) {
    std::string shown;
    AppendColumn(shown, text, width);
    return shown;
}

std::string CardColumn(const HistoryEntry& entry) {
    // A label that already starts with "sim" gets no suffix, which would say the same twice.
    return entry.cardLabel +
           (entry.card.simulated && !entry.cardLabel.starts_with("sim") ? " (simulated)" : "");
}

// A CSV cell: quoted when it must be, and what was typed kept from being read as a formula.
std::string Cell(const std::string& text, bool typed) {
    std::string value = text;
    // Spreadsheets may run a cell that starts with one of these characters; the apostrophe makes
    // it text. Only cells marked `typed` are changed, so a program's own negative number would
    // stay a number.
    if (typed && !value.empty() &&
        (value[0] == '=' || value[0] == '+' || value[0] == '-' || value[0] == '@')) {
        value.insert(0, 1, '\'');
    }
    // A cell that gained the apostrophe is quoted as well, since `value` then differs from `text`:
    // =1+1 is written as "'=1+1".
    if (value.find_first_of(",\"\r\n") == std::string::npos && value == text) {
        return value;
    }
    std::string quoted = "\"";
    for (char c : value) {
        // A quote inside a quoted cell is doubled, so a"b becomes "a""b".
        quoted += c == '"' ? "\"\"" : std::string(1, c);
    }
    return quoted + "\"";
}

nlohmann::ordered_json OptionalNumber(const std::optional<uint16_t>& value) {
    // An absent number becomes null, which keeps it apart from a real 0.
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json CardJson(const RecordedCard& card, const std::string& label) {
    nlohmann::ordered_json json;
    json["label"] = label;
    json["setting"] = card.setting;
    json["description"] = card.description;
    json["simulated"] = card.simulated;
    json["base"] = card.base ? nlohmann::ordered_json(*card.base) : nlohmann::ordered_json(nullptr);
    json["comedi_node"] = card.comediNode;
    json["comedi_driver"] = card.comediDriver;
    json["comedi_board"] = card.comediBoard;
    json["pci_slot"] = card.pciSlot;
    json["pci_vendor"] = OptionalNumber(card.pciVendor);
    json["pci_device"] = OptionalNumber(card.pciDevice);
    json["pci_subsystem_vendor"] = OptionalNumber(card.pciSubsystemVendor);
    json["pci_subsystem_device"] = OptionalNumber(card.pciSubsystemDevice);
    return json;
}

std::string Yield(int passed, int units) {
    // No judged unit means no yield, and the test avoids dividing by zero. Otherwise 2 passed of 3
    // gives "67% (2 of 3)".
    if (units == 0) {
        return "-";
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.0f%% (%d of %d)", 100.0 * passed / units, passed, units);
    return text;
}

std::string KeyName(SummaryKey key) {
    return key == SummaryKey::Serial ? "serial" : "card";
}

}  // namespace

std::string HistoryLineHeading() {
    // These widths and the two-blank gaps must match those in `HistoryLine`, or the headings drift
    // off their columns.
    return Column("time", 21) + "  " + Column("id", 8) + "  " + Column("serial", 14) + "  " +
           Column("cable", 14) + "  " + Column("card", 20) + "  " + Column("result", 15) +
           "  faulty line tests\n";
}

std::string HistoryLine(const HistoryEntry& entry) {
    std::string line;
    line.reserve(128);
    AppendColumn(line, ListingTime(entry.started), 21);
    line += "  ";
    // The id is cut to its first 8 characters to fit its column; the CSV and JSON forms carry it
    // whole.
    AppendColumn(line, std::string_view(entry.id).substr(0, 8), 8);
    line += "  ";
    AppendColumn(line, entry.serial, 14);
    line += "  ";
    AppendColumn(line, entry.cable, 14);
    line += "  ";
    AppendColumn(line, CardColumn(entry), 20);
    line += "  ";
    AppendColumn(line, entry.result, 15);
    line += "  ";
    // The last column is not padded, so lines carry no trailing blanks.
    line += entry.faultyLines.empty() ? "-" : PrintableText(Joined(entry.faultyLines, " "));
    line += '\n';
    return line;
}

std::string HistoryCsvHeading() {
    // The names stand in the order of the cells in `HistoryCsvRow`; a new column has to go in the
    // same position in both.
    return "id,time,serial,cable,note,bench,user,card,simulated,result,exit_status,faulty,"
           "duration_ms,port_accesses,version\r\n";
}

std::string HistoryCsvRow(const HistoryEntry& entry) {
    // The flag is `Cell`'s `typed`: true for text that may come from a person or the system around
    // the run, false for values with a fixed form.
    const std::vector<std::pair<std::string, bool>> cells = {
        {entry.id, false},
        {IsoTime(entry.started), false},
        {entry.serial, true},
        {entry.cable, true},
        {entry.note, true},
        {entry.bench, true},
        {entry.user, true},
        {entry.cardLabel, true},
        {entry.card.simulated ? "yes" : "no", false},
        {entry.result, false},
        {std::to_string(entry.exitStatus), false},
        {Joined(entry.faultyLines, " "), false},
        {std::to_string(entry.duration.count()), false},
        {std::to_string(entry.portAccesses), false},
        {entry.version, true}};
    std::string row;
    for (const auto& [text, typed] : cells) {
        // An empty row marks the first cell, so this relies on the id, which comes first, not
        // being empty.
        if (!row.empty()) {
            row += ',';
        }
        row += Cell(text, typed);
    }
    return row + "\r\n";
}

namespace {

// The fields shared by both JSON forms, without the report, which each caller adds in its own way.
nlohmann::ordered_json EntryFieldsJson(const HistoryEntry& entry) {
    nlohmann::ordered_json json;
    json["id"] = entry.id;
    json["time"] = IsoTime(entry.started);
    json["duration_ms"] = entry.duration.count();
    json["serial"] = entry.serial;
    json["cable"] = entry.cable;
    json["note"] = entry.note;
    json["bench"] = entry.bench;
    json["user"] = entry.user;
    json["version"] = entry.version;
    json["simulated"] = entry.card.simulated;
    json["card"] = CardJson(entry.card, entry.cardLabel);
    json["directions"] = entry.directions;
    json["repeat"] = entry.repeat;
    json["result"] = entry.result;
    json["exit_status"] = entry.exitStatus;
    json["faulty"] = entry.faultyLines;
    json["port_accesses"] = entry.portAccesses;
    json["sent"] = entry.sent;
    return json;
}

}  // namespace

std::string HistoryEntryJsonLine(const HistoryEntry& entry) {
    // Indent -1 keeps the output on one line, and the `replace` handler puts U+FFFD in place of
    // invalid UTF-8, where the default would throw.
    std::string line = EntryFieldsJson(entry).dump(
        -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // Drops the closing brace so that the report can be appended as one more member; each return
    // below puts a brace back.
    line.pop_back();
    if (entry.report.empty()) {
        return line + ",\"report\":null}";
    }
    // `accept` checks the syntax without building a tree. The stored text then goes in unchanged,
    // so its number formatting and key order survive.
    if (nlohmann::ordered_json::accept(entry.report)) {
        return line + ",\"report\":" + entry.report + "}";
    }
    // Not JSON (a history damaged by hand): its text, so that the listing stays JSON.
    return line + ",\"report\":" +
           nlohmann::ordered_json(entry.report)
               .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
           "}";
}

nlohmann::ordered_json HistoryEntryJson(const HistoryEntry& entry) {
    nlohmann::ordered_json json = EntryFieldsJson(entry);
    // The run's document as it was; a report that does not parse is given as its text.
    if (entry.report.empty()) {
        json["report"] = nullptr;
    } else {
        // With exceptions off, a text that does not parse gives a discarded value, which is tested
        // below instead of caught.
        nlohmann::ordered_json report = nlohmann::ordered_json::parse(entry.report, nullptr, false);
        json["report"] = report.is_discarded() ? nlohmann::ordered_json(entry.report) : report;
    }
    return json;
}

// Copies a record into the listing's form and works out the card label and the names of the faulty
// lines. `sent` is not set here and keeps its default.
HistoryEntry EntryOf(const BenchRecord& record) {
    HistoryEntry entry;
    entry.id = record.id;
    entry.started = record.started;
    entry.duration = record.duration;
    entry.bench = record.bench;
    entry.user = record.user;
    entry.version = record.version;
    entry.card = record.card;
    entry.cardLabel = CardLabel(record.card);
    entry.serial = record.serial;
    entry.cable = record.cable;
    entry.note = record.note;
    entry.directions = record.directions;
    entry.repeat = record.repeat;
    entry.result = record.result;
    entry.exitStatus = record.exitStatus;
    entry.faultyLines = FaultyLineNames(record);
    entry.portAccesses = record.portAccesses;
    entry.report = record.report;
    return entry;
}

std::string ShownRecord(const BenchRecord& record) {
    std::string text = "Record " + record.id + "\n";
    auto fact = [&text](const char* name, const std::string& value) {
        // Empty values show as "-", and values pass through `PrintableText` because they may hold
        // typed characters that would upset a terminal.
        text += std::string(name) + ": " + (value.empty() ? "-" : PrintableText(value)) + "\n";
    };
    fact("Time", IsoTime(record.started) + ", " + std::to_string(record.duration.count()) + " ms");
    fact("Bench", record.bench);
    fact("User", record.user);
    fact("Serial", record.serial);
    fact("Cable", record.cable);
    fact("Note", record.note);
    fact("Card", CardLabel(record.card) + (record.card.simulated ? " (simulated)" : ""));
    fact("Result", record.result + " (exit status " + std::to_string(record.exitStatus) + ")");
    fact("Program", "dio-loopback " + record.version);
    return text + "\n" + PrintableText(record.printed, true);
}

// Counts one run in its group's row and in the total. A unit's first judged run alone decides
// first-pass yield: FAIL followed by PASS for one serial and cable gives 2 runs, 1 pass and 1
// unit, but 0 first passed.
void HistorySummary::Add(const HistoryEntry& entry) {
    const std::string& key = key_ == SummaryKey::Serial ? entry.serial : entry.cardLabel;
    SummaryRow& row = rows_[key];
    row.key = key;
    // The unit a bench tests: the serial and cable as typed; a run naming neither is its own.
    const std::string unit = entry.serial.empty() && entry.cable.empty()
                                 ? "#" + entry.id
                                 : entry.serial + '\n' + entry.cable;
    // Any other result counts as a run and may become the last result, but does not use up the
    // unit's first judged run.
    const bool judged = entry.result == "PASS" || entry.result == "FAIL";
    const bool passed = entry.result == "PASS";
    // The sets hold hashes instead of the strings, so memory per unit stays small; two units with
    // equal hashes would count as one.
    const uint64_t unitHash = std::hash<std::string>{}(unit);
    const uint64_t groupUnitHash = std::hash<std::string>{}(key + '\x1f' + unit);
    for (SummaryRow* counted : {&row, &total_}) {
        ++counted->runs;
        counted->passes += passed ? 1 : 0;
        counted->fails += entry.result == "FAIL" ? 1 : 0;
        // Overwritten on every call without comparing times, so "last" means last added.
        counted->lastResult = entry.result;
        counted->lastTime = entry.started;
    }
    // `insert` reports true only the first time a unit is judged in this group; a repeat leaves
    // both counts alone.
    if (judged && judgedInGroup_.insert(groupUnitHash).second) {
        ++row.units;
        row.firstPassed += passed ? 1 : 0;
    }
    // The total has its own set, because a unit tested on two cards counts in both card groups but
    // once overall. The groups' units can therefore add up to more than the total's.
    if (judged && judged_.insert(unitHash).second) {
        ++total_.units;
        total_.firstPassed += passed ? 1 : 0;
    }
}

std::vector<SummaryRow> HistorySummary::Rows() const {
    std::vector<SummaryRow> rows;
    for (const auto& [key, row] : rows_) {
        rows.push_back(row);
    }
    return rows;
}

SummaryRow HistorySummary::Total() const {
    // The label goes on a copy, so the running total stays as it was and `Add` may go on
    // afterwards.
    SummaryRow total = total_;
    total.key = "all";
    return total;
}

std::string FormatSummary(const HistorySummary& summary, SummaryKey key) {
    size_t width = 12;
    for (const SummaryRow& row : summary.Rows()) {
        // Measured in bytes, which is never less than the characters `Column` counts, so a key
        // always fits; accents only widen the column slightly.
        width = std::max(width, PrintableText(row.key).size());
    }
    auto line = [width](const std::string& group, const std::string& runs,
                        const std::string& passes, const std::string& fails,
                        const std::string& yield, const std::string& last) {
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, "  %6s  %6s  %6s  ", runs.c_str(), passes.c_str(),
                      fails.c_str());
        return Column(group, width) + numbers + Column(yield, 18) + "  " + last + "\n";
    };
    std::string text =
        line(KeyName(key), "runs", "passes", "fails", "first-pass yield", "last result");
    auto add = [&](const SummaryRow& row, const std::string& shownKey) {
        text +=
            line(shownKey, std::to_string(row.runs), std::to_string(row.passes),
                 std::to_string(row.fails), Yield(row.firstPassed, row.units),
                 row.lastResult.empty() ? "-" : row.lastResult + " " + ListingTime(row.lastTime));
    };
    for (const SummaryRow& row : summary.Rows()) {
        // An empty key, from runs without a serial, gets a visible name here; the CSV and JSON
        // forms keep it empty.
        add(row, row.key.empty() ? "(none)" : row.key);
    }
    add(summary.Total(), "all");
    return text;
}

std::string FormatSummaryCsv(const HistorySummary& summary, SummaryKey key) {
    std::string text = KeyName(key) +
                       ",runs,passes,fails,units,first_passed,first_pass_yield,last_result,"
                       "last_time\r\n";
    for (const SummaryRow& row : summary.Rows()) {
        char yield[16];
        std::snprintf(yield, sizeof yield, "%.4f",
                      row.units == 0 ? 0.0 : static_cast<double>(row.firstPassed) / row.units);
        text += Cell(row.key, true) + "," + std::to_string(row.runs) + "," +
                std::to_string(row.passes) + "," + std::to_string(row.fails) + "," +
                std::to_string(row.units) + "," + std::to_string(row.firstPassed) + "," +
                (row.units == 0 ? std::string() : std::string(yield)) + "," + row.lastResult + "," +
                IsoTime(row.lastTime) + "\r\n";
    }
    return text;
}

nlohmann::ordered_json SummaryJson(const HistorySummary& summary, SummaryKey key) {
    auto rowJson = [&key](const SummaryRow& row) {
        nlohmann::ordered_json json;
        // The member is named after the grouping, "serial" or "card", matching the value of "by"
        // below.
        json[KeyName(key)] = row.key;
        json["runs"] = row.runs;
        json["passes"] = row.passes;
        json["fails"] = row.fails;
        json["units"] = row.units;
        json["first_passed"] = row.firstPassed;
        json["first_pass_yield"] =
            row.units == 0
                ? nlohmann::ordered_json(nullptr)
                : nlohmann::ordered_json(static_cast<double>(row.firstPassed) / row.units);
        json["last_result"] = row.lastResult;
        // Without runs `lastTime` was never set, so null is given instead of a meaningless date.
        json["last_time"] = row.runs == 0 ? nlohmann::ordered_json(nullptr)
                                          : nlohmann::ordered_json(IsoTime(row.lastTime));
        return json;
    };
    nlohmann::ordered_json groups = nlohmann::ordered_json::array();
    for (const SummaryRow& row : summary.Rows()) {
        groups.push_back(rowJson(row));
    }
    nlohmann::ordered_json total = rowJson(summary.Total());
    // `Total` labels its row "all", which would appear here as a serial or card; the member's own
    // name already says it.
    total.erase(KeyName(key));
    nlohmann::ordered_json json;
    json["by"] = KeyName(key);
    json["groups"] = std::move(groups);
    json["all"] = std::move(total);
    return json;
}
