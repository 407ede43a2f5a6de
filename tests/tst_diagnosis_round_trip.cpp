// The diagnosis run in-process against the simulated card: every fault the cable model can
// carry must come back named exactly, in both directions.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <array>
#include <numeric>
#include <random>

#include "card/card_io.h"
#include "card/chooser/card_chooser.h"
#include "card/linux/start/real_card.h"
#include "card/messages.h"
#include "card/port_library.h"
#include "card/sim/cable_faults.h"
#include "diagnose/diagnose_command.h"
#include "tests/child_exit.h"
#include "tests/logging_backend.h"
#include "tests/stderr_capture.h"

namespace {

// The wanted result for one line. By default it is Good with no partners, so ExpectedVerdicts
// fills in only the lines a fault names, and the rest count as fault-free.
struct Expected {
    Verdict verdict = Verdict::Good;
    std::vector<int> partners;
};

// What the diagnosis must say of each line, in either direction, for faults on disjoint lines
// (shorts may chain into groups).
std::array<Expected, kChannelLines> ExpectedVerdicts(const std::vector<CableFault>& faults) {
    std::array<Expected, kChannelLines> expected{};
    // One label per line; lines with the same label are shorted together. Each line starts alone,
    // labelled with its own number.
    std::array<int, kChannelLines> group{};
    std::iota(group.begin(), group.end(), 0);
    for (const auto& fault : faults) {
        switch (fault.kind) {
            // An open line and one stuck at 1 are expected to read the same, so the two fault
            // kinds share one verdict.
            case FaultKind::Open:
            case FaultKind::Stuck1:
                expected[fault.line] = {Verdict::ReadsHigh, {}};
                break;
            case FaultKind::Stuck0:
                expected[fault.line] = {Verdict::ReadsLow, {}};
                break;
            case FaultKind::Swap:
                // Each end of a swap names the other, so one fault sets two entries.
                expected[fault.line] = {Verdict::Crossed, {fault.partner}};
                expected[fault.partner] = {Verdict::Crossed, {fault.line}};
                break;
            case FaultKind::Short: {
                int from = group[fault.partner];
                int to = group[fault.line];
                for (int& g : group) {
                    g = g == from ? to : g;
                }
                break;
            }
        }
    }
    for (int line = 0; line < kChannelLines; ++line) {
        std::vector<int> others;
        for (int other = 0; other < kChannelLines; ++other) {
            if (other != line && group[other] == group[line]) {
                others.push_back(other);
            }
        }
        // A line alone in its group keeps what the switch gave it. The overwrite loses nothing as
        // long as no line has both a short and another kind of fault.
        if (!others.empty()) {
            expected[line] = {Verdict::Shorted, others};
        }
    }
    return expected;
}

// Empty when the report holds exactly the expected verdicts for the directions asked for.
std::string Mismatches(const DiagnosisReport& report, const std::vector<Channel>& directions,
                       const std::array<Expected, kChannelLines>& expected) {
    // The count must match before the loop, which uses i / kChannelLines as an index into
    // directions. The check also turns the empty report that Diagnose returns for a card not found
    // into a message.
    if (report.lines.size() != directions.size() * kChannelLines) {
        return "got " + std::to_string(report.lines.size()) + " line tests";
    }
    std::string text;
    for (size_t i = 0; i < report.lines.size(); ++i) {
        const LineVerdict& got = report.lines[i];
        int line = static_cast<int>(i % kChannelLines);
        Channel driving = directions[i / kChannelLines];
        const Expected& want = expected[line];
        // Line and direction are compared as well, so the right verdicts in the wrong order still
        // count as a mismatch.
        if (got.line != line || got.driving != driving || got.verdict != want.verdict ||
            got.partners != want.partners) {
            // Mismatches are collected instead of stopping at the first, so a failure shows the
            // whole pattern of wrong lines.
            text += "line " + std::to_string(line) + " direction " +
                    std::to_string(ChannelNumber(driving)) + ": got " +
                    std::string(VerdictName(got.verdict)) + " " + VerdictExplanation(got) +
                    ", want " + std::string(VerdictName(want.verdict)) + "; ";
        }
    }
    return text;
}

// Sets up the port library for `card` and diagnoses it, as the program does.
DiagnosisReport Diagnose(const std::string& card, const DiagnoseOptions& options = {}) {
    OpenSimulatedPortLibrary({card, std::nullopt, std::nullopt});
    const CardOpening opened = OpenCard();
    // A card that did not open gives an empty report. Mismatches rejects that by its size, so it
    // cannot pass for a good one.
    if (!opened.cardFound) {
        return {};
    }
    return DiagnoseLoopback(opened.facts.base, options, opened.message);
}

// Gives one string per port access. A trace that cannot be opened gives the same empty list as a
// trace without entries.
QStringList TraceLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // Empty parts are skipped so that the newline ending the last entry does not add one to the
    // number of accesses.
    return QString::fromLatin1(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// "out 0x303 0x80" from a trace line, without its time.
QString Access(const QString& traceLine) {
    // Keeps what follows the first space, so the part that varies from run to run is gone and the
    // rest can be compared as text.
    return traceLine.section(' ', 1);
}

// A card whose port access fails at the `failAt`-th access (counting from 1), as /dev/port
// answering EIO or a Comedi call refused would; the others read back what was written.
class FailingBackend final : public PortBackend {
  public:
    // Accesses are numbered from 1, so a failAt of 0 matches none of them.
    explicit FailingBackend(int failAt) : failAt_(failAt) {}
    uint8_t In(int offset) override {
        // Counting comes before the latch is used, here and in Out, so a failing access is
        // reported ahead of its effect. The offset must be 0 to 7, as latches_ has eight entries.
        Count("reading", offset);
        return latches_[offset];
    }
    void Out(int offset, uint8_t value) override {
        Count("writing", offset);
        latches_[offset] = value;
    }

  private:
    void Count(const char* what, int offset) {
        // The comparison is for equality after the increment, so one access of the run is
        // reported. With failAt 6 and a read at offset 0 the text starts "reading port 0x300". The
        // base is fixed here and has to agree with facts.base in failedPortAccessIsNoVerdict.
        if (++accesses_ == failAt_) {
            EndOnPortFailure(std::string(what) + " port " + HexPort(0x300 + offset) +
                             " through /dev/port failed: Input/output error");
        }
    }
    int failAt_;
    // Shared by In and Out, so reads and writes are numbered in one sequence.
    int accesses_ = 0;
    std::array<uint8_t, 8> latches_{};
};

}  // namespace

// Qt Test runs the private slots in turn. A slot ending in _data fills a table, and the slot of
// the same name without the ending runs once per row. Some slots compare a DiagnosisReport
// directly; others run the command and look at its exit status, output and port trace. They all
// work on the one installed port library.
class DiagnosisRoundTripTest : public QObject {
    Q_OBJECT
  private slots:
    // Qt Test calls this after each test function and each data row, also when a check failed, so
    // the port library installed by one case is not left for the next.
    void cleanup() { ResetPortLibrary(); }
    void singleFault_data();
    void singleFault();
    void randomFaultsOnDisjointLines();
    void faultFreeCard();
    void badSettingsTouchNoPort_data();
    void badSettingsTouchNoPort();
    void unreachableCardTouchesNoPort_data();
    void unreachableCardTouchesNoPort();
    void portAccesses_data();
    void portAccesses();
    void jsonOutput_data();
    void jsonOutput();
    void humanOutput();
    void failedPortAccessIsNoVerdict_data();
    void failedPortAccessIsNoVerdict();
};

void DiagnosisRoundTripTest::singleFault_data() {
    QTest::addColumn<QString>("faults");
    for (const char* kind : {"open", "stuck0", "stuck1"}) {
        // Eight lines make a port, so 7, 8, 15 and 16 lie on both sides of the port boundaries,
        // and 0 and 23 are the ends of the range.
        for (int line : {0, 23, 7, 8, 15, 16}) {
            QString fault = QString("%1=%2").arg(kind).arg(line);
            QTest::newRow(qPrintable(fault)) << fault;
        }
    }
    for (const char* kind : {"short", "swap"}) {
        // The pairs cover both ends of the range, neighbours across and within a port, and 12+3,
        // which names the higher line first.
        for (const char* lines : {"0+23", "7+8", "15+16", "0+1", "22+23", "12+3"}) {
            QString fault = QString("%1=%2").arg(kind, lines);
            QTest::newRow(qPrintable(fault)) << fault;
        }
    }
    QTest::newRow("three-way short across a port") << "short=6+7,short=7+8";
}

void DiagnosisRoundTripTest::singleFault() {
    QFETCH(QString, faults);
    // The same text is parsed here for the expectation and given to the simulated card below. The
    // check that follows must pass before parsed.value is dereferenced.
    Result<std::vector<CableFault>> parsed = ParseCableFaults(faults.toStdString());
    QVERIFY(parsed.ok());
    DiagnosisReport report = Diagnose("sim:" + faults.toStdString());
    std::string wrong =
        Mismatches(report, {Channel::One, Channel::Two}, ExpectedVerdicts(*parsed.value));
    QVERIFY2(wrong.empty(), wrong.c_str());
    QVERIFY(FaultyLineTests(report) > 0);
    // Status 1 stands for a diagnosis that ran and found faults; a fault-free card gives 0, and
    // one that cannot be used gives 2.
    QCOMPARE(DiagnosisExitStatus(report), 1);
}

void DiagnosisRoundTripTest::randomFaultsOnDisjointLines() {
    // A fixed first seed makes the 200 cases the same on each run. The standard leaves the results
    // of std::shuffle and the distributions to the library, so a seed repeats its case only with
    // the same standard library.
    constexpr uint32_t kFirstSeed = 20261222;
    for (uint32_t seed = kFirstSeed; seed < kFirstSeed + 200; ++seed) {
        std::mt19937 random(seed);
        // Faults take their lines from the front of a shuffled list of all lines, so no two
        // independent faults share one, as ExpectedVerdicts requires.
        std::vector<int> lines(kChannelLines);
        std::iota(lines.begin(), lines.end(), 0);
        std::shuffle(lines.begin(), lines.end(), random);
        auto next = lines.begin();
        std::vector<CableFault> faults;
        int count = std::uniform_int_distribution<int>(1, 8)(random);
        // The last case needs three lines, so at least three must be left before any case is
        // drawn. Eight faults of three lines use exactly 24, so with 24 lines the loop reaches its
        // full count.
        for (int i = 0; i < count && lines.end() - next >= 3; ++i) {
            switch (std::uniform_int_distribution<int>(0, 5)(random)) {
                case 0:
                    faults.push_back({FaultKind::Open, *next++});
                    break;
                case 1:
                    faults.push_back({FaultKind::Stuck0, *next++});
                    break;
                case 2:
                    faults.push_back({FaultKind::Stuck1, *next++});
                    break;
                case 3:
                    faults.push_back({FaultKind::Short, next[0], next[1]});
                    next += 2;
                    break;
                case 4:
                    faults.push_back({FaultKind::Swap, next[0], next[1]});
                    next += 2;
                    break;
                default:  // a chain of two shorts: three lines bridged
                    // The middle line is in both shorts, which makes one group of three, so each
                    // of the lines must name the other two as partners.
                    faults.push_back({FaultKind::Short, next[0], next[1]});
                    faults.push_back({FaultKind::Short, next[1], next[2]});
                    next += 3;
                    break;
            }
        }
        // The faults reach the card as text, while the expectation comes from the structures. A
        // fault that changes its meaning on the way through the text therefore shows up as a
        // mismatch.
        std::string text = FormatCableFaults(faults);
        QVERIFY2(ParseCableFaults(text).ok(), text.c_str());
        std::string wrong = Mismatches(Diagnose("sim:" + text), {Channel::One, Channel::Two},
                                       ExpectedVerdicts(faults));
        std::string message = "seed " + std::to_string(seed);
        // The message carries the seed and the complete card setting, so a failing case can be run
        // again by itself.
        message.append(", KIVLIB_CARD=sim:").append(text).append(": ").append(wrong);
        QVERIFY2(wrong.empty(), message.c_str());
    }
}

void DiagnosisRoundTripTest::faultFreeCard() {
    DiagnosisReport report = Diagnose("sim");
    QCOMPARE(report.lines.size(), size_t{48});
    QCOMPARE(GoodLineTests(report), 48);
    QCOMPARE(DiagnosisExitStatus(report), 0);

    // The library is set up again and the diagnosis now runs through RunDiagnosis, which adds what
    // Diagnose leaves out: the printed text and the exit status.
    OpenSimulatedPortLibrary({"sim", std::nullopt, std::nullopt});
    CommandOutcome outcome = RunDiagnosis({});
    QCOMPARE(outcome.exitStatus, 0);
    QVERIFY(outcome.err.empty());
    QVERIFY2(outcome.out.find("48 line tests (24 lines, 2 directions): 48 good, 0 faulty\n") !=
                 std::string::npos,
             outcome.out.c_str());
}

void DiagnosisRoundTripTest::badSettingsTouchNoPort_data() {
    QTest::addColumn<QString>("card");
    QTest::newRow("unknown fault kind") << "sim:bogus=1";
    // Lines are numbered 0 to 23, so 24 is the first number out of range.
    QTest::newRow("line out of range") << "sim:open=24";
    QTest::newRow("line paired with itself") << "sim:short=3+3";
    QTest::newRow("two faults on a line") << "sim:open=1,stuck0=1";
    QTest::newRow("empty fault list") << "sim:";
    QTest::newRow("no card configured") << "";
    QTest::newRow("real card not supported") << "isa";
}

void DiagnosisRoundTripTest::badSettingsTouchNoPort() {
    QFETCH(QString, card);
    QTemporaryDir dir;
    QString trace = dir.filePath("ports.log");
    // The trace path is given although no access is expected: an access made in spite of the bad
    // setting would be written there and fail the last check.
    OpenPortLibraryFromSettings({card.toStdString(), std::nullopt, trace.toStdString()},
                                RealCardHost());
    // Capture starts after the library is set up, so the text counted below was written by
    // RunDiagnosis or later.
    StderrCapture err;
    CommandOutcome outcome = RunDiagnosis({});
    QCOMPARE(outcome.exitStatus, 2);
    QVERIFY(outcome.out.empty());
    // The captured text is taken before OpenCard is called again for the reason, so that call
    // cannot add to the count.
    const QString said = QString::fromStdString(err.Text());
    const std::string reason = OpenCard().message;
    // An empty reason would make the count below meaningless, because an empty string is found at
    // each position.
    QVERIFY(!reason.empty());
    // Said once, by the port library.
    QCOMPARE(outcome.err, std::string());
    QCOMPARE(said.count(QString::fromStdString(reason)), 1);
    QCOMPARE(TraceLines(trace), QStringList{});
}

void DiagnosisRoundTripTest::unreachableCardTouchesNoPort_data() {
    QTest::addColumn<bool>("portsOpen");
    QTest::newRow("port access refused") << false;
    QTest::newRow("card not found") << true;
}

void DiagnosisRoundTripTest::unreachableCardTouchesNoPort() {
    QFETCH(bool, portsOpen);
    // The log is shared with the card, so it can still be read after the card has been moved into
    // the port library.
    auto log = std::make_shared<AccessLog>();
    CardAccess access = LoggingCard(log, 0x300);
    // LoggingCard supplies a card that records its accesses; only its state and message are
    // changed. An access that ignored the state would therefore appear in the log.
    access.state = portsOpen ? CardState::NotFound : CardState::PortsClosed;
    access.message = "no card answers";
    InstallPortLibrary(std::move(access));
    StderrCapture err;
    CommandOutcome outcome = RunDiagnosis({});
    QCOMPARE(outcome.exitStatus, 2);
    QCOMPARE(outcome.err, std::string());
    QCOMPARE(QString::fromStdString(err.Text()),
             QString("tst_diagnosis_round_trip: no card answers\n"));
    QVERIFY(log->empty());
}

void DiagnosisRoundTripTest::portAccesses_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("accesses");
    QTest::addColumn<QString>("first");
    QTest::addColumn<int>("lastDriven");  // first port of the channel that drove last
    // Each driving chip is first checked for an answer: 2 + 6 * 3 accesses.
    QTest::newRow("both directions")
        << QStringList{} << 2 * 20 + 2 * (2 + 6 * 50) + 3 << "out 0x303 0x80" << 0x304;
    // One direction takes 20 accesses for the check, 2 control words, 6 * 50 for the patterns and
    // 3 closing writes: 325 in all. With both directions all but the closing writes double, which
    // gives 647.
    QTest::newRow("channel 1 drives")
        << QStringList{"--direction", "1"} << 20 + 2 + 6 * 50 + 3 << "out 0x303 0x80" << 0x300;
    QTest::newRow("channel 2 drives")
        << QStringList{"--direction", "2"} << 20 + 2 + 6 * 50 + 3 << "out 0x307 0x80" << 0x304;
    // Repeating multiplies only the patterns, 50 to 150 per direction; the checks, control words
    // and closing writes are not repeated. The total is 40 + 2 * 902 + 3 = 1847.
    QTest::newRow("three rounds") << QStringList{"--repeat", "3"} << 2 * 20 + 2 * (2 + 6 * 150) + 3
                                  << "out 0x303 0x80" << 0x304;
}

