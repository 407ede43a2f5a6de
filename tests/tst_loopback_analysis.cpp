// The loop-back analysis on reads made up here, and the two reports it feeds.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <functional>
#include <optional>
#include <set>

#include "diagnose/diagnosis_report.h"
#include "diagnose/loopback_analysis.h"

namespace {

using Cable = std::function<uint32_t(uint32_t written, int round)>;

constexpr uint32_t Bit(int line) {
    return 1u << line;
}

// Shift binds tighter than &, so this moves the line down to bit 0 and then keeps that bit. The
// result is 0 or 1, which is what WithBit needs for its level.
uint32_t Level(uint32_t word, int line) {
    return word >> line & 1u;
}

// Replaces bit `line` of `word` by `level`.
uint32_t WithBit(uint32_t word, int line, uint32_t level) {
    // The old bit is cleared before the new one is put in, so a level of 0 works as well as 1. The
    // level must be 0 or 1: a 2 would set the bit of the next line instead.
    return (word & ~Bit(line)) | (level << line);
}

// Stands in for the hardware: each pattern goes through the cable function, and the pair of
// written and read words is kept in pattern order, round by round. The cable gets the round number
// counted from 0, which is how a case makes one round read differently from the others. The
// driving channel is only recorded; it does not change the reads.
DirectionReads Run(const Cable& cable, int rounds = 1,
                   const std::vector<uint32_t>& patterns = DiagnosisPatterns(),
                   Channel driving = Channel::One) {
    DirectionReads reads;
    reads.driving = driving;
    for (int round = 0; round < rounds; ++round) {
        PatternRound run;
        for (uint32_t word : patterns) {
            // The mask keeps the read word to the 24 lines of a channel, whatever the cable
            // function sets above them.
            run.push_back({word, cable(word, round) & kChannelWordMask});
        }
        reads.rounds.push_back(run);
    }
    return reads;
}

// The whole direction is analysed even for one line, because a short or a crossing is settled by
// what the partner lines read too. The result is indexed by line number, which verdicts() confirms
// by comparing the line stored in the verdict.
LineVerdict AnalyseLine(const DirectionReads& reads, int line) {
    return AnalyseDirection(reads)[line];
}

uint32_t AndOf(uint32_t word, std::initializer_list<int> lines) {
    uint32_t level = 1;
    for (int line : lines) {
        level &= Level(word, line);
    }
    return level;
}

struct AnalysisCase {
    const char* name;
    Cable cable;
    int rounds;
    int line;
    Verdict verdict;
    std::vector<int> partners;
};

const std::vector<AnalysisCase>& AnalysisCases() {
    // Built on the first call and kept until exit, so the returned reference stays valid and the
    // row names can be handed to QTest as plain pointers.
    static const std::vector<AnalysisCase> cases = {
        {"good wire", [](uint32_t w, int) { return w; }, 1, 3, Verdict::Good, {}},
        {"held high", [](uint32_t w, int) { return w | Bit(3); }, 1, 3, Verdict::ReadsHigh, {}},
        {"held low", [](uint32_t w, int) { return w & ~Bit(23); }, 1, 23, Verdict::ReadsLow, {}},
        {"crossed, reading side",
         [](uint32_t w, int) { return WithBit(WithBit(w, 3, Level(w, 12)), 12, Level(w, 3)); },
         1,
         3,
         Verdict::Crossed,
         {12}},
        {"crossed one way only",
         [](uint32_t w, int) { return WithBit(w, 0, Level(w, 1)); },
         1,
         0,
         Verdict::Unexplained,
         {}},
        {"three wires crossed in a ring",
         [](uint32_t w, int) {
             return WithBit(WithBit(WithBit(w, 0, Level(w, 1)), 1, Level(w, 2)), 2, Level(w, 0));
         },
         1,
         1,
         Verdict::Unexplained,
         {}},
        {"shorted pair across ports",
         [](uint32_t w, int) {
             uint32_t level = AndOf(w, {7, 8});
             return WithBit(WithBit(w, 7, level), 8, level);
         },
         1,
         8,
         Verdict::Shorted,
         {7}},
        {"three-way short",
         [](uint32_t w, int) {
             uint32_t level = AndOf(w, {1, 2, 3});
             return WithBit(WithBit(WithBit(w, 1, level), 2, level), 3, level);
         },
         1,
         2,
         Verdict::Shorted,
         {1, 3}},
        {"inverted line",
         [](uint32_t w, int) { return w ^ Bit(4); },
         1,
         4,
         Verdict::Unexplained,
         {}},
        {"wired OR with a neighbour",
         [](uint32_t w, int) { return WithBit(w, 6, Level(w, 6) | Level(w, 7)); },
         1,
         6,
         Verdict::Unexplained,
         {}},
        {"reads low only under walking zero at 9",
         [](uint32_t w, int) { return w == (kChannelWordMask & ~Bit(9)) ? w & ~Bit(10) : w; },
         1,
         10,
         Verdict::Unexplained,
         {}},
        {"one round differs",
         [](uint32_t w, int round) { return round == 1 ? w | Bit(9) : w; },
         3,
         9,
         Verdict::Intermittent,
         {}},
        {"steady over rounds",
         [](uint32_t w, int) { return w | Bit(9); },
         3,
         9,
         Verdict::ReadsHigh,
         {}},
        {"intermittent outweighs a fault",
         [](uint32_t w, int round) { return round == 0 ? w & ~Bit(5) : w; },
         2,
         5,
         Verdict::Intermittent,
         {}},
    };
    return cases;
}

}  // namespace

