// The diagnosis program's command line: its options, and the built program run as a test
// station runs it.
#include <signal.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "diagnose/diagnose_command.h"
#include "tests/diagnose_program.h"

// The tests work at two levels: ParseDiagnoseOptions and RunDiagnoseCommand are called in this
// process, and the built program is run as a child whose exit status, output, error text and port
// trace are examined. RunProgram serves for plain runs; the tests that need a shell, a special
// output file or a signal set up a QProcess themselves. Qt Test runs a slot once for each row
// filled in by the slot of the same name ending in _data.
class DiagnoseCommandTest : public QObject {
    Q_OBJECT
  private slots:
    void optionsUnderstood_data();
    void optionsUnderstood();
    void optionsRefused_data();
    void optionsRefused();
    void refusedCommandLineReachesNoCard();
    void privilegeGivenUpBeforeTheHistory_data();
    void privilegeGivenUpBeforeTheHistory();
    void privilegeThatCannotBeGivenUp();
    void help_data();
    void help();
    void version();
    void exitStatus_data();
    void exitStatus();
    void listFromTheProgram();
    void librariesLoadedWhenNeeded_data();
    void librariesLoadedWhenNeeded();
    void jsonFromTheProgram();
    void reportThatCannotBeWritten_data();
    void reportThatCannotBeWritten();
    void closedStandardStreams_data();
    void closedStandardStreams();
    void closedOutputPipe();
    void endedBySignal_data();
    void endedBySignal();
};

// Each row gives the expected value of five options, not just of the one it sets, so an option
// that disturbs another is caught. The first row fixes the defaults: both directions, one round,
// no JSON.
void DiagnoseCommandTest::optionsUnderstood_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QList<int>>("directions");
    QTest::addColumn<int>("repeat");
    QTest::addColumn<bool>("help");
    QTest::addColumn<bool>("version");
    QTest::newRow("nothing") << QStringList{} << false << QList<int>{1, 2} << 1 << false << false;
    QTest::newRow("json") << QStringList{"--json"} << true << QList<int>{1, 2} << 1 << false
                          << false;
    QTest::newRow("direction 1") << QStringList{"--direction", "1"} << false << QList<int>{1} << 1
                                 << false << false;
    QTest::newRow("direction 2") << QStringList{"--direction", "2"} << false << QList<int>{2} << 1
                                 << false << false;
    QTest::newRow("direction both")
        << QStringList{"--direction", "both"} << false << QList<int>{1, 2} << 1 << false << false;
    QTest::newRow("repeat 1") << QStringList{"--repeat", "1"} << false << QList<int>{1, 2} << 1
                              << false << false;
    QTest::newRow("repeat at its bound")
        << QStringList{"--repeat", "1000"} << false << QList<int>{1, 2} << 1000 << false << false;
    QTest::newRow("everything, any order")
        << QStringList{"--repeat", "7", "--json", "--direction", "2"} << true << QList<int>{2} << 7
        << false << false;
    QTest::newRow("help") << QStringList{"--help"} << false << QList<int>{1, 2} << 1 << true
                          << false;
    QTest::newRow("-h") << QStringList{"-h"} << false << QList<int>{1, 2} << 1 << true << false;
    QTest::newRow("version") << QStringList{"--version"} << false << QList<int>{1, 2} << 1 << false
                             << true;
    QTest::newRow("joined values") << QStringList{"--direction=1", "--repeat=12"} << false
                                   << QList<int>{1} << 12 << false << false;
    QTest::newRow("joined and separate")
        << QStringList{"--direction", "both", "--json", "--repeat=3"} << true << QList<int>{1, 2}
        << 3 << false << false;
}

void DiagnoseCommandTest::optionsUnderstood() {
    QFETCH(QStringList, args);
    QFETCH(bool, json);
    QFETCH(QList<int>, directions);
    QFETCH(int, repeat);
    QFETCH(bool, help);
    QFETCH(bool, version);
    Result<DiagnoseOptions> parsed = ParseDiagnoseOptions(Arguments(args));
    QVERIFY2(parsed.ok(), parsed.failure.error.c_str());
    QCOMPARE(parsed.value->json, json);
    // The channels are turned into numbers so they can be compared with the table. The list's
    // order counts too: both directions must come as 1, then 2.
    QList<int> got;
    for (Channel channel : parsed.value->directions) {
        got.push_back(ChannelNumber(channel));
    }
    QCOMPARE(got, directions);
    QCOMPARE(parsed.value->repeat, repeat);
    QCOMPARE(parsed.value->help, help);
    QCOMPARE(parsed.value->version, version);
}