void DiagnosisRoundTripTest::portAccesses() {
    QFETCH(QStringList, args);
    QFETCH(int, accesses);
    QFETCH(QString, first);
    QFETCH(int, lastDriven);
    std::vector<std::string> arguments;
    for (const QString& arg : args) {
        arguments.push_back(arg.toStdString());
    }
    QTemporaryDir dir;
    QString trace = dir.filePath("ports.log");
    // The port library is set up in the callback handed to the command. It captures trace by
    // reference, which is still alive while the command runs.
    CommandOutcome outcome = RunDiagnoseCommand(arguments, [&trace] {
        OpenPortLibraryFromSettings({"sim:open=3", std::nullopt, trace.toStdString()},
                                    RealCardHost());
        return true;
    });
    QCOMPARE(outcome.exitStatus, 1);
    QStringList lines = TraceLines(trace);
    // QCOMPARE leaves the function on a difference, so an empty trace does not get as far as
    // lines[0] or the last three entries.
    QCOMPARE(lines.size(), accesses);
    QCOMPARE(Access(lines[0]), first);
    for (const QString& line : lines) {
        bool ok = false;
        // Field 2 of a trace line, after the time and the direction word, is the port. Base 16
        // accepts the 0x prefix.
        int port = line.section(' ', 2, 2).toInt(&ok, 16);
        QVERIFY2(ok && port >= 0x300 && port <= 0x307, qPrintable(line));
    }
    // The card is left with its outputs at 0.
    for (int i = 0; i < 3; ++i) {
        // For lastDriven 0x304 the last three entries must be writes of 0x00 to 0x304, 0x305 and
        // 0x306, in that order.
        QCOMPARE(Access(lines[lines.size() - 3 + i]),
                 QString("out 0x%1 0x00").arg(lastDriven + i, 0, 16));
    }
}