// These let LineVerdict and its optional be columns in the table of wireSummaries_data. The macro
// has to stand outside any namespace, so it comes after the unnamed one is closed.
Q_DECLARE_METATYPE(LineVerdict)
Q_DECLARE_METATYPE(std::optional<LineVerdict>)

class LoopbackAnalysisTest : public QObject {
    Q_OBJECT
  private slots:
    void patternsTellTheClassesApart();
    // QTest pairs the slots by name: it runs verdicts_data() to fill the table, then verdicts()
    // once for each row. The other _data slots work the same way.
    void verdicts_data();
    void verdicts();
    void otherLinesUnaffected();
    void unexplainedShowsEveryRead();
    void intermittentShowsTheDifferingReads();
    void ambiguousReadsAreUnexplained_data();
    void ambiguousReadsAreUnexplained();
    void partnersMustReadItBack();
    void verdictFollowsTheDrivingChannel();
    void pinNames_data();
    void pinNames();
    void jsonQuoting_data();
    void jsonQuoting();
    void wireSummaries_data();
    void wireSummaries();
    void humanReport();
    void humanReportOfAGoodCable();
    void jsonReportParses();
    void jsonError();
};

void LoopbackAnalysisTest::patternsTellTheClassesApart() {
    std::vector<uint32_t> patterns = DiagnosisPatterns();
    // A set drops repeated words, so equal sizes prove that no pattern is sent twice in a round.
    std::set<uint32_t> distinct(patterns.begin(), patterns.end());
    QCOMPARE(distinct.size(), patterns.size());
    QCOMPARE(patterns.front(), 0u);
    QVERIFY(distinct.count(kChannelWordMask));
    for (int line = 0; line < kChannelLines; ++line) {
        // Driving one line high alone shows a short, because the low partners pull it down;
        // driving one low alone shows which other lines follow it. Both walks are needed to tell
        // good, crossed and shorted lines apart.
        QVERIFY(distinct.count(Bit(line)));
        QVERIFY(distinct.count(kChannelWordMask & ~Bit(line)));
    }
    // Six accesses a pattern, two for each direction's set-up and three at the end.
    QVERIFY(2 * (2 + 6 * patterns.size()) + 3 < 2000);
}

// Only the index goes through the table, so AnalysisCase and the function inside it need not be a
// Qt metatype.
void LoopbackAnalysisTest::verdicts_data() {
    QTest::addColumn<int>("index");
    for (size_t i = 0; i < AnalysisCases().size(); ++i) {
        QTest::newRow(AnalysisCases()[i].name) << static_cast<int>(i);
    }
}

