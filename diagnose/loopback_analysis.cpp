#include "diagnose/loopback_analysis.h"

#include <algorithm>
#include <map>

// How the patterns tell the classes apart, for line i with partner line(s) M:
//
//   class         all 0   all 1   walking one: reads 1 when   walking zero: reads 0 when
//   good            0       1       the 1 is at i               the 0 is at i
//   reads-high      1       1       always                      never
//   reads-low       0       0       never                       always
//   crossed M       0       1       the 1 is at M               the 0 is at M
//   shorted M       0       1       never (the partner is low)  the 0 is at i or any M
//
// Every row differs from every other, so at most one class fits a line that behaves
// consistently. The analysis does not rely on that, though: it tries every class against every
// read and names a class only when it alone fits, and a short or a crossing only when the
// partner lines read it back.

namespace {

constexpr uint32_t Bit(int line) {
    return 1u << line;
}

int Level(uint32_t word, int line) {
    return static_cast<int>(word >> line & 1u);
}

// One observation per distinct word written (the first round's), once the rounds agree.
struct Reading {
    uint32_t written;
    int read;
};

bool AllReads(const std::vector<Reading>& readings, auto&& expected) {
    for (const auto& reading : readings) {
        if (reading.read != expected(reading.written)) {
            return false;
        }
    }
    return true;
}

// The line reads the AND of itself and `others`.
bool ShortFits(const std::vector<Reading>& readings, int line, uint32_t others) {
    uint32_t group = others | Bit(line);
    return AllReads(readings, [group](uint32_t written) { return (written & group) == group; });
}

std::vector<int> LinesOf(uint32_t mask) {
    std::vector<int> lines;
    for (int line = 0; line < kChannelLines; ++line) {
        if (mask & Bit(line)) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Shorts that fit: a short can only join lines that were high whenever the line read 1, so the
// largest candidate group is those lines. If it fits but a smaller group fits too, the reads
// cannot tell which lines take part, and both are returned so that the caller sees the doubt.
std::vector<LineExplanation> FittingShorts(const std::vector<Reading>& readings, int line) {
    uint32_t highWhenOne = kChannelWordMask;
    for (const auto& reading : readings) {
        if (reading.read == 1) {
            highWhenOne &= reading.written;
        }
    }
    uint32_t others = highWhenOne & ~Bit(line);
    if (!(highWhenOne & Bit(line)) || others == 0 || !ShortFits(readings, line, others)) {
        return {};
    }
    std::vector<LineExplanation> fits{{Verdict::Shorted, LinesOf(others)}};
    for (int member : LinesOf(others)) {
        uint32_t fewer = others & ~Bit(member);
        if (fewer != 0 && ShortFits(readings, line, fewer)) {
            fits.push_back({Verdict::Shorted, LinesOf(fewer)});
            break;
        }
    }
    return fits;
}

std::vector<LineExplanation> FittingExplanations(const std::vector<Reading>& readings, int line) {
    std::vector<LineExplanation> fits;
    if (AllReads(readings, [line](uint32_t written) { return Level(written, line); })) {
        fits.push_back({Verdict::Good, {}});
    }
    if (AllReads(readings, [](uint32_t) { return 1; })) {
        fits.push_back({Verdict::ReadsHigh, {}});
    }
    if (AllReads(readings, [](uint32_t) { return 0; })) {
        fits.push_back({Verdict::ReadsLow, {}});
    }
    for (int partner = 0; partner < kChannelLines; ++partner) {
        if (partner != line &&
            AllReads(readings, [partner](uint32_t written) { return Level(written, partner); })) {
            fits.push_back({Verdict::Crossed, {partner}});
        }
    }
    for (auto& fit : FittingShorts(readings, line)) {
        fits.push_back(std::move(fit));
    }
    return fits;
}

struct OwnReads {
    LineVerdict verdict;
    std::vector<LineObservation> readings;  // one a word written, from its first round
};

// The verdict that the line's own reads give, before its partners are looked at.
OwnReads AnalyseOwnReads(const DirectionReads& reads, int line) {
    OwnReads own;
    LineVerdict& verdict = own.verdict;
    verdict.line = line;
    verdict.driving = reads.driving;

    // The same word must read the same way every time it is written, or no fixed fault explains
    // the line. Words are compared as written, so repeats within a round count too.
    std::map<uint32_t, std::vector<LineObservation>> byWord;
    std::vector<Reading> readings;
    for (size_t round = 0; round < reads.rounds.size(); ++round) {
        for (const auto& pattern : reads.rounds[round]) {
            uint32_t written = pattern.written & kChannelWordMask;
            LineObservation observation{written, Level(pattern.read, line),
                                        static_cast<int>(round)};
            auto& seen = byWord[written];
            if (seen.empty()) {
                readings.push_back({written, observation.read});
                own.readings.push_back(observation);
            }
            seen.push_back(observation);
        }
    }
    for (const auto& reading : readings) {
        const auto& seen = byWord[reading.written];
        for (const auto& observation : seen) {
            if (observation.read != reading.read) {
                verdict.verdict = Verdict::Intermittent;
                verdict.evidence.insert(verdict.evidence.end(), seen.begin(), seen.end());
                break;
            }
        }
    }
    if (verdict.verdict == Verdict::Intermittent) {
        return own;
    }

    std::vector<LineExplanation> fits = FittingExplanations(readings, line);
    if (fits.size() == 1) {
        verdict.verdict = fits.front().verdict;
        verdict.partners = fits.front().partners;
        return own;
    }
    verdict.verdict = Verdict::Unexplained;
    verdict.evidence = own.readings;
    verdict.fits = std::move(fits);
    return own;
}

}  // namespace

std::string_view VerdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::Good:
            return "good";
        case Verdict::ReadsHigh:
            return "reads-high";
        case Verdict::ReadsLow:
            return "reads-low";
        case Verdict::Shorted:
            return "shorted";
        case Verdict::Crossed:
            return "crossed";
        case Verdict::Intermittent:
            return "intermittent";
        case Verdict::Unexplained:
            return "unexplained";
    }
    return "unexplained";
}