void DiagnosisRoundTripTest::jsonOutput_data() {
    QTest::addColumn<QStringList>("args");
    // The order of this list is the order in which the blocks of 24 lines must appear in the
    // document.
    QTest::addColumn<QList<int>>("directions");
    QTest::newRow("both directions") << QStringList{"--json"} << QList<int>{1, 2};
    QTest::newRow("direction 1 only") << QStringList{"--direction", "1", "--json"} << QList<int>{1};
    QTest::newRow("direction 2, repeated")
        << QStringList{"--json", "--direction", "2", "--repeat", "4"} << QList<int>{2};
}

void DiagnosisRoundTripTest::jsonOutput() {
    QFETCH(QStringList, args);
    QFETCH(QList<int>, directions);
    std::vector<std::string> arguments;
    for (const QString& arg : args) {
        arguments.push_back(arg.toStdString());
    }
    CommandOutcome outcome = RunDiagnoseCommand(arguments, [] {
        OpenSimulatedPortLibrary({"sim:open=5,short=8+9,swap=15+16", std::nullopt, std::nullopt});
        return true;
    });
    QCOMPARE(outcome.exitStatus, 1);
    QJsonParseError error;
    QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(outcome.out), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QJsonObject root = document.object();
    // The library stays installed until cleanup, so OpenCard can still be asked for the message
    // that the document must repeat.
    QCOMPARE(root["card"].toString(), QString::fromStdString(OpenCard().message));
    QVERIFY(root["card"].toString().contains("open=5,short=8+9,swap=15+16"));
    QJsonArray lines = root["lines"].toArray();
    QCOMPARE(lines.size(), 24 * directions.size());
    QCOMPARE(root["faulty"].toInt(), 5 * static_cast<int>(directions.size()));
    QCOMPARE(root["good"].toInt(), 19 * static_cast<int>(directions.size()));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QJsonObject line = lines[i].toObject();
        int number = static_cast<int>(i % 24);
        QCOMPARE(line["line"].toInt(), number);
        QCOMPARE(line["port"].toString(), QString(QChar('A' + number / 8)));
        QCOMPARE(line["bit"].toInt(), number % 8);
        QCOMPARE(line["direction"].toInt(), directions[i / 24]);
        // Both keys must be present on good lines too, where partner is null.
        QVERIFY(line.contains("verdict") && line.contains("partner"));
        QString verdict = line["verdict"].toString();
        QJsonValue partner = line["partner"];
        switch (number) {
            case 5:
                QCOMPARE(verdict, QString("reads-high"));
                QVERIFY(partner.isNull());
                break;
            case 8:
            case 9:
                QCOMPARE(verdict, QString("shorted"));
                // 17 - number maps 8 to 9 and 9 to 8; 31 - number below does the same for 15 and
                // 16. The default of -1 keeps a missing or null partner from matching.
                QCOMPARE(partner.toInt(-1), 17 - number);
                break;
            case 15:
            case 16:
                QCOMPARE(verdict, QString("crossed"));
                QCOMPARE(partner.toInt(-1), 31 - number);
                break;
            default:
                QCOMPARE(verdict, QString("good"));
                QVERIFY(partner.isNull());
        }
    }
}