void LoopbackAnalysisTest::verdicts() {
    QFETCH(int, index);
    const AnalysisCase& c = AnalysisCases()[index];
    LineVerdict verdict = AnalyseLine(Run(c.cable, c.rounds), c.line);
    QCOMPARE(verdict.line, c.line);
    // The names are compared rather than the enum values, so a failing row prints readable
    // verdicts.
    QCOMPARE(VerdictName(verdict.verdict), VerdictName(c.verdict));
    QCOMPARE(verdict.partners, c.partners);

    // The JSON report says the same: "partner" the first partner (null for none), "partners"
    // every one, as for the three-way short.
    DiagnosisReport report;
    report.directions = {Channel::One};
    report.rounds = c.rounds;
    report.lines = AnalyseDirection(Run(c.cable, c.rounds));
    // Indexing by c.line relies on the report holding one direction, with its lines in order from
    // 0.
    const QJsonObject line =
        QJsonDocument::fromJson(QByteArray::fromStdString(FormatJsonReport(report)))
            .object()["lines"]
            .toArray()[c.line]
            .toObject();
    QCOMPARE(line["line"].toInt(), c.line);
    QCOMPARE(line["verdict"].toString().toStdString(), std::string(VerdictName(c.verdict)));
    QJsonArray partners;
    for (int partner : c.partners) {
        partners.append(partner);
    }
    QCOMPARE(line["partners"].toArray(), partners);
    // A missing key reads as undefined, which is not equal to the null of QJsonValue(), so a line
    // without partners must still write "partner" as null.
    QCOMPARE(line["partner"], c.partners.empty() ? QJsonValue() : QJsonValue(c.partners.front()));
}

void LoopbackAnalysisTest::otherLinesUnaffected() {
    // A short on 7+8 leaves every other line good.
    std::vector<LineVerdict> verdicts = AnalyseDirection(Run([](uint32_t w, int) {
        uint32_t level = AndOf(w, {7, 8});
        return WithBit(WithBit(w, 7, level), 8, level);
    }));
    // Checked before the loop so that an empty or short result cannot pass by having nothing to
    // compare.
    QCOMPARE(verdicts.size(), size_t{24});
    for (const auto& verdict : verdicts) {
        bool shorted = verdict.line == 7 || verdict.line == 8;
        QCOMPARE(verdict.verdict, shorted ? Verdict::Shorted : Verdict::Good);
    }
}

// A line that always reads the opposite of what was written fits no class at all, so the list of
// fits is empty and every pattern must appear as evidence.
void LoopbackAnalysisTest::unexplainedShowsEveryRead() {
    LineVerdict verdict = AnalyseLine(Run([](uint32_t w, int) { return w ^ Bit(4); }), 4);
    QCOMPARE(verdict.verdict, Verdict::Unexplained);
    QVERIFY(verdict.fits.empty());
    QCOMPARE(verdict.evidence.size(), DiagnosisPatterns().size());
    for (const auto& observation : verdict.evidence) {
        // Level is unsigned, so the difference is cast to the int type of the read before
        // QCOMPARE, which wants both sides alike.
        QCOMPARE(observation.read, static_cast<int>(1 - Level(observation.written, 4)));
    }
    std::string text = VerdictExplanation(verdict);
    QVERIFY2(text.find("no fault class fits") != std::string::npos, text.c_str());
    QVERIFY2(text.find("0x000000 read 1") != std::string::npos, text.c_str());
    QVERIFY2(text.find("0xFFFFFF read 0") != std::string::npos, text.c_str());
}

void LoopbackAnalysisTest::intermittentShowsTheDifferingReads() {
    // Line 9 reads high in the second round under the patterns that drive it low.
    LineVerdict verdict =
        AnalyseLine(Run([](uint32_t w, int round) { return round == 1 ? w | Bit(9) : w; }, 3), 9);
    QCOMPARE(verdict.verdict, Verdict::Intermittent);
    QVERIFY(verdict.partners.empty());
    // 25 patterns drive line 9 low; each is shown with its three reads.
    QCOMPARE(verdict.evidence.size(), size_t{25 * 3});
    // Rounds count from 0 in the observation and from 1 in the text, so the differing read of
    // round 1 here is the one the text puts in round 2.
    QVERIFY(std::find(verdict.evidence.begin(), verdict.evidence.end(), LineObservation{0, 1, 1}) !=
            verdict.evidence.end());
    std::string text = VerdictExplanation(verdict);
    QVERIFY2(text.find("written 0x000000: read 0 in rounds 1, 3, read 1 in round 2") !=
                 std::string::npos,
             text.c_str());
}