// The text in why is a fragment to be found in the error, so a row can give as much of the message
// as it wants to pin down. The same rows are tried on the parser and on the built program.
void DiagnoseCommandTest::optionsRefused_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("why");
    QTest::newRow("unknown option") << QStringList{"--verbose"} << "unknown argument \"--verbose\"";
    QTest::newRow("stray word") << QStringList{"sim"} << "unknown argument \"sim\"";
    QTest::newRow("short form") << QStringList{"-j"} << "unknown argument \"-j\"";
    QTest::newRow("unknown option with a value")
        << QStringList{"--verbose=2"} << "unknown argument \"--verbose=2\"";
    QTest::newRow("single dash long form") << QStringList{"-help"} << "unknown argument \"-help\"";
    // An empty joined value is still a value, refused for what it says; --direction with nothing
    // after it is refused for needing one.
    QTest::newRow("joined empty direction")
        << QStringList{"--direction="} << "--direction takes 1, 2 or both, not \"\"";
    QTest::newRow("joined direction 3")
        << QStringList{"--direction=3"} << "--direction takes 1, 2 or both, not \"3\"";
    QTest::newRow("joined repeat 0") << QStringList{"--repeat=0"} << "from 1 to 1000, not \"0\"";
    QTest::newRow("joined value on a flag") << QStringList{"--json=yes"} << "--json takes no value";
    QTest::newRow("joined value on help") << QStringList{"--help=all"} << "--help takes no value";
    QTest::newRow("direction joined and separate")
        << QStringList{"--direction=1", "--direction", "2"} << "given more than once";
    // -h and --help count as the same option, so together they are a repetition.
    QTest::newRow("help and -h") << QStringList{"--help", "-h"} << "given more than once";
    QTest::newRow("empty argument") << QStringList{""} << "unknown argument \"\"";
    QTest::newRow("direction without value") << QStringList{"--direction"} << "needs a value";
    QTest::newRow("direction 3") << QStringList{"--direction", "3"} << "takes 1, 2 or both";
    QTest::newRow("direction 0") << QStringList{"--direction", "0"} << "takes 1, 2 or both";
    QTest::newRow("direction in capitals")
        << QStringList{"--direction", "BOTH"} << "takes 1, 2 or both";
    QTest::newRow("direction twice")
        << QStringList{"--direction", "1", "--direction", "2"} << "given more than once";
    QTest::newRow("repeat without value") << QStringList{"--repeat"} << "needs a value";
    QTest::newRow("repeat 0") << QStringList{"--repeat", "0"} << "from 1 to 1000";
    QTest::newRow("repeat negative") << QStringList{"--repeat", "-1"} << "from 1 to 1000";
    QTest::newRow("repeat signed") << QStringList{"--repeat", "+2"} << "from 1 to 1000";
    QTest::newRow("repeat above bound") << QStringList{"--repeat", "1001"} << "from 1 to 1000";
    // Twenty digits do not fit in 64 bits. The number has to be refused as out of range, not
    // wrapped round to one that might pass.
    QTest::newRow("repeat huge") << QStringList{"--repeat", "99999999999999999999"}
                                 << "from 1 to 1000";
    QTest::newRow("repeat not a number") << QStringList{"--repeat", "two"} << "from 1 to 1000";
    QTest::newRow("repeat trailing junk") << QStringList{"--repeat", "3x"} << "from 1 to 1000";
    QTest::newRow("repeat with space") << QStringList{"--repeat", " 3"} << "from 1 to 1000";
    QTest::newRow("json twice") << QStringList{"--json", "--json"} << "given more than once";
    // With --card alone there is no value; with --card= there is an empty one, and the message
    // then asks for a card instead.
    QTest::newRow("card without value") << QStringList{"--card"} << "--card needs a value";
    QTest::newRow("card empty") << QStringList{"--card="} << "--card needs a card";
    QTest::newRow("card twice") << QStringList{"--card", "sim", "--card=0x300"}
                                << "--card given more than once";
    QTest::newRow("list with a value") << QStringList{"--list=all"} << "--list takes no value";
    QTest::newRow("list and card")
        << QStringList{"--list", "--card", "sim"} << "--list runs no diagnosis: it takes no --card";
    QTest::newRow("list and repeat")
        << QStringList{"--repeat=2", "--list"} << "--list runs no diagnosis: it takes no --repeat";
    QTest::newRow("list and serial")
        << QStringList{"--list", "--serial=A1"} << "--list runs no diagnosis: it takes no --serial";
    QTest::newRow("record and no-record")
        << QStringList{"--record", "--no-record"}
        << "--record and --no-record say opposite things: give one";
    QTest::newRow("record with a value")
        << QStringList{"--record=yes"} << "--record takes no value";
    QTest::newRow("serial twice") << QStringList{"--serial", "A", "--serial=B"}
                                  << "--serial given more than once";
    QTest::newRow("serial without value") << QStringList{"--serial"} << "--serial needs a value";
    // What the operator types is kept and listed: no control character, and a bound.
    QTest::newRow("newline in a serial")
        << QStringList{"--serial", "A1\nPASS"}
        << "--serial holds a control character (U+000A at character 3); it takes printable text "
           "only";
    // The expected fragment ends after the code point. The row above also pins the position, where
    // the newline in the serial is character 3, counting from 1.
    QTest::newRow("terminal escape in a cable")
        << QStringList{"--cable=\x1b[31mC7"} << "--cable holds a control character (U+001B";
    QTest::newRow("tab in a note")
        << QStringList{"--note", "a\tb"} << "--note holds a control character (U+0009";
    QTest::newRow("serial too long") << QStringList{"--serial", QString(101, 'S')}
                                     << "--serial takes at most 100 characters, not 101";
    QTest::newRow("note too long") << QStringList{"--note", QString(1001, 'n')}
                                   << "--note takes at most 1000 characters, not 1001";
    QTest::newRow("report page of another kind")
        << QStringList{"--report", "cable.txt"}
        << "--report writes a .pdf, .svg or .png file, by its name's extension, not \"cable.txt\"";
    QTest::newRow("report page without an extension")
        << QStringList{"--report=cable"} << "--report writes a .pdf, .svg or .png file";
    QTest::newRow("report page, empty") << QStringList{"--report="} << "--report writes a .pdf";
    QTest::newRow("report page without a value") << QStringList{"--report"} << "needs a value";
    QTest::newRow("report page twice")
        << QStringList{"--report", "a.pdf", "--report", "b.pdf"} << "--report given more than once";
    QTest::newRow("report page of the whole history")
        << QStringList{"--history", "--report", "a.pdf"}
        << "--report draws one record's page: it goes with a run or with --show ID";
    QTest::newRow("report page and --list") << QStringList{"--list", "--report", "a.pdf"}
                                            << "--list runs no diagnosis: it takes no --report";
    QTest::newRow("station with a value")
        << QStringList{"--station=1"} << "--station takes no value";
    QTest::newRow("station and a cable's serial")
        << QStringList{"--station", "--cable", "LBC-1"}
        << "--station takes no --cable: each cable's serial is a line of standard input";
    QTest::newRow("station and JSON")
        << QStringList{"--json", "--station"} << "--station takes no --json";
    QTest::newRow("station and a report page")
        << QStringList{"--station", "--report", "a.pdf"}
        << "--station takes no --report: a cable's page is drawn afterwards with --show ID";
    QTest::newRow("station and --list")
        << QStringList{"--station", "--list"} << "--list runs no diagnosis: it takes no --station";
    QTest::newRow("station and the history")
        << QStringList{"--station", "--history"}
        << "--history runs no diagnosis: it takes no --station";
    // Asking for help does not excuse the rest of the line: the unknown argument is still refused.
    QTest::newRow("help with junk") << QStringList{"--help", "--frobnicate"} << "unknown argument";
    // What the user typed is shown escaped and cut short: it cannot garble the terminal or
    // split the one line of refusal.
    QTest::newRow("terminal escape and a newline in an argument")
        << QStringList{"--x\n\x1b[2J"} << "unknown argument \"--x\\x0a\\x1b[2J\"";
    QTest::newRow("long argument")
        << QStringList{QString(5000, 'a')} << "unknown argument \"" + QString(80, 'a') + "...\"";
    QTest::newRow("terminal escape in a direction")
        << QStringList{"--direction=\x1b]0;x\x07"}
        << "--direction takes 1, 2 or both, not \"\\x1b]0;x\\x07\"";
    // The newline is not dropped as trailing space: the value is a 2 plus a line feed, which is
    // refused and shown escaped.
    QTest::newRow("newline in a repeat count")
        << QStringList{"--repeat", "2\n"} << "from 1 to 1000, not \"2\\x0a\"";
}

