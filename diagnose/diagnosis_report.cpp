/*
 * Turns finished line tests into text for a person or a JSON document. Counts, exit status and
 * PASS or FAIL are worked out afresh from the report's one list of tests, so no state is kept
 * between calls. SummariseWires regroups those tests by wire, and WireDescription weighs the
 * directions against each other to name a likely cause. VerdictExplanation words a single test
 * instead, from the evidence and fits that AnalyseDirection left in it. FormatHumanReport and
 * JsonReport each combine the two views, and JsonText prints the JSON documents.
 */
#include "diagnose/diagnosis_report.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

namespace {

// Bits outside the channel mask are dropped before printing, and short values are padded to six
// digits: 0x200 becomes "0x000200". The buffer would hold even a full 32-bit value, which needs 11
// characters with its terminator.
std::string Hex24(uint32_t word) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%06X", static_cast<unsigned>(word & kChannelWordMask));
    return text;
}

// "9 (1B.1)", or "2 (1A.2), 3 (1A.3)": partner lines named on the driving channel.
std::string NamedLines(Channel driving, const std::vector<int>& lines) {
    std::string text;
    for (int line : lines) {
        if (!text.empty()) {
            text += ", ";
        }
        text += std::to_string(line) + " (" + LineName(driving, line) + ")";
    }
    return text;
}

// Gives "2, 3" for {2, 3} and an empty string for an empty list, so a caller that wants a
// placeholder must supply it, as the table in FormatHumanReport does with "-".
std::string JoinNumbers(const std::vector<int>& numbers) {
    std::string text;
    for (int number : numbers) {
        if (!text.empty()) {
            text += ", ";
        }
        text += std::to_string(number);
    }
    return text;
}

// Gives the verdict's name alone when the fit has no partners, otherwise for example "shorted with
// 9 (1B.1)". VerdictExplanation builds its sentences for unexplained lines from these pieces.
std::string DescribeExplanation(Channel driving, const LineExplanation& fit) {
    std::string text(VerdictName(fit.verdict));
    if (!fit.partners.empty()) {
        text += " with " + NamedLines(driving, fit.partners);
    }
    return text;
}

// Intermittent: for each word whose reads differed, which rounds read what.
std::string DescribeDifferingReads(const LineVerdict& verdict) {
    // The nested maps sort by word and then by level read, so the text does not depend on the
    // order of the words in the evidence. A word 0x200 read as 1, 0, 1 in three rounds comes out
    // as "written 0x000200: read 0 in round 2, read 1 in rounds 1, 3".
    std::map<uint32_t, std::map<int, std::vector<int>>> roundsByRead;
    for (const auto& observation : verdict.evidence) {
        // Rounds are stored from 0 but shown from 1, here and in the JSON reads.
        roundsByRead[observation.written][observation.read].push_back(observation.round + 1);
    }
    std::string text;
    for (const auto& [written, byRead] : roundsByRead) {
        if (!text.empty()) {
            text += "; ";
        }
        text += "written " + Hex24(written) + ":";
        bool first = true;
        for (const auto& [read, rounds] : byRead) {
            text += first ? " " : ", ";
            first = false;
            text += "read " + std::to_string(read) +
                    (rounds.size() == 1 ? " in round " : " in rounds ") + JoinNumbers(rounds);
        }
    }
    return text;
}

// Unexplained: the patterns under which the line did not read what was driven on it, and what
// it read; the others read as written.
std::string DescribeUnexpectedReads(const LineVerdict& verdict) {
    std::string text;
    size_t asWritten = 0;
    for (const auto& observation : verdict.evidence) {
        if (static_cast<int>(observation.written >> verdict.line & 1u) == observation.read) {
            ++asWritten;
            continue;
        }
        text += text.empty() ? "" : ", ";
        text += Hex24(observation.written) + " read " + std::to_string(observation.read);
    }
    // Reached when "good" is just one of several fits. If only the all-zero and all-one words were
    // written, a good line reads as written, but a crossing with any other line fits too, so the
    // verdict is still unexplained.
    if (text.empty()) {
        return "every pattern read as written";
    }
    // The evidence of an unexplained line holds one observation per distinct word. With the 50
    // words of DiagnosisPatterns and two unexpected reads, this ends in "the other 48 patterns
    // read as written".
    return "written " + text + "; the other " + std::to_string(asWritten) +
           (asWritten == 1 ? " pattern" : " patterns") + " read as written";
}