void LoopbackAnalysisTest::ambiguousReadsAreUnexplained_data() {
    QTest::addColumn<QList<uint>>("patterns");
    QTest::addColumn<int>("fits");
    // Without walking patterns a good line, a crossed one and a shorted one read alike.
    // good, crossed with any of 23 lines, or a short with all of them (or all but one).
    QTest::newRow("all zeros and all ones only") << QList<uint>{0, kChannelWordMask} << 26;
    // Without a walking one, the line reads like a short of itself with everything.
    QTest::newRow("no walking one")
        << QList<uint>{0, kChannelWordMask, kChannelWordMask & ~Bit(3)} << 3;
    // Anything fits: good, reads-high, reads-low, 23 crossings and two shorts.
    QTest::newRow("no patterns at all") << QList<uint>{} << 28;
}

void LoopbackAnalysisTest::ambiguousReadsAreUnexplained() {
    QFETCH(QList<uint>, patterns);
    QFETCH(int, fits);
    DirectionReads reads = Run([](uint32_t w, int) { return w & ~Bit(0); }, 1,
                               std::vector<uint32_t>(patterns.begin(), patterns.end()));
    LineVerdict verdict = AnalyseLine(reads, 3);
    QCOMPARE(verdict.verdict, Verdict::Unexplained);
    QCOMPARE(static_cast<int>(verdict.fits.size()), fits);
    QVERIFY(std::find(verdict.fits.begin(), verdict.fits.end(),
                      LineExplanation{Verdict::Good, {}}) != verdict.fits.end());
    QVERIFY(VerdictExplanation(verdict).find("cannot tell between good") != std::string::npos);
}

void LoopbackAnalysisTest::partnersMustReadItBack() {
    // Line 10 reads the AND of itself and line 9, but line 9 reads as driven.
    std::vector<LineVerdict> verdicts = AnalyseDirection(Run([](uint32_t w, int) {
        return WithBit(w, 10, AndOf(w, {9, 10}));
    }));
    QCOMPARE(verdicts[9].verdict, Verdict::Good);
    const LineVerdict& verdict = verdicts[10];
    QCOMPARE(verdict.verdict, Verdict::Unexplained);
    QVERIFY(verdict.partners.empty());
    QVERIFY(verdict.partnersDisagree);
    QCOMPARE(verdict.fits, (std::vector<LineExplanation>{{Verdict::Shorted, {9}}}));
    QCOMPARE(verdict.evidence.size(), DiagnosisPatterns().size());
    std::string text = VerdictExplanation(verdict);
    QVERIFY2(text.find("reads as shorted with 9 (1B.1), but that line does not read it back") !=
                 std::string::npos,
             text.c_str());
    QVERIFY2(text.find("0xFFFDFF read 0") != std::string::npos, text.c_str());
}

void LoopbackAnalysisTest::verdictFollowsTheDrivingChannel() {
    DirectionReads reads =
        Run([](uint32_t w, int) { return w | Bit(15); }, 1, DiagnosisPatterns(), Channel::Two);
    LineVerdict verdict = AnalyseLine(reads, 15);
    // The driving channel passes from the reads into the verdict, where the reports take the pin
    // names and direction from it.
    QCOMPARE(verdict.driving, Channel::Two);
    QCOMPARE(verdict.verdict, Verdict::ReadsHigh);
}

void LoopbackAnalysisTest::pinNames_data() {
    QTest::addColumn<bool>("channel1");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("name");
    QTest::newRow("first") << true << 0 << "1A.0";
    QTest::newRow("port A") << true << 5 << "1A.5";
    QTest::newRow("last of A") << false << 7 << "2A.7";
    QTest::newRow("first of B") << false << 8 << "2B.0";
    QTest::newRow("last of B") << true << 15 << "1B.7";
    QTest::newRow("first of C") << true << 16 << "1C.0";
    QTest::newRow("last") << false << 23 << "2C.7";
}

