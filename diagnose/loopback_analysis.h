// Judging a loop-back cable from what was read: per-line verdicts, worked out from the words
// written on the driving channel and the words read back on the other. Nothing here touches a
// port; the patterns are run by diagnose/loopback_run.h.
//
// A verdict other than unexplained is given only when exactly one fault class explains every
// read of the line, in every round.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "card/card_io.h"

// One pattern as run: the word written on the driving channel, the word read on the other.
struct PatternRead {
    uint32_t written = 0;
    uint32_t read = 0;
    bool operator==(const PatternRead&) const = default;
};
using PatternRound = std::vector<PatternRead>;

// Everything read in one direction of the loop-back, round by round.
struct DirectionReads {
    Channel driving = Channel::One;
    std::vector<PatternRound> rounds;
};

enum class Verdict { Good, ReadsHigh, ReadsLow, Shorted, Crossed, Intermittent, Unexplained };

// The verdict's name as the reports print it: "good", "reads-high", ...
std::string_view VerdictName(Verdict verdict);

// A fault class with its partner lines, as one explanation of a line's reads.
struct LineExplanation {
    Verdict verdict = Verdict::Good;
    std::vector<int> partners;
    bool operator==(const LineExplanation&) const = default;
};

// What one line read under one pattern.
struct LineObservation {
    uint32_t written = 0;  // the whole word written on the driving channel
    int read = 0;          // the line's level as read, 0 or 1
    int round = 0;         // 0-based
    bool operator==(const LineObservation&) const = default;
};

// The verdict on one line test: line `line` (the channel-word bit) driven from `driving`.
struct LineVerdict {
    int line = 0;
    Channel driving = Channel::One;
    Verdict verdict = Verdict::Good;
    // shorted: every other line of the short, ascending; crossed: the line whose drive it reads.
    std::vector<int> partners;
    // unexplained: each pattern and what the line read; intermittent: the reads of the patterns
    // whose reads differed between rounds.
    std::vector<LineObservation> evidence;
    // unexplained: what fits this line's own reads. Several explanations when the reads cannot
    // tell them apart; one, with partnersDisagree, for a short or a crossing that its partner
    // lines do not show back; none when nothing fits.
    std::vector<LineExplanation> fits;
    bool partnersDisagree = false;
};

// The words a full diagnosis writes, in order: all zeros, all ones, a walking one and a walking
// zero. Between them every fault class gives a different read pattern (see the .cpp).
std::vector<uint32_t> DiagnosisPatterns();

// The 24 verdicts of one direction, line 0 first. A short or a crossing is named only when the
// partner lines read it back the same way: a short joins whole wires, so every line of it reads
// the AND of all of them, and a crossing of two wires shows on both.
std::vector<LineVerdict> AnalyseDirection(const DirectionReads& reads);