std::string DirectionText(Channel driving) {
    return driving == Channel::One ? "direction 1 (channel 1 drives, 2 reads)"
                                   : "direction 2 (channel 2 drives, 1 reads)";
}

std::string Summary(const DiagnosisReport& report) {
    size_t directions = report.directions.size();
    // Line tests are counted per direction: 24 lines in two directions with one fault give "48
    // line tests (24 lines, 2 directions): 47 good, 1 faulty".
    return std::to_string(report.lines.size()) + " line tests (" + std::to_string(kChannelLines) +
           " lines, " + std::to_string(directions) +
           (directions == 1 ? " direction" : " directions") +
           "): " + std::to_string(GoodLineTests(report)) + " good, " +
           std::to_string(FaultyLineTests(report)) + " faulty";
}

// "9 (B.1)", "2 (A.2), 3 (A.3)": partner lines named on the connector, on either end.
std::string NamedWires(const std::vector<int>& lines) {
    std::string text;
    for (int line : lines) {
        if (!text.empty()) {
            text += ", ";
        }
        text += std::to_string(line) + " (" + WirePinName(line) + ")";
    }
    return text;
}

// How a line test reads, as the wire summary says it: "reads high", "shorted to 9 (B.1)".
std::string WirePhrase(const LineVerdict& test) {
    // There is no default label, so a compiler that checks switches over enums can point here when
    // a verdict is added. WireCauses and VerdictExplanation are built the same way and need the
    // new case too.
    switch (test.verdict) {
        case Verdict::Good:
            return "good";
        case Verdict::ReadsHigh:
            return "reads high";
        case Verdict::ReadsLow:
            return "reads low";
        case Verdict::Shorted:
            return "shorted to " + NamedWires(test.partners);
        case Verdict::Crossed:
            return "crossed with " + NamedWires(test.partners);
        case Verdict::Intermittent:
            return "reads differ between rounds";
        case Verdict::Unexplained:
            return "reads unexplained";
    }
    return {};
}

// The likely causes of a fault that shows the same way from the ends tested.
std::string WireCauses(Verdict verdict) {
    // Good has no cause to give; WireDescription asks only about faulty verdicts, having returned
    // early for a good wire.
    switch (verdict) {
        case Verdict::Good:
            return {};
        case Verdict::ReadsHigh:
            return "an open wire or stuck high";
        case Verdict::ReadsLow:
            return "stuck low or a short to ground";
        case Verdict::Shorted:
            return "the wires are bridged";
        case Verdict::Crossed:
            return "the cable crosses the wires";
        case Verdict::Intermittent:
            return "a loose contact or a broken strand";
        case Verdict::Unexplained:
            // "Below" is the table of faulty line tests, which FormatHumanReport prints after the
            // wires. Keep that order, or this wording stops making sense.
            return "see the line tests below";
    }
    return {};
}

std::string DrivenFrom(Channel driving) {
    return "driven from channel " + std::to_string(ChannelNumber(driving));
}

std::string WireCounts(const std::vector<WireSummary>& wires) {
    int good = GoodWires(wires);
    return std::to_string(wires.size()) + " wires: " + std::to_string(good) + " good, " +
           std::to_string(static_cast<int>(wires.size()) - good) + " faulty";
}

// Takes the text by value so that it can be extended in place. Text already at or over the width
// is returned whole, never cut, and then pushes the later columns to the right.
std::string Padded(std::string text, size_t width) {
    if (text.size() < width) {
        text.append(width - text.size(), ' ');
    }
    return text;
}

}  // namespace

int GoodLineTests(const DiagnosisReport& report) {
    int good = 0;
    for (const auto& line : report.lines) {
        good += line.verdict == Verdict::Good ? 1 : 0;
    }
    return good;
}