void LoopbackAnalysisTest::pinNames() {
    QFETCH(bool, channel1);
    QFETCH(int, line);
    QFETCH(QString, name);
    QCOMPARE(QString::fromStdString(LineName(channel1 ? Channel::One : Channel::Two, line)), name);
}

void LoopbackAnalysisTest::jsonQuoting_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("quoted");
    QTest::newRow("plain") << QByteArray("card at 0x300") << QByteArray("\"card at 0x300\"");
    QTest::newRow("quote and backslash")
        << QByteArray("a \"b\" \\c") << QByteArray(R"("a \"b\" \\c")");
    QTest::newRow("newline and tab") << QByteArray("a\nb\tc") << QByteArray(R"("a\nb\tc")");
    // JSON escapes C0 controls; DEL it takes as it is.
    QTest::newRow("control bytes")
        << QByteArray("a\x01\x1f\x7f", 4) << QByteArray("\"a\\u0001\\u001f\x7f\"");
    // The literals are split after a hex escape because the escape takes every hex digit that
    // follows: \x9f followed directly by e would be read as one escape. The stray byte row is
    // split before its b for the same reason.
    QTest::newRow("UTF-8 kept") << QByteArray(
                                       "Stra\xc3\x9f"
                                       "e \xe2\x82\xac")
                                << QByteArray(
                                       "\"Stra\xc3\x9f"
                                       "e \xe2\x82\xac\"");
    // Each sequence that is not UTF-8 becomes one U+FFFD, as Unicode advises: a sequence cut
    // short is one, and each byte of an overlong form or a surrogate is one.
    QTest::newRow("stray byte") << QByteArray(
                                       "a\xff"
                                       "b")
                                << QByteArray(
                                       "\"a\xef\xbf\xbd"
                                       "b\"");
    // These are the first two bytes of the three-byte euro sign, so together they become one
    // replacement character.
    QTest::newRow("cut sequence") << QByteArray("a\xe2\x82") << QByteArray("\"a\xef\xbf\xbd\"");
    // C0 AF is the slash spelled in two bytes instead of one. Neither byte can be part of valid
    // UTF-8 here, so two replacements are expected.
    QTest::newRow("overlong") << QByteArray("\xc0\xaf")
                              << QByteArray("\"\xef\xbf\xbd\xef\xbf\xbd\"");
    // These three bytes would encode the surrogate U+D800, which UTF-8 does not allow, so each
    // byte is replaced on its own.
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80")
                               << QByteArray("\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"");
}

void LoopbackAnalysisTest::jsonQuoting() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, quoted);
    // The size is passed along so that the string is taken by length and not cut at a zero byte.
    std::string result =
        JsonText(nlohmann::ordered_json(std::string(text.constData(), text.size())), -1);
    QCOMPARE(QByteArray::fromStdString(result), quoted);
    QJsonParseError error;
    // QJsonDocument holds an array or an object, so the bare string is wrapped in brackets before
    // a second, independent parser checks it.
    QJsonDocument::fromJson("[" + QByteArray::fromStdString(result) + "]", &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
}

namespace {

// Builds a report for a cable driven from channel 1 for one round. The direction set here has to
// match the default channel of Run, since the lines and the list of directions are filled
// separately.
DiagnosisReport ReportOf(const Cable& cable, std::string card) {
    DiagnosisReport report;
    report.card = std::move(card);
    report.directions = {Channel::One};
    report.patternsPerRound = static_cast<int>(DiagnosisPatterns().size());
    report.lines = AnalyseDirection(Run(cable));
    return report;
}

}  // namespace

namespace {

// Builds a verdict directly, without any reads, so that the wire summaries can be tested on pairs
// of verdicts whatever reads would lead to them.
LineVerdict Test(int line, Channel driving, Verdict verdict, std::vector<int> partners = {}) {
    LineVerdict test;
    test.line = line;
    test.driving = driving;
    test.verdict = verdict;
    test.partners = std::move(partners);
    return test;
}

}  // namespace