void DiagnoseCommandTest::optionsRefused() {
    QFETCH(QStringList, args);
    QFETCH(QString, why);
    Result<DiagnoseOptions> parsed = ParseDiagnoseOptions(Arguments(args));
    QVERIFY(!parsed.ok());
    QVERIFY2(QString::fromStdString(parsed.failure.error).contains(why),
             parsed.failure.error.c_str());

    // A card is set because a run that finds none also ends with status 2: with the simulated card
    // within reach, the status cannot come from a missing card.
    ProgramRun run = RunProgram(args, {{"KIVLIB_CARD", "sim"}});
    QCOMPARE(run.exitStatus, 2);
    QCOMPARE(run.out, QString());
    // One line of error and where to look, not the whole usage.
    QStringList lines = run.err.split('\n');
    // Two lines that each end in a newline split into three parts, the last one empty.
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[0].startsWith("dio-loopback-diagnose: "), qPrintable(run.err));
    QVERIFY2(lines[0].contains(why), qPrintable(run.err));
    QCOMPARE(lines[1], QString("Try \"dio-loopback-diagnose --help\" for the options."));
    QCOMPARE(lines[2], QString());
}

// First the command is called in this process with a card opener that sets a flag; it returns
// true, so a command that got that far would carry on. Then the built program is given a trace
// file, which must not even come into being.
void DiagnoseCommandTest::refusedCommandLineReachesNoCard() {
    bool reached = false;
    CommandOutcome outcome = RunDiagnoseCommand({"--repeat", "0"}, [&reached] {
        reached = true;
        return true;
    });
    QCOMPARE(outcome.exitStatus, 2);
    QVERIFY(!reached);

    QTemporaryDir dir;
    QString trace = dir.filePath("ports.log");
    ProgramRun run =
        RunProgram({"--direction", "4"}, {{"KIVLIB_CARD", "sim"}, {"KIVLIB_TRACE", trace}});
    QCOMPARE(run.exitStatus, 2);
    QVERIFY(!QFile::exists(trace));
}