// Whatever is not Good is faulty, so intermittent and unexplained tests count here, and the good
// and faulty counts add up to the number of tests.
int FaultyLineTests(const DiagnosisReport& report) {
    return static_cast<int>(report.lines.size()) - GoodLineTests(report);
}

// One bad direction is enough to make the wire faulty. With no tests the result is true, because
// all_of holds for an empty range.
bool WireSummary::good() const {
    return std::all_of(tests.begin(), tests.end(),
                       [](const LineVerdict& test) { return test.verdict == Verdict::Good; });
}

// The result has kChannelLines entries whatever the report holds, and entry n is line n. Tests are
// copied in, so the summaries stay valid without the report.
std::vector<WireSummary> SummariseWires(const DiagnosisReport& report) {
    std::vector<WireSummary> wires(kChannelLines);
    for (int line = 0; line < kChannelLines; ++line) {
        wires[line].line = line;
    }
    for (const auto& test : report.lines) {
        // The line number is used as an index, so one outside the range is left out of the wires.
        // It still counts in GoodLineTests or FaultyLineTests, which go through the report's own
        // list.
        if (test.line >= 0 && test.line < kChannelLines) {
            wires[test.line].tests.push_back(test);
        }
    }
    return wires;
}

int GoodWires(const std::vector<WireSummary>& wires) {
    return static_cast<int>(
        std::count_if(wires.begin(), wires.end(), [](const WireSummary& w) { return w.good(); }));
}

// Tries the narrowest statement first: good, tested one way only, the same fault in every
// direction, good one way and bad the other, and last a plain list of what each direction showed.
// Each step relies on the earlier ones having returned.
std::string WireDescription(const WireSummary& wire) {
    const std::vector<LineVerdict>& tests = wire.tests;
    // This also catches a wire without tests, so tests[0] exists in all that follows.
    if (wire.good()) {
        return "good";
    }
    if (tests.size() == 1) {
        return WirePhrase(tests[0]) + " " + DrivenFrom(tests[0].driving) +
               " (the only direction tested): " + WireCauses(tests[0].verdict);
    }
    const LineVerdict& first = tests[0];
    // Partners must match as well as verdicts: shorted to 2 one way and shorted to 3 the other is
    // not one shared fault, and goes on to the list at the end.
    bool alike = std::all_of(tests.begin(), tests.end(), [&first](const LineVerdict& test) {
        return test.verdict == first.verdict && test.partners == first.partners;
    });
    if (alike) {
        return WirePhrase(first) + " from both ends: " + WireCauses(first.verdict);
    }
    auto good = std::find_if(tests.begin(), tests.end(),
                             [](const LineVerdict& test) { return test.verdict == Verdict::Good; });
    if (tests.size() == 2 && good != tests.end()) {
        // With two tests and a wire that is not good, finding one good test means the other is the
        // bad one.
        const LineVerdict& bad = good == tests.begin() ? tests[1] : tests[0];
        std::string text = WirePhrase(bad) + " " + DrivenFrom(bad.driving) + ", good " +
                           DrivenFrom(good->driving) + ": ";
        // A steady level one way only: the wire carries the other way, so the driver or the
        // receiver of the faulty way is at fault, not the cable.
        if (bad.verdict == Verdict::ReadsHigh || bad.verdict == Verdict::ReadsLow) {
            return text + "the wire conducts, so " + LineName(bad.driving, wire.line) +
                   "'s output or " + LineName(OtherChannel(bad.driving), wire.line) +
                   "'s input is at fault rather than the cable";
        }
        // Other one-way faults, such as a short or an intermittent line, do not show that the
        // cable is sound, so they keep the general cause.
        return text + WireCauses(bad.verdict);
    }
    std::string text;
    // Directions that disagree are listed in test order, for example "reads high driven from
    // channel 1, reads low driven from channel 2", with no cause claimed.
    for (const auto& test : tests) {
        text += (text.empty() ? "" : ", ") + WirePhrase(test) + " " + DrivenFrom(test.driving);
    }
    return text + ": no single cause; see the line tests below";
}

// The PASS or FAIL of both reports is taken from this value too, so the word and the status cannot
// differ.
int DiagnosisExitStatus(const DiagnosisReport& report) {
    return FaultyLineTests(report) == 0 ? 0 : 1;
}