// Each row gives the verdicts for one wire in one or two directions and the sentence expected.
// Equal faults from both ends point to the cable. A line stuck from one end but good from the
// other means that the wire conducts, so the pins are named instead.
void LoopbackAnalysisTest::wireSummaries_data() {
    QTest::addColumn<LineVerdict>("first");  // the first direction tested
    QTest::addColumn<std::optional<LineVerdict>>("second");
    QTest::addColumn<QString>("summary");
    using V = Verdict;
    const Channel one = Channel::One, two = Channel::Two;
    QTest::newRow("good both ways")
        << Test(5, one, V::Good) << std::optional(Test(5, two, V::Good)) << "good";
    QTest::newRow("reads high both ways")
        << Test(5, one, V::ReadsHigh) << std::optional(Test(5, two, V::ReadsHigh))
        << "reads high from both ends: an open wire or stuck high";
    QTest::newRow("reads low both ways")
        << Test(23, one, V::ReadsLow) << std::optional(Test(23, two, V::ReadsLow))
        << "reads low from both ends: stuck low or a short to ground";
    QTest::newRow("shorted both ways")
        << Test(8, one, V::Shorted, {9, 10}) << std::optional(Test(8, two, V::Shorted, {9, 10}))
        << "shorted to 9 (B.1), 10 (B.2) from both ends: the wires are bridged";
    QTest::newRow("crossed both ways")
        << Test(15, one, V::Crossed, {16}) << std::optional(Test(15, two, V::Crossed, {16}))
        << "crossed with 16 (C.0) from both ends: the cable crosses the wires";
    QTest::newRow("intermittent both ways")
        << Test(2, one, V::Intermittent) << std::optional(Test(2, two, V::Intermittent))
        << "reads differ between rounds from both ends: a loose contact or a broken strand";
    QTest::newRow("reads high from channel 1 only")
        << Test(5, one, V::ReadsHigh) << std::optional(Test(5, two, V::Good))
        << "reads high driven from channel 1, good driven from channel 2: the wire conducts, so "
           "1A.5's output or 2A.5's input is at fault rather than the cable";
    // Driven from channel 2, the signal leaves at 2B.4 and is read at 1B.4, so the pins swap roles
    // compared with the row above. The faulty direction comes first in the sentence although it
    // was tested second.
    QTest::newRow("reads low from channel 2 only, tested second")
        << Test(12, one, V::Good) << std::optional(Test(12, two, V::ReadsLow))
        << "reads low driven from channel 2, good driven from channel 1: the wire conducts, so "
           "2B.4's output or 1B.4's input is at fault rather than the cable";
    // A good result from the other end does not move the blame to the pins here: reads that change
    // between rounds still point to a contact or strand.
    QTest::newRow("intermittent from channel 1 only")
        << Test(2, one, V::Intermittent) << std::optional(Test(2, two, V::Good))
        << "reads differ between rounds driven from channel 1, good driven from channel 2: a "
           "loose contact or a broken strand";
    QTest::newRow("unexplained from channel 2 only")
        << Test(2, one, V::Good) << std::optional(Test(2, two, V::Unexplained))
        << "reads unexplained driven from channel 2, good driven from channel 1: see the line "
           "tests below";
    QTest::newRow("different faults each way")
        << Test(3, one, V::ReadsHigh) << std::optional(Test(3, two, V::ReadsLow))
        << "reads high driven from channel 1, reads low driven from channel 2: no single cause; "
           "see the line tests below";
    // The class is the same in both directions but the partners differ, so the two must not be
    // merged into one cause.
    QTest::newRow("shorted to different lines each way")
        << Test(3, one, V::Shorted, {4}) << std::optional(Test(3, two, V::Shorted, {2}))
        << "shorted to 4 (A.4) driven from channel 1, shorted to 2 (A.2) driven from channel 2: "
           "no single cause; see the line tests below";
    // With one direction tested there is no other end to compare with, so the sentence says so and
    // gives the causes of the fault itself.
    QTest::newRow("one direction tested")
        << Test(5, two, V::ReadsHigh) << std::optional<LineVerdict>()
        << "reads high driven from channel 2 (the only direction tested): an open wire or "
           "stuck high";
    QTest::newRow("one direction tested, good")
        << Test(5, one, V::Good) << std::optional<LineVerdict>() << "good";
}