namespace {

// A machine that notes which of its parts the command reached, in order; each part fails, as
// only the order matters here.
DiagnoseMachine NotingMachine(QStringList& reached, bool privilegeGivenUp = true) {
    // The members are filled by position, so this list has to follow the order in which
    // DiagnoseMachine declares them. The lambdas keep a reference to the caller's list, which must
    // outlive the machine. Two parts note nothing: the recording, left at its default, and the one
    // that takes a string_view.
    return DiagnoseMachine{
        [&reached](const DiagnoseOptions&) {
            reached << "card";
            return false;
        },
        [&reached](bool) {
            reached << "list";
            return CommandOutcome{2, {}, {}};
        },
        RunRecording{},
        [&reached](bool) -> Result<HistoryReader> {
            reached << "history";
            return Failure{"no history here"};
        },
        [](std::string_view) {},
        [&reached]() -> Result<SyncReport> {
            reached << "sync";
            return Failure{"no shared history here"};
        },
        [&reached, privilegeGivenUp] {
            // The answer is the caller's choice, so a test can also play a machine on which the
            // privilege cannot be dropped.
            reached << "privilege given up";
            return privilegeGivenUp;
        },
    };
}

}  // namespace

// The history's files and the shared server are reached as the user who ran the program, never
// with the capability it holds for a card's ports; a run and --list keep it until the card is
// reached (or, for --list, to say whether a card's raw ports are within reach).
void DiagnoseCommandTest::privilegeGivenUpBeforeTheHistory_data() {
    // The reached column holds the calls in their full order. For the history, the privilege must
    // be gone before the reader is opened, so it comes first. A run shows just the card, because
    // that step fails and nothing noted here follows it.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("reached");
    const QString privilege = "privilege given up";
    QTest::newRow("--history") << QStringList{"--history"} << QStringList{privilege, "history"};
    QTest::newRow("--history --local")
        << QStringList{"--history", "--local", "--json"} << QStringList{privilege, "history"};
    QTest::newRow("--show") << QStringList{"--show", "0b9c6b1e-8a4e-4f7e-9d1a-2f3c4b5a6d7e"}
                            << QStringList{privilege, "history"};
    QTest::newRow("--show --report")
        << QStringList{"--show", "0b9c6b1e-8a4e-4f7e-9d1a-2f3c4b5a6d7e", "--report", "page.pdf"}
        << QStringList{privilege, "history"};
    // The sync fails here for want of a shared history, and the history reader is not tried after
    // it.
    QTest::newRow("--sync") << QStringList{"--history", "--sync"} << QStringList{privilege, "sync"};
    QTest::newRow("a run") << QStringList{} << QStringList{"card"};
    QTest::newRow("--list") << QStringList{"--list"} << QStringList{"list"};
    // --repeat does not go with --history, and the refusal comes before even the privilege is
    // touched.
    QTest::newRow("a refused command line")
        << QStringList{"--history", "--repeat", "2"} << QStringList{};
}

void DiagnoseCommandTest::privilegeGivenUpBeforeTheHistory() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, reached);
    QStringList noted;
    std::vector<std::string> words;
    for (const QString& arg : args) {
        words.push_back(arg.toStdString());
    }
    RunDiagnoseCommand(words, NotingMachine(noted));
    QCOMPARE(noted, reached);
}

// If the privilege cannot be dropped, the command must stop with status 2 before the history is
// opened: the noted list ends at the attempt. With --json, standard output must still hold one
// JSON object, so a program reading it can parse the failure.
void DiagnoseCommandTest::privilegeThatCannotBeGivenUp() {
    QStringList noted;
    CommandOutcome outcome =
        RunDiagnoseCommand({"--history", "--json"}, NotingMachine(noted, false));
    QCOMPARE(outcome.exitStatus, 2);
    QCOMPARE(noted, QStringList{"privilege given up"});
    QJsonParseError error{};
    QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(outcome.out), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QVERIFY(document.isObject());
}

void DiagnoseCommandTest::help_data() {
    QTest::addColumn<QString>("option");
    QTest::newRow("--help") << "--help";
    QTest::newRow("-h") << "-h";
}

void DiagnoseCommandTest::help() {
    QFETCH(QString, option);
    ProgramRun run = RunProgram({option}, {});
    QCOMPARE(run.exitStatus, 0);
    QCOMPARE(run.err, QString());
    QVERIFY(run.out.startsWith("Usage: dio-loopback-diagnose "));
    for (const char* part : {"--json",
                             "--direction 1|2|both",
                             "--repeat N",
                             "--version",
                             "-h, --help",
                             "--direction=1",
                             "\"1A.5\"",
                             "reads-high",
                             "short to ground",
                             "intermittent",
                             "PASS or FAIL",
                             "Exit status",
                             "{\"error\": \"...\", \"result\": \"...\"}",
                             "--serial TEXT",
                             "--cable TEXT",
                             "--note TEXT",
                             "--record",
                             "--no-record",
                             "KIVLIB_HISTORY=off",
                             "/var/lib/dio-loopback/history.db",
                             "NO-CARD-ANSWERS",
                             "--report FILE",
                             "--station",
                             "--show ID [--json] [--local] [--report FILE]"}) {
        // The fragment doubles as the failure message, so a failing test names the text that is
        // gone from the help.
        QVERIFY2(run.out.contains(part), part);
    }
}

void DiagnoseCommandTest::version() {
    ProgramRun run = RunProgram({"--version"}, {});
    QCOMPARE(run.exitStatus, 0);
    QCOMPARE(run.err, QString());
    // PROJECT_VERSION is a string literal that the compiler joins with its neighbours, so the
    // expected line is fixed at build time. DiagnoseVersion must give the same text as the program
    // prints.
    QCOMPARE(run.out, QString("dio-loopback-diagnose " PROJECT_VERSION "\n"));
    QCOMPARE(QString::fromStdString(DiagnoseVersion()), run.out);
}