// Speaks of one direction, so partners are named by the driving channel's pins, such as 1B.1,
// where the wire summary uses the connector's B.1.
std::string VerdictExplanation(const LineVerdict& verdict) {
    switch (verdict.verdict) {
        case Verdict::Good:
            return {};
        case Verdict::ReadsHigh:
            return "always reads 1: an open wire against the pull-ups, or a line stuck high "
                   "(from the connector these look alike)";
        case Verdict::ReadsLow:
            return "always reads 0, whatever is driven: a line stuck low or a short to ground";
        case Verdict::Shorted:
            return "shorted to " + NamedLines(verdict.driving, verdict.partners) +
                   ": reads the AND of their levels";
        case Verdict::Crossed:
            return "reads what " + NamedLines(verdict.driving, verdict.partners) +
                   " drives: the cable crosses them";
        case Verdict::Intermittent:
            return "reads differ between rounds: " + DescribeDifferingReads(verdict);
        case Verdict::Unexplained: {
            std::string text;
            if (verdict.partnersDisagree && !verdict.fits.empty()) {
                text = "reads as " + DescribeExplanation(verdict.driving, verdict.fits.front()) +
                       ", but " +
                       (verdict.fits.front().partners.size() == 1 ? "that line does"
                                                                  : "those lines do") +
                       " not read it back the same way";
            } else if (verdict.fits.empty()) {
                text = "no fault class fits";
            } else {
                // At least two fits remain here, since AnalyseOwnReads turns a single fit into the
                // verdict itself. Three are joined as "a, b and c", two as "a and b".
                text = "the reads cannot tell between ";
                for (size_t i = 0; i < verdict.fits.size(); ++i) {
                    text += i == 0 ? "" : i + 1 == verdict.fits.size() ? " and " : ", ";
                    text += DescribeExplanation(verdict.driving, verdict.fits[i]);
                }
            }
            return text + "; " + DescribeUnexpectedReads(verdict);
        }
    }
    return {};
}

std::string FormatHumanReport(const DiagnosisReport& report) {
    std::vector<WireSummary> wires = SummariseWires(report);
    // The first line is the overall result, and the totals at the end are printed for a pass as
    // well; only the two fault sections depend on there being a fault.
    std::string out = DiagnosisExitStatus(report) == 0 ? "PASS\n" : "FAIL\n";
    out += "Card: " + report.card + "\n";
    out += "Tested: ";
    for (size_t i = 0; i < report.directions.size(); ++i) {
        out += (i == 0 ? "" : ", ") + DirectionText(report.directions[i]);
    }
    out += "; " + std::to_string(report.patternsPerRound) + " patterns each, " +
           std::to_string(report.rounds) + (report.rounds == 1 ? " round" : " rounds") + "\n";
    if (FaultyLineTests(report) > 0) {
        out += "\nFaulty wires:\n";
        for (const auto& wire : wires) {
            if (!wire.good()) {
                out += "line " + std::to_string(wire.line) + " (" + WirePinName(wire.line) +
                       "): " + WireDescription(wire) + "\n";
            }
        }
        out += "\nFaulty line tests:\nline  port  direction  verdict       partner\n";
        for (const auto& line : report.lines) {
            if (line.verdict == Verdict::Good) {
                continue;
            }
            char number[8];
            std::snprintf(number, sizeof number, "%4d", line.line);
            std::string partner = line.partners.empty() ? "-" : JoinNumbers(line.partners);
            // The widths follow the heading: 4 for "port", 9 for "direction" and 12 for the
            // verdict column, which is the length of "intermittent". Change the heading and the
            // widths together.
            out += std::string(number) + "  " + Padded(LineName(line.driving, line.line), 4) +
                   "  " + Padded(std::to_string(ChannelNumber(line.driving)), 9) + "  " +
                   Padded(std::string(VerdictName(line.verdict)), 12) + "  " + partner + "\n";
            // Six spaces put the explanation under the port column, past the four-character line
            // number and its two-space gap.
            out += "      " + VerdictExplanation(line) + "\n";
        }
    }
    out += "\n" + WireCounts(wires) + "\n" + Summary(report) + "\n";
    return out;
}