void LoopbackAnalysisTest::wireSummaries() {
    QFETCH(LineVerdict, first);
    QFETCH(std::optional<LineVerdict>, second);
    QFETCH(QString, summary);
    // The report lists the directions one after the other; every other wire is good.
    DiagnosisReport report;
    report.directions = {first.driving};
    if (second) {
        report.directions.push_back(second->driving);
    }
    for (const LineVerdict& test :
         second ? std::vector<LineVerdict>{first, *second} : std::vector<LineVerdict>{first}) {
        // Adds the 24 lines of one direction before those of the next, so two directions give 48
        // verdicts. Only the wire under test carries the row's verdict, and a partner it names
        // stays good, so the counts below depend on a single wire.
        for (int line = 0; line < kChannelLines; ++line) {
            report.lines.push_back(line == first.line ? test
                                                      : Test(line, test.driving, Verdict::Good));
        }
    }
    std::vector<WireSummary> wires = SummariseWires(report);
    QCOMPARE(wires.size(), size_t{24});
    // The summaries come one to a wire in line order, whatever the number of directions, so the
    // line number is the index.
    const WireSummary& wire = wires[first.line];
    QCOMPARE(wire.line, first.line);
    QCOMPARE(wire.tests.size(), report.directions.size());
    QCOMPARE(QString::fromStdString(WireDescription(wire)), summary);
    QCOMPARE(wire.good(), summary == "good");
    // All the other wires are good, so a faulty row must leave exactly 23.
    QCOMPARE(GoodWires(wires), summary == "good" ? 24 : 23);
}

void LoopbackAnalysisTest::humanReport() {
    DiagnosisReport report =
        ReportOf([](uint32_t w, int) { return (w | Bit(5)) ^ Bit(20); }, "test card");
    QString text = QString::fromStdString(FormatHumanReport(report));
    QVERIFY2(text.startsWith("FAIL\nCard: test card\n"), qPrintable(text));
    // The wires first, then the line tests.
    QVERIFY2(text.contains("\nFaulty wires:\n"
                           "line 5 (A.5): reads high driven from channel 1 (the only direction "
                           "tested): an open wire or stuck high\n"
                           "line 20 (C.4): reads unexplained driven from channel 1 (the only "
                           "direction tested): see the line tests below\n"
                           "\nFaulty line tests:\n"),
             qPrintable(text));
    // The column widths are left open by the pattern, but the dash at the end is required: it
    // stands where the partners would be, and this line has none.
    QVERIFY2(text.contains(QRegularExpression(R"(\n +5  1A\.5  1 +reads-high +-\n)")),
             qPrintable(text));
    QVERIFY2(text.contains("look alike"), qPrintable(text));
    QVERIFY2(text.contains(QRegularExpression(R"(\n +20  1C\.4  1 +unexplained +-\n)")),
             qPrintable(text));
    QVERIFY2(text.endsWith("\n24 wires: 22 good, 2 faulty\n"
                           "24 line tests (24 lines, 1 direction): 22 good, 2 faulty\n"),
             qPrintable(text));
    // The exit status follows the verdicts: 1 with faulty lines, and 0 for the good cable in the
    // next test.
    QCOMPARE(DiagnosisExitStatus(report), 1);
}

void LoopbackAnalysisTest::humanReportOfAGoodCable() {
    DiagnosisReport report = ReportOf([](uint32_t w, int) { return w; }, "test card");
    QString text = QString::fromStdString(FormatHumanReport(report));
    QVERIFY2(text.startsWith("PASS\nCard: test card\n"), qPrintable(text));
    // A good cable must leave out both lists, headings included.
    QVERIFY2(!text.contains("Faulty"), qPrintable(text));
    QVERIFY2(text.endsWith("\n24 wires: 24 good, 0 faulty\n"
                           "24 line tests (24 lines, 1 direction): 24 good, 0 faulty\n"),
             qPrintable(text));
    QCOMPARE(DiagnosisExitStatus(report), 0);
}