void DiagnoseCommandTest::exitStatus_data() {
    // A null string here means that KIVLIB_CARD is left out of the settings given to RunProgram;
    // see the isNull test in exitStatus.
    QTest::addColumn<QString>("card");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("output");  // a part of standard output, or of standard error
    // 24 wires tested in both directions make 48 line tests. With one direction there are 24, and
    // the report then says "1 direction" in the singular.
    QTest::newRow("good cable")
        << "sim" << QStringList{} << 0
        << "\n24 wires: 24 good, 0 faulty\n48 line tests (24 lines, 2 directions): 48 good, 0 "
           "faulty\n";
    QTest::newRow("good cable, one direction")
        << "sim" << QStringList{"--direction", "2"} << 0
        << "\n24 line tests (24 lines, 1 direction): 24 good, 0 faulty\n";
    QTest::newRow("open wire")
        << "sim:open=5" << QStringList{} << 1
        << "\nFaulty wires:\nline 5 (A.5): reads high from both ends: an open wire or stuck "
           "high\n";
    // One open wire is one faulty wire but two faulty line tests, as it fails in both directions:
    // 24 - 1 = 23 wires are good and 48 - 2 = 46 tests are good.
    QTest::newRow("open wire, counts")
        << "sim:open=5" << QStringList{} << 1
        << "\n24 wires: 23 good, 1 faulty\n48 line tests (24 lines, 2 directions): 46 good, 2 "
           "faulty\n";
    // The short makes both of its wires faulty, so three faults give four faulty wires: 5, 6, 8
    // and 9. In one direction that leaves 24 - 4 = 20 good line tests.
    QTest::newRow("four wire faults")
        << "sim:open=5,stuck0=6,short=8+9" << QStringList{"--direction=2"} << 1
        << "\n24 wires: 20 good, 4 faulty\n24 line tests (24 lines, 1 direction): 20 good, 4 "
           "faulty\n";
    QTest::newRow("open wire, repeated") << "sim:open=5" << QStringList{"--repeat", "5"} << 1
                                         << "   5  2A.5  2          reads-high    -\n";
    QTest::newRow("settings refused")
        << "sim:bogus=1" << QStringList{} << 2
        << "dio-loopback-diagnose: KIVLIB_CARD=sim:bogus=1: cable fault \"bogus=1\": unknown "
           "fault kind";
    QTest::newRow("no card found")
        << QString() << QStringList{} << 2 << "dio-loopback-diagnose: no card found by itself";
    QTest::newRow("no card found, json") << QString() << QStringList{"--json"} << 2
                                         << "dio-loopback-diagnose: no card found by itself";
    // KIVLIB_CARD names a port address and --card a simulated cable with one open wire: the count
    // of 23 good wires shows which of them was used.
    QTest::newRow("--card wins over KIVLIB_CARD")
        << "0x300" << QStringList{"--card", "sim:open=5"} << 1 << "\n24 wires: 23 good, 1 faulty\n";
    QTest::newRow("--card refused")
        << "sim" << QStringList{"--card=sim:bogus=1"} << 2
        << "dio-loopback-diagnose: KIVLIB_CARD=sim:bogus=1: cable fault \"bogus=1\"";
    QTest::newRow("settings refused, json")
        << "sim:open=99" << QStringList{"--json", "--direction=2"} << 2
        << "dio-loopback-diagnose: KIVLIB_CARD=sim:open=99: ";
}

void DiagnoseCommandTest::exitStatus() {
    QFETCH(QString, card);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, output);
    QTemporaryDir dir;
    QString trace = dir.filePath("ports.log");
    QMap<QString, QString> settings{{"KIVLIB_TRACE", trace}};
    if (!card.isNull()) {
        settings.insert("KIVLIB_CARD", card);
    }
    ProgramRun run = RunProgram(args, settings);
    QCOMPARE(run.exitStatus, status);
    if (status == 2) {
        QVERIFY2(run.err.contains(output), qPrintable(run.err));
        QCOMPARE(run.err.count('\n'), 1);  // the reason, once
        QCOMPARE(FileContents(trace), QByteArray());
        if (!args.contains("--json")) {
            QCOMPARE(run.out, QString());
            return;
        }
        // A test station reading the JSON gets a document saying why there is no diagnosis.
        QJsonParseError error;
        QJsonObject root = QJsonDocument::fromJson(run.out.toUtf8(), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(root.keys(), (QStringList{"error", "result"}));
        QCOMPARE(root["result"].toString(), QString("NOT-TESTED"));
        // The same reason as on standard error, where the port library gave it.
        const QString reason = output.section(": ", 1);
        // section drops what stands before the first colon and space: the program's name from the
        // expected text, and below, the words "the card could not be reached" from the JSON error.
        // "KIVLIB_CARD=sim:open=99" stays whole, as no space follows its colon. What is left must
        // be the same reason in both places.
        const QString why = root["error"].toString();
        QVERIFY2(why.startsWith("the card could not be reached: " + reason), qPrintable(run.out));
        QVERIFY2(run.err.contains(why.section(": ", 1)), qPrintable(run.err));
    } else {
        // The report opens with the verdict, and the exit status must agree with it: 0 with PASS,
        // 1 with FAIL.
        QVERIFY2(run.out.startsWith(status == 0 ? "PASS\nCard: simulated card at 0x300"
                                                : "FAIL\nCard: simulated card at 0x300"),
                 qPrintable(run.out));
        QVERIFY2(run.out.contains(output), qPrintable(run.out));
        QCOMPARE(run.err, QString());
        // The run ends with a word of zeros on the driving channel.
        QList<QByteArray> lines = FileContents(trace).split('\n');
        // The trace ends in a newline, so the last piece of the split is empty and the last access
        // is the one before it. The rows that get here run direction 2 last, so the driving
        // channel is at 0x304 to 0x306, and 0x306 gets the final zero.
        QVERIFY(lines.size() > 4);
        QVERIFY(lines[lines.size() - 2].endsWith(" out 0x306 0x00"));
    }
}

