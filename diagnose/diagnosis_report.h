// The diagnosis as the program prints it: a table of the faulty line tests for a person, or one
// JSON document for a test station.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnose/loopback_analysis.h"

struct DiagnosisReport {
    std::string card;  // the port library's word on which card was found and how it is reached
    std::vector<Channel> directions;  // the driving channels, in the order they were tested
    int rounds = 1;
    int patternsPerRound = 0;
    std::vector<LineVerdict> lines;  // direction by direction, line 0 first
};

int GoodLineTests(const DiagnosisReport& report);
int FaultyLineTests(const DiagnosisReport& report);

// One wire of the cable (line `line`, joining 1X.n to 2X.n), judged by its line tests in every
// direction tested.
struct WireSummary {
    int line = 0;
    std::vector<LineVerdict> tests;  // one per direction, in the order tested
    bool good() const;
};

// The 24 wires, line 0 first.
std::vector<WireSummary> SummariseWires(const DiagnosisReport& report);
int GoodWires(const std::vector<WireSummary>& wires);

// What the line tests together say of the wire and its likely causes, e.g. "reads high from
// both ends: an open wire or stuck high"; "good" for a good wire.
std::string WireDescription(const WireSummary& wire);

// 0 when every line test is good, 1 when any is not.
int DiagnosisExitStatus(const DiagnosisReport& report);

// What the verdict means for that line, in a sentence; empty for a good line.
std::string VerdictExplanation(const LineVerdict& verdict);

// The report for a person: "PASS" or "FAIL" on the first line, the faulty wires, then the
// faulty line tests direction by direction.
std::string FormatHumanReport(const DiagnosisReport& report);
// The report for a test station: one JSON document, its "result" "PASS" or "FAIL".
nlohmann::ordered_json JsonReport(const DiagnosisReport& report);
std::string FormatJsonReport(const DiagnosisReport& report);

// How a run that judged no line ended, as its document's "result" says it.
inline constexpr std::string_view kResultNoCardAnswers = "NO-CARD-ANSWERS";
inline constexpr std::string_view kResultCardLost = "CARD-LOST";
inline constexpr std::string_view kResultStopped = "STOPPED";
// Refused before any card was reached: bad settings, a card in use or not allowed.
inline constexpr std::string_view kResultNotTested = "NOT-TESTED";

// The JSON document when there is no diagnosis: {"error": "...", "result": "..."}; a command
// that runs no diagnosis (--list) gives no `result`.
std::string FormatJsonError(std::string_view error, std::string_view result = {});

// A document as the program prints it: indented by `indent` and ended by a newline, or with
// a negative `indent` on one line and without one. Text that is not valid UTF-8 has each bad
// sequence shown as U+FFFD, so the output is always valid JSON.
std::string JsonText(const nlohmann::ordered_json& document, int indent = 2);
