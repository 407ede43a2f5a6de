// The diagnosis as the program prints it: a table of the faulty line tests for a person, or one
// JSON document for a test station.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// 0 when every line test is good, 1 when any is not.
int DiagnosisExitStatus(const DiagnosisReport& report);

// What the verdict means for that line, in a sentence; empty for a good line.
std::string VerdictExplanation(const LineVerdict& verdict);

std::string FormatHumanReport(const DiagnosisReport& report);
std::string FormatJsonReport(const DiagnosisReport& report);

// `text` as a JSON string, quotes included. Bytes that are not valid UTF-8 become U+FFFD.
std::string JsonQuoted(std::string_view text);