// --list looks, and touches no card: whatever this machine has, it says what it looked at and
// what a run with no setting would use.
// libpq and cairo, and the dozens of libraries behind them, are loaded by the runs that send a
// record to a shared history or draw a page, not by every run: the loader's own account of the
// files it loaded (LD_DEBUG=files) says which.
void DiagnoseCommandTest::librariesLoadedWhenNeeded_data() {
    // The shared column says whether the run is pointed at a shared history; libpq and cairo say
    // whether that library must, or must not, appear among the loaded files.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("shared");
    QTest::addColumn<bool>("libpq");
    QTest::addColumn<bool>("cairo");
    QTest::newRow("--version") << QStringList{"--version"} << false << false << false;
    QTest::newRow("a run") << QStringList{} << false << false << false;
    QTest::newRow("a run recorded") << QStringList{"--record"} << false << false << false;
    QTest::newRow("a run with its page")
        << QStringList{"--report", "page.pdf"} << false << false << true;
    QTest::newRow("a run sent to a shared history")
        << QStringList{"--record"} << true << true << false;
}

void DiagnoseCommandTest::librariesLoadedWhenNeeded() {
    QFETCH(QStringList, args);
    QFETCH(bool, shared);
    QFETCH(bool, libpq);
    QFETCH(bool, cairo);
    QTemporaryDir dir;
    // The row's bare file name is moved into the temporary directory, so the page is not left in
    // the working directory.
    for (QString& arg : args) {
        if (arg == "page.pdf") {
            arg = dir.filePath(arg);
        }
    }
    // LD_DEBUG makes the dynamic loader write to standard error, so err cannot be expected to be
    // empty here. The history file is a temporary one, which keeps --record away from the user's
    // own.
    QMap<QString, QString> settings{{"KIVLIB_CARD", "sim"},
                                    {"KIVLIB_HISTORY", dir.filePath("history.db")},
                                    {"LD_DEBUG", "files"}};
    if (shared) {
        // A server that is not there: the record stays unsent, but libpq was needed to learn it.
        QFile connection(dir.filePath("shared.conf"));
        QVERIFY(connection.open(QIODevice::WriteOnly));
        // libpq takes a host that begins with a slash as the directory of a Unix socket. This
        // directory does not exist, so the connection fails locally, with no network involved.
        connection.write("host=" + dir.filePath("no-server").toUtf8() + " dbname=bench\n");
        connection.close();
        QVERIFY(connection.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        settings.insert("KIVLIB_HISTORY_SHARED", connection.fileName());
    }
    ProgramRun run = RunProgram(args, settings);
    // A record that could not be sent does not change the verdict on the cable: the status stays 0
    // in the shared row as well.
    QCOMPARE(run.exitStatus, 0);
    QCOMPARE(run.err.contains("file=libpq.so.5"), libpq);
    QCOMPARE(run.err.contains("file=libcairo.so.2"), cairo);
}

void DiagnoseCommandTest::listFromTheProgram() {
    QTemporaryDir dir;
    QString trace = dir.filePath("ports.log");
    // What is listed depends on the machine the test runs on, so the checks stop at the fixed
    // wording and, for JSON, at which members there are and whether they are arrays.
    ProgramRun run = RunProgram({"--list"}, {{"KIVLIB_TRACE", trace}});
    QCOMPARE(run.exitStatus, 0);
    QVERIFY2(run.out.contains("\nLooked at:\n  Comedi devices: "), qPrintable(run.out));
    QVERIFY2(run.out.contains("\nWith KIVLIB_CARD unset, a run uses "), qPrintable(run.out));
    QVERIFY(!QFile::exists(trace));

    run = RunProgram({"--json", "--list"}, {{"KIVLIB_CARD", "sim"}});
    QCOMPARE(run.exitStatus, 0);
    QJsonParseError error;
    QJsonObject root = QJsonDocument::fromJson(run.out.toUtf8(), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QVERIFY(root["cards"].isArray());
    QVERIFY(root.contains("chosen"));
    QVERIFY(root["looked"].isArray());
}

void DiagnoseCommandTest::jsonFromTheProgram() {
    // Wire 23 is stuck low and wires 0 and 1 touch: three faulty wires, each failing in both
    // directions, so 6 of the 48 line tests are faulty and 42 are good.
    ProgramRun run = RunProgram({"--json"}, {{"KIVLIB_CARD", "sim:stuck0=23,short=0+1"}});
    QCOMPARE(run.exitStatus, 1);
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(run.out.toUtf8(), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QJsonObject root = document.object();
    QCOMPARE(root["card"].toString(),
             QString("simulated card at 0x300 with cable faults stuck0=23,short=0+1"));
    QJsonArray lines = root["lines"].toArray();
    QCOMPARE(lines.size(), 48);
    QCOMPARE(root["good"].toInt(), 42);
    QCOMPARE(root["faulty"].toInt(), 6);
    QJsonObject last = lines[47].toObject();
    QCOMPARE(last["line"].toInt(), 23);
    QCOMPARE(last["port"].toString(), QString("C"));
    QCOMPARE(last["bit"].toInt(), 7);
    QCOMPARE(last["direction"].toInt(), 2);
    QCOMPARE(last["verdict"].toString(), QString("reads-low"));
    QVERIFY(last["partner"].isNull());
    QJsonObject first = lines[24].toObject();
    QCOMPARE(first["verdict"].toString(), QString("shorted"));
    QCOMPARE(first["partner"].toInt(), 1);

    QCOMPARE(root["result"].toString(), QString("FAIL"));
    QCOMPARE(root["goodWires"].toInt(), 21);
    QCOMPARE(root["faultyWires"].toInt(), 3);
    QJsonArray wires = root["wires"].toArray();
    QCOMPARE(wires.size(), 24);
    QJsonObject stuck = wires[23].toObject();
    QCOMPARE(stuck["line"].toInt(), 23);
    QCOMPARE(stuck["verdicts"].toArray(), (QJsonArray{"reads-low", "reads-low"}));
    QCOMPARE(stuck["summary"].toString(),
             QString("reads low from both ends: stuck low or a short to ground"));
}

void DiagnoseCommandTest::reportThatCannotBeWritten_data() {
    QTest::addColumn<QString>("card");
    QTest::addColumn<QStringList>("args");
    // The rows cover both statuses that a finished diagnosis ends with, 0 and 1, as well as JSON
    // and help; a report that cannot be written turns each of them into 2.
    QTest::newRow("table, all good") << "sim" << QStringList{};
    QTest::newRow("table, faults") << "sim:open=3" << QStringList{};
    QTest::newRow("JSON") << "sim" << QStringList{"--json"};
    QTest::newRow("help") << "sim" << QStringList{"--help"};
}

// "Every line good" must never stand for a report that went nowhere.
void DiagnoseCommandTest::reportThatCannotBeWritten() {
    QFETCH(QString, card);
    QFETCH(QStringList, args);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("KIVLIB_TRACE");
    environment.insert("KIVLIB_CARD", card);
    QProcess process;
    process.setProcessEnvironment(environment);
    // /dev/full is a Linux device whose writes fail with "No space left on device". Buffered
    // output may meet the error no earlier than the final flush, so a check of the writes before
    // it would not be enough.
    process.setStandardOutputFile("/dev/full");
    process.start(DIAGNOSE_PROGRAM, args);
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 2);
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(err, QString("dio-loopback-diagnose: cannot write the report to standard output: No "
                          "space left on device\n"));
}

void DiagnoseCommandTest::closedStandardStreams_data() {
    QTest::addColumn<QString>("closing");
    QTest::addColumn<QString>("card");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("accesses");
    // 647 is the number of port accesses in a complete run of one round over both directions; with
    // no card the trace must hold no line.
    QTest::newRow("standard output") << ">&-"
                                     << "sim" << 0 << 647;
    QTest::newRow("standard input and output") << "<&- >&-"
                                               << "sim" << 0 << 647;
    // No card: the reason goes to standard error once the trace is open.
    QTest::newRow("standard error, no card") << "2>&-"
                                             << "" << 2 << 0;
    QTest::newRow("all three, no card") << "<&- >&- 2>&-"
                                        << "" << 2 << 0;
}

// Started with standard streams closed, the program must not hand their numbers to the files it
// opens: the report would be written into the trace (on a real card, into /dev/port).
void DiagnoseCommandTest::closedStandardStreams() {
    QFETCH(QString, closing);
    QFETCH(QString, card);
    QFETCH(int, status);
    QFETCH(int, accesses);
    QTemporaryDir dir;
    const QString trace = dir.filePath("trace");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("KIVLIB_PORTS");
    environment.insert("KIVLIB_CARD", card);
    environment.insert("KIVLIB_TRACE", trace);
    QProcess process;
    process.setProcessEnvironment(environment);
    // The shell closes the streams, then exec replaces it with the program, so the exit code is
    // the program's own. The path comes in as $0, in quotes, so that spaces in it do no harm. The
    // system gives a newly opened file the lowest free number, which is why a closed stream's
    // number could go to the trace.
    process.start("/bin/sh", {"-c", "exec \"$0\" --json " + closing, DIAGNOSE_PROGRAM});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), status);
    const QByteArray text = FileContents(trace);
    QCOMPARE(text.count('\n'), accesses);
    // A time stamp, the direction, one of the eight ports 0x300 to 0x307 and a value of two hex
    // digits: a line of the JSON report does not fit this. The piece after the final newline is
    // empty and is let through.
    static const QRegularExpression kTraceLine("^[0-9]+ (in|out) 0x30[0-7] 0x[0-9a-f]{2}$");
    for (const QByteArray& line : text.split('\n')) {
        QVERIFY2(line.isEmpty() || kTraceLine.match(QString::fromLatin1(line)).hasMatch(),
                 line.constData());
    }
}