void DiagnosisRoundTripTest::humanOutput() {
    OpenSimulatedPortLibrary({"sim:stuck1=16,swap=7+8", std::nullopt, std::nullopt});
    CommandOutcome outcome = RunDiagnosis({});
    QCOMPARE(outcome.exitStatus, 1);
    QString text = QString::fromStdString(outcome.out);
    QVERIFY2(text.startsWith(
                 "FAIL\nCard: simulated card at 0x300 with cable faults stuck1=16,swap=7+8\n"),
             qPrintable(text));
    // Each pattern is tied to whole lines by its newlines, while the column widths are left open.
    // The rows show a faulty line once per driving direction.
    for (const char* row :
         {R"(\n +7  1A\.7  1 +crossed +8\n)", R"(\n +8  1B\.0  1 +crossed +7\n)",
          R"(\n +16  1C\.0  1 +reads-high +-\n)", R"(\n +7  2A\.7  2 +crossed +8\n)",
          R"(\n +16  2C\.0  2 +reads-high +-\n)"}) {
        QVERIFY2(text.contains(QRegularExpression(row)), qPrintable(row + ("\n" + text)));
    }
    // Here the two directions are merged into one sentence per wire, ahead of the table of single
    // tests.
    QVERIFY2(text.contains("\nFaulty wires:\n"
                           "line 7 (A.7): crossed with 8 (B.0) from both ends: the cable crosses "
                           "the wires\n"
                           "line 8 (B.0): crossed with 7 (A.7) from both ends: the cable crosses "
                           "the wires\n"
                           "line 16 (C.0): reads high from both ends: an open wire or stuck high\n"
                           "\nFaulty line tests:\n"),
             qPrintable(text));
    // Three faulty lines, 7, 8 and 16, leave 21 of 24 wires good; over two directions that is 6
    // faulty tests and 42 good ones.
    QVERIFY2(text.endsWith("\n24 wires: 21 good, 3 faulty\n"
                           "48 line tests (24 lines, 2 directions): 42 good, 6 faulty\n"),
             qPrintable(text));
}