std::vector<uint32_t> DiagnosisPatterns() {
    std::vector<uint32_t> patterns{0, kChannelWordMask};
    for (int line = 0; line < kChannelLines; ++line) {
        patterns.push_back(Bit(line));
    }
    for (int line = 0; line < kChannelLines; ++line) {
        patterns.push_back(kChannelWordMask & ~Bit(line));
    }
    return patterns;
}

std::vector<LineVerdict> AnalyseDirection(const DirectionReads& reads) {
    std::vector<LineVerdict> verdicts;
    std::vector<std::vector<LineObservation>> readings;
    for (int line = 0; line < kChannelLines; ++line) {
        OwnReads own = AnalyseOwnReads(reads, line);
        verdicts.push_back(std::move(own.verdict));
        readings.push_back(std::move(own.readings));
    }
    // A line's own reads may fit a short or a crossing that its partners do not show back.
    std::vector<bool> disagree(kChannelLines, false);
    for (const auto& verdict : verdicts) {
        if (verdict.verdict != Verdict::Shorted && verdict.verdict != Verdict::Crossed) {
            continue;
        }
        std::vector<int> group = verdict.partners;
        group.push_back(verdict.line);
        for (int partner : verdict.partners) {
            const LineVerdict& other = verdicts[partner];
            std::vector<int> expected;
            if (verdict.verdict == Verdict::Crossed) {
                expected = {verdict.line};
            } else {
                for (int member : group) {
                    if (member != partner) {
                        expected.push_back(member);
                    }
                }
                std::sort(expected.begin(), expected.end());
            }
            if (other.verdict != verdict.verdict || other.partners != expected) {
                disagree[verdict.line] = true;
            }
        }
    }
    for (int line = 0; line < kChannelLines; ++line) {
        if (disagree[line]) {
            LineVerdict& verdict = verdicts[line];
            verdict.fits = {{verdict.verdict, verdict.partners}};
            verdict.partnersDisagree = true;
            verdict.verdict = Verdict::Unexplained;
            verdict.partners.clear();
            verdict.evidence = readings[line];
        }
    }
    return verdicts;
}