// A reader that has gone: the program says so and ends with status 2, not killed by SIGPIPE.
void DiagnoseCommandTest::closedOutputPipe() {
    QTemporaryDir dir;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KIVLIB_CARD", "sim");
    environment.remove("KIVLIB_TRACE");
    environment.remove("KIVLIB_PORTS");
    QProcess process;
    process.setProcessEnvironment(environment);
    // The reader closes its end at once; the report comes a thousand rounds later.
    process.start("/bin/bash", {"-c",
                                "\"$0\" --repeat 1000 --json | { exec 0<&-; }; "
                                "echo \"status ${PIPESTATUS[0]}\" >&2",
                                DIAGNOSE_PROGRAM});
    // PIPESTATUS is a bash array, hence bash and not sh: it holds the program's own status, where
    // $? would give that of the reader. The echo goes to standard error after the program's
    // message, so one comparison covers both. Had SIGPIPE killed the program, bash would report
    // 141, that is 128 + 13, and there would be no message.
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()),
             QString("dio-loopback-diagnose: cannot write the report to standard output: Broken "
                     "pipe\nstatus 2\n"));
}

void DiagnoseCommandTest::endedBySignal_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QString>("name");
    // The expected statuses are 143 for SIGTERM (128 + 15), 130 for SIGINT (128 + 2) and 129 for
    // SIGHUP (128 + 1).
    QTest::newRow("SIGTERM") << SIGTERM << false << "SIGTERM";
    QTest::newRow("SIGINT, JSON") << SIGINT << true << "SIGINT";
    QTest::newRow("SIGHUP") << SIGHUP << false << "SIGHUP";
}