void DiagnosisRoundTripTest::failedPortAccessIsNoVerdict_data() {
    QTest::addColumn<int>("failAt");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QString>("reason");
    // The check that a card answers: 2 control words, 3 writes, then the first read.
    QTest::newRow("first read, JSON")
        << 6 << true << "reading port 0x300 through /dev/port failed: Input/output error";
    QTest::newRow("first read, table")
        << 6 << false << "reading port 0x300 through /dev/port failed: Input/output error";
    // Past both checks (40 accesses) and the second direction's control words: a pattern's read.
    QTest::newRow("during the patterns, JSON")
        << 46 << true << "reading port 0x304 through /dev/port failed: Input/output error";
    // The two checks take accesses 1 to 40 and two control words follow, so access 43 is the first
    // pattern write, at port 0x300. Three writes later, access 46 is the first read, at port
    // 0x304.
    QTest::newRow("a write, table")
        << 43 << false << "writing port 0x300 through /dev/port failed: Input/output error";
}

// A port access that fails is a card that could not be reached: exit status 2, the reason and
// (with --json) the error document; never "faults found" with an empty report.
void DiagnosisRoundTripTest::failedPortAccessIsNoVerdict() {
    QFETCH(int, failAt);
    QFETCH(bool, json);
    QFETCH(QString, reason);
    // The failure is expected to end the process that runs the diagnosis, so it runs in a child,
    // and the exit status and both output streams are examined from here.
    ChildExit ended = RunInChild([&] {
        CardFacts facts;
        facts.base = 0x300;
        InstallPortLibrary(CardFound(std::move(facts),
                                     "card at 0x300, ports reached through /dev/port",
                                     std::make_unique<FailingBackend>(failAt)));
        DiagnoseOptions options;
        options.json = json;
        RunDiagnosis(options);
    });
    QVERIFY(ended.exited);
    QCOMPARE(ended.status, 2);
    const QString why = "the card could not be reached: " + reason;
    QCOMPARE(QString::fromStdString(ended.stderrText),
             QString("dio-loopback-diagnose: " + why + "\n"));
    // With --json the reason goes to both streams: the plain line on standard error is required in
    // either case, and standard output holds the document.
    if (json) {
        QJsonParseError error{};
        QJsonDocument document =
            QJsonDocument::fromJson(QByteArray::fromStdString(ended.stdoutText), &error);
        QVERIFY2(error.error == QJsonParseError::NoError, ended.stdoutText.c_str());
        // Beside why, how the run ended and what became of its record (none is set up here).
        QCOMPARE(document.object(),
                 (QJsonObject{
                     {"error", why},
                     {"result", "CARD-LOST"},
                     {"record", QJsonObject{{"kept", false}, {"why", "no history is set up"}}}}));
    } else {
        QCOMPARE(ended.stdoutText, std::string());
    }
}

QTEST_GUILESS_MAIN(DiagnosisRoundTripTest)
#include "tst_diagnosis_round_trip.moc"