// An ordered_json object keeps its keys in the order they are added, so the order of the
// assignments below is the order in the printed document.
nlohmann::ordered_json JsonReport(const DiagnosisReport& report) {
    nlohmann::ordered_json document;
    document["card"] = report.card;
    nlohmann::ordered_json directions = nlohmann::ordered_json::array();
    for (Channel driving : report.directions) {
        directions.push_back(ChannelNumber(driving));
    }
    document["directions"] = std::move(directions);
    document["rounds"] = report.rounds;
    document["patterns"] = report.patternsPerRound;
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    for (const LineVerdict& line : report.lines) {
        nlohmann::ordered_json entry;
        entry["line"] = line.line;
        // Made into a one-letter string because the JSON library would store a bare char as a
        // number.
        entry["port"] = std::string(1, PortLetter(line.line));
        entry["bit"] = BitInPort(line.line);
        entry["direction"] = ChannelNumber(line.driving);
        entry["verdict"] = VerdictName(line.verdict);
        // "partner" holds the first partner or null, while "partners" holds them all and is an
        // empty array when there are none. A line shorted to 2 and 3 has partner 2 and partners
        // [2, 3].
        entry["partner"] = line.partners.empty() ? nlohmann::ordered_json(nullptr)
                                                 : nlohmann::ordered_json(line.partners.front());
        entry["partners"] = line.partners;
        if (line.verdict != Verdict::Good) {
            entry["detail"] = VerdictExplanation(line);
        }
        // AnalyseDirection leaves evidence only on intermittent and unexplained lines, so for its
        // verdicts the key is absent elsewhere rather than empty.
        if (!line.evidence.empty()) {
            nlohmann::ordered_json reads = nlohmann::ordered_json::array();
            for (const LineObservation& observation : line.evidence) {
                // A braced list of name and value pairs becomes a JSON object. The written word
                // goes in as a plain number, not as the hex text of the human report.
                reads.push_back({{"written", observation.written},
                                 {"read", observation.read},
                                 {"round", observation.round + 1}});
            }
            entry["reads"] = std::move(reads);
        }
        lines.push_back(std::move(entry));
    }
    document["lines"] = std::move(lines);
    document["good"] = GoodLineTests(report);
    document["faulty"] = FaultyLineTests(report);
    document["result"] = DiagnosisExitStatus(report) == 0 ? "PASS" : "FAIL";
    std::vector<WireSummary> summaries = SummariseWires(report);
    nlohmann::ordered_json wires = nlohmann::ordered_json::array();
    for (const WireSummary& wire : summaries) {
        nlohmann::ordered_json verdicts = nlohmann::ordered_json::array();
        for (const LineVerdict& test : wire.tests) {
            verdicts.push_back(VerdictName(test.verdict));
        }
        wires.push_back({{"line", wire.line},
                         {"port", std::string(1, PortLetter(wire.line))},
                         {"bit", BitInPort(wire.line)},
                         {"good", wire.good()},
                         {"verdicts", std::move(verdicts)},
                         {"summary", WireDescription(wire)}});
    }
    document["wires"] = std::move(wires);
    document["goodWires"] = GoodWires(summaries);
    document["faultyWires"] = static_cast<int>(summaries.size()) - GoodWires(summaries);
    return document;
}

std::string FormatJsonReport(const DiagnosisReport& report) {
    return JsonText(JsonReport(report));
}

// An empty result leaves the key out altogether, so a reader can tell a command that ran no
// diagnosis from a run that ended early.
std::string FormatJsonError(std::string_view error, std::string_view result) {
    nlohmann::ordered_json document;
    document["error"] = error;
    if (!result.empty()) {
        document["result"] = result;
    }
    return JsonText(document);
}

std::string JsonText(const nlohmann::ordered_json& document, int indent) {
    // The replace handler matters: by default dump throws on text that is not valid UTF-8, and one
    // odd byte in a card description or error would cost the whole document. The false keeps
    // non-ASCII characters as they are instead of escaping them.
    std::string text =
        document.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return indent < 0 ? text : text + "\n";
}