// A signal to end, in the middle of a long run: the access in flight completes, the driving
// channel is left at zeros, no verdict is given, and the status is 128 + the signal.
void DiagnoseCommandTest::endedBySignal() {
    QFETCH(int, signal);
    QFETCH(bool, json);
    QFETCH(QString, name);
    QTemporaryDir dir;
    const QString trace = dir.filePath("trace");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The cable has an open wire, so a run judged to its end would say FAIL; the stopped run must
    // say neither that nor PASS.
    environment.insert("KIVLIB_CARD", "sim:open=4");
    environment.insert("KIVLIB_TRACE", trace);
    environment.remove("KIVLIB_PORTS");
    QProcess process;
    process.setProcessEnvironment(environment);
    // A thousand rounds make some 600,000 port accesses, which leaves time to send the signal
    // before the run is over.
    QStringList args{"--repeat", "1000"};
    if (json) {
        args << "--json";
    }
    process.start(DIAGNOSE_PROGRAM, args);
    // kill below needs the process id, which is valid once the program has started.
    QVERIFY(process.waitForStarted());
    // Well into the patterns: past both checks that a card answers.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(trace).size() > 100000, 30000);
    QCOMPARE(::kill(static_cast<pid_t>(process.processId()), signal), 0);
    QVERIFY(process.waitForFinished(60000));
    // NormalExit means the program caught the signal and ended by itself; if the signal had killed
    // it, QProcess would report a crash.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 128 + signal);
    const QString why = "ended by " + name +
                        " before the diagnosis was complete: no line is judged; the driving "
                        "channel was left at a word of zeros";
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()),
             "dio-loopback-diagnose: " + why + "\n");
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    // The JSON document repeats the reason and has STOPPED as its result; without --json, standard
    // output stays empty.
    if (json) {
        const QJsonObject root = QJsonDocument::fromJson(out.toUtf8()).object();
        QCOMPARE(root["error"].toString(), why);
        QCOMPARE(root["result"].toString(), QString("STOPPED"));
    } else {
        QCOMPARE(out, QString());
    }
    // The last control words say which channel drives; its three ports got zeros last.
    QStringList lines = QString::fromLatin1(FileContents(trace)).split('\n', Qt::SkipEmptyParts);
    // The upper bound is what a complete run would leave: 2 x (20 + 2 + 300000) + 3 = 600047
    // accesses. With one round in place of 1000 the same sum gives 647, the count in
    // closedStandardStreams. A trace that long would mean the run was not cut short, and the test
    // would prove nothing.
    QVERIFY(lines.size() > 1000 && lines.size() < 2 * (20 + 2 + 6 * 50 * 1000) + 3);
    // The signal may land in either direction, so the driving channel is read from the trace. 0x80
    // sent to 0x303 means the channel at 0x300 drives, sent to 0x307 the one at 0x304. Later words
    // replace earlier ones, and -1 stays if there was none.
    int driving = -1;
    for (const QString& line : lines) {
        if (line.endsWith(" out 0x303 0x80") || line.contains(" out 0x303 0x80")) {
            driving = 0x300;
        } else if (line.contains(" out 0x307 0x80")) {
            driving = 0x304;
        }
    }
    QVERIFY(driving > 0);
    // The zeros go out in ascending port order. section drops the time stamp, so with driving at
    // 0x304 the last three lines must read "out 0x304 0x00", "out 0x305 0x00" and "out 0x306
    // 0x00".
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(lines[lines.size() - 3 + i].section(' ', 1),
                 QString("out 0x%1 0x00").arg(driving + i, 0, 16));
    }
}

QTEST_GUILESS_MAIN(DiagnoseCommandTest)
#include "tst_diagnose_command.moc"