void LoopbackAnalysisTest::jsonReportParses() {
    DiagnosisReport report =
        ReportOf([](uint32_t w,
                    int) { return WithBit(WithBit(w ^ Bit(20), 0, Level(w, 9)), 9, Level(w, 0)); },
                 "card \"x\"\n");
    QJsonParseError error;
    QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(FormatJsonReport(report)), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QJsonObject root = document.object();
    QCOMPARE(root["card"].toString(), QString("card \"x\"\n"));
    QCOMPARE(root["good"].toInt(), 21);
    QCOMPARE(root["faulty"].toInt(), 3);
    QJsonArray lines = root["lines"].toArray();
    QCOMPARE(lines.size(), 24);
    QJsonObject crossed = lines[0].toObject();
    QCOMPARE(crossed["verdict"].toString(), QString("crossed"));
    QCOMPARE(crossed["partner"].toInt(), 9);
    QCOMPARE(crossed["partners"].toArray(), QJsonArray{9});
    QCOMPARE(lines[9].toObject()["partner"].toInt(), 0);
    QJsonObject unexplained = lines[20].toObject();
    QCOMPARE(unexplained["line"].toInt(), 20);
    QCOMPARE(unexplained["port"].toString(), QString("C"));
    QCOMPARE(unexplained["bit"].toInt(), 4);
    QCOMPARE(unexplained["direction"].toInt(), 1);
    QCOMPARE(unexplained["verdict"].toString(), QString("unexplained"));
    // isNull() is false for a missing key, so the key itself has to be there.
    QVERIFY(unexplained["partner"].isNull());
    QJsonArray reads = unexplained["reads"].toArray();
    // One round gives one read for each of the 50 patterns.
    QCOMPARE(reads.size(), 50);
    QCOMPARE(reads[0].toObject()["written"].toInt(), 0);
    // The first pattern is all zeros, and the inverted line reads 1 under it.
    QCOMPARE(reads[0].toObject()["read"].toInt(), 1);
    QVERIFY(lines[1].toObject()["partner"].isNull());

    QCOMPARE(root["result"].toString(), QString("FAIL"));
    QCOMPARE(root["goodWires"].toInt(), 21);
    QCOMPARE(root["faultyWires"].toInt(), 3);
    QJsonArray wires = root["wires"].toArray();
    QCOMPARE(wires.size(), 24);
    QJsonObject wire = wires[9].toObject();
    QCOMPARE(wire["line"].toInt(), 9);
    QCOMPARE(wire["port"].toString(), QString("B"));
    QCOMPARE(wire["bit"].toInt(), 1);
    // The default is the opposite of the expected value, so a missing key fails the check instead
    // of passing by chance. The check on the good wire below does the same with false.
    QCOMPARE(wire["good"].toBool(true), false);
    QCOMPARE(wire["verdicts"].toArray(), QJsonArray{"crossed"});
    QCOMPARE(wire["summary"].toString(),
             QString("crossed with 0 (A.0) driven from channel 1 (the only direction tested): "
                     "the cable crosses the wires"));
    QJsonObject good = wires[1].toObject();
    QCOMPARE(good["good"].toBool(false), true);
    QCOMPARE(good["verdicts"].toArray(), QJsonArray{"good"});
    QCOMPARE(good["summary"].toString(), QString("good"));
}

void LoopbackAnalysisTest::jsonError() {
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(
        QByteArray::fromStdString(FormatJsonError("KIVLIB_CARD=\"x\": no\ncard")), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QJsonObject root = document.object();
    // Without a second argument the document has no "result" at all, not an empty one.
    QCOMPARE(root.keys(), QStringList{"error"});
    QCOMPARE(root["error"].toString(), QString("KIVLIB_CARD=\"x\": no\ncard"));

    // A run's document says how it ended beside why.
    document = QJsonDocument::fromJson(
        QByteArray::fromStdString(FormatJsonError("ended by SIGTERM", "STOPPED")), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    // QJsonObject returns its keys sorted, so this checks which keys are there and not the order
    // they were written in.
    QCOMPARE(document.object().keys(), (QStringList{"error", "result"}));
    QCOMPARE(document.object()["result"].toString(), QString("STOPPED"));
}

// Runs the slots with a core application and no display. The moc file is included after it because
// the class with Q_OBJECT is defined in this source file rather than in a header.
QTEST_GUILESS_MAIN(LoopbackAnalysisTest)
#include "tst_loopback_analysis.moc"
