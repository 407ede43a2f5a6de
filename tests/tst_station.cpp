// The cable station: its verdict in block letters, the lines it reads, and the built program
// driven by a scripted standard input on the simulated card, as a barcode scanner drives it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "diagnose/big_letters.h"
#include "diagnose/station.h"
#include "tests/diagnose_program.h"

namespace {

// A pipe whose write end is fed the chunks and closed, read by StationLines.
std::vector<StationLines::Line> LinesOf(const std::vector<std::string>& chunks) {
    int ends[2];
    // Every chunk is written before anything reads, so all of them together must fit in the pipe's
    // own buffer, or write() would block for good. The longest case here is 9000 bytes.
    if (::pipe(ends) != 0) {
        return {};
    }
    for (const std::string& chunk : chunks) {
        if (::write(ends[1], chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            return {};
        }
    }
    ::close(ends[1]);
    // The write end has to be closed by now: Next() returns nothing only at the end of input, and
    // a pipe with an open writer never reaches it, so the loop below would hang.
    StationLines reader(ends[0]);
    std::vector<StationLines::Line> lines;
    while (std::optional<StationLines::Line> line = reader.Next()) {
        lines.push_back(*line);
    }
    ::close(ends[0]);
    return lines;
}

// The width of a UTF-8 row, taking each code point as one column. Bytes of the form 10xxxxxx
// continue a character and are not counted, so U+2588, the three bytes E2 96 88, adds 1 where
// size() would add 3.
int Columns(const std::string& row) {
    int columns = 0;
    for (char c : row) {
        columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return columns;
}

// A report of `faulty` lines reading high from both ends, the rest good.
DiagnosisReport ReportWith(const std::vector<int>& faulty) {
    DiagnosisReport report;
    report.card = "simulated card at 0x300";
    report.directions = {Channel::One, Channel::Two};
    report.patternsPerRound = 50;
    // One verdict for each line in each direction: 24 lines driven from both ends give the 48 line
    // tests that the PASS text counts. A faulty line is bad in both directions, which is what
    // makes it "from both ends".
    for (Channel driving : report.directions) {
        for (int line = 0; line < kChannelLines; ++line) {
            LineVerdict verdict;
            verdict.line = line;
            verdict.driving = driving;
            verdict.verdict = std::find(faulty.begin(), faulty.end(), line) != faulty.end()
                                  ? Verdict::ReadsHigh
                                  : Verdict::Good;
            report.lines.push_back(verdict);
        }
    }
    return report;
}

// The built program in station mode, its standard input a pipe the test writes as a scanner
// types, in a folder of its own holding its trace and its history.
class Station {
  public:
    // Starts the program at once. KIVLIB_PORTS is removed so that a setting in the tester's own
    // environment cannot take the place of the simulated card; the trace and the history go to
    // this object's folder, so no run sees another's.
    explicit Station(const QStringList& args, const QString& card = "sim:open=5") {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("KIVLIB_PORTS");
        environment.insert("KIVLIB_CARD", card);
        environment.insert("KIVLIB_TRACE", trace());
        environment.insert("KIVLIB_HISTORY", history());
        process_.setProcessEnvironment(environment);
        process_.start(DIAGNOSE_PROGRAM, QStringList{"--station"} + args);
    }
    QString trace() const { return folder_.filePath("trace"); }
    QString history() const { return folder_.filePath("history.db"); }
    // The text is only queued here. QProcess passes it on while one of its waitFor calls or the
    // event loop runs, so a test must wait on something before it can expect an answer.
    void type(const QByteArray& text) { process_.write(text); }
    // The channel closes once the queued text has been written, so this may follow type() directly
    // without losing any of it.
    void endInput() { process_.closeWriteChannel(); }
    // Everything printed so far, once it holds `text` (or 30 s have gone).
    QString outputOnce(const QString& text) {
        // At most 300 waits of 100 ms each. What is read is added to out_, so text that arrived in
        // an earlier call is still found, and the caller gets all the output from the start.
        for (int waited = 0; !out_.contains(text) && waited < 300; ++waited) {
            process_.waitForReadyRead(100);
            out_ += QString::fromUtf8(process_.readAllStandardOutput());
        }
        return out_;
    }
    // The program must still be running: processId() is 0 once it has ended, and kill() with 0
    // signals the whole process group of the test itself.
    void signal(int number) { ::kill(static_cast<pid_t>(process_.processId()), number); }
    // The exit status, or -1 when it did not end by itself.
    int finish() {
        // A program killed by a signal counts as a crash exit and gives -1. A status such as 143
        // (128 + 15 for SIGTERM) therefore shows that the program caught the signal and left by
        // its own exit.
        if (!process_.waitForFinished(60000) || process_.exitStatus() != QProcess::NormalExit) {
            return -1;
        }
        // The output after the last outputOnce() is collected only here, and standard error
        // nowhere else, so out() and err() are complete only after finish() has returned something
        // other than -1.
        out_ += QString::fromUtf8(process_.readAllStandardOutput());
        err_ = QString::fromUtf8(process_.readAllStandardError());
        return process_.exitCode();
    }
    const QString& out() const { return out_; }
    const QString& err() const { return err_; }
    // The port accesses traced, as "out 0x303 0x9b".
    QStringList accesses() const {
        QStringList lines;
        for (const QString& line :
             QString::fromLatin1(FileContents(trace())).split('\n', Qt::SkipEmptyParts)) {
            // Drops the first field of the trace line and keeps the rest, so accesses compare
            // equal from run to run.
            lines << line.section(' ', 1);
        }
        return lines;
    }
    // The history's records, newest first, as --history --json lists them.
    QJsonArray records() const {
        // Asks the built program itself, in a second process, so the records are checked through
        // the same listing a user gets. Output that is no JSON array comes back as an empty array.
        const ProgramRun run = RunProgram({"--history", "--json"}, {{"KIVLIB_HISTORY", history()}});
        return QJsonDocument::fromJson(run.out.toUtf8()).array();
    }

  private:
    // The folder is declared before the process and so destroyed after it: a program still running
    // is killed before its trace and history are deleted.
    QTemporaryDir folder_;
    QProcess process_;
    QString out_;
    QString err_;
};

// How many times both chips are set all inputs, channel 1 then channel 2, in `accesses`; and
// whether the accesses begin and end so.
int AllInputs(const QStringList& accesses, bool& atBothEnds) {
    // A pair counts only when the two writes are neighbours in this order; any other access
    // between them breaks it. The lists hold port writes in the order they were made, so the last
    // pair shows the state the card was left in.
    int count = 0;
    for (qsizetype i = 0; i + 1 < accesses.size(); ++i) {
        count += accesses[i] == "out 0x303 0x9b" && accesses[i + 1] == "out 0x307 0x9b" ? 1 : 0;
    }
    atBothEnds =
        accesses.size() >= 2 &&
        accesses.mid(0, 2) == QStringList{"out 0x303 0x9b", "out 0x307 0x9b"} &&
        accesses.mid(accesses.size() - 2) == QStringList{"out 0x303 0x9b", "out 0x307 0x9b"};
    return count;
}

}  // namespace

// The first three tests call the parts inside this process; the others run the built program. Each
// test starts its own program, so the tests may run in any order or alone.
class StationTest : public QObject {
    Q_OBJECT
  private slots:
    void bigLetters_data();
    void bigLetters();
    void verdictShown_data();
    void verdictShown();
    void linesRead_data();
    void linesRead();
    void cablesFromAScanner();
    void goodCableAndNoCardAnswers();
    void endedBetweenCables_data();
    void endedBetweenCables();
    void endedDuringACable();
    void cardNotReached();
    void onATerminal_data();
    void onATerminal();
};

// `columns` is the screen width and `bands` the number of rows of letters the text must take in
// it. A wider dot widens every letter: NO VERDICT fits 80 columns on one band with "#", but needs
// two with "##", broken at its space.
void StationTest::bigLetters_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("dot");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("bands");
    QTest::newRow("PASS, wide dots") << "PASS"
                                     << "\u2588\u2588" << 80 << 1;
    QTest::newRow("FAIL, #") << "FAIL"
                             << "#" << 80 << 1;
    QTest::newRow("two words on one band") << "NO VERDICT"
                                           << "#" << 80 << 1;
    QTest::newRow("two words on two bands") << "NO VERDICT"
                                            << "##" << 80 << 2;
    QTest::newRow("wire names") << "A.5 B.1 C.7 A.0 B.6"
                                << "\u2588" << 80 << 2;
    // There is no space to break at here, so the word itself has to be split over two bands to
    // stay within 30 columns.
    QTest::newRow("a word wider than the screen") << "ABCDEFGHIJ"
                                                  << "#" << 30 << 2;
    QTest::newRow("lower case and unknown characters") << "pass?"
                                                       << "#" << 80 << 1;
}

void StationTest::bigLetters() {
    QFETCH(QString, text);
    QFETCH(QString, dot);
    QFETCH(int, columns);
    QFETCH(int, bands);
    const std::vector<std::string> rows =
        BigLetters(text.toStdString(), dot.toStdString(), columns);
    // Seven rows a band and one empty row between bands: one band gives 7 rows, two give 7 + 1 + 7
    // = 15. No empty row follows the last band.
    QCOMPARE(static_cast<int>(rows.size()), bands * 7 + bands - 1);
    for (size_t i = 0; i < rows.size(); ++i) {
        QVERIFY2(Columns(rows[i]) <= columns, rows[i].c_str());
        // Rows carry no trailing blanks. An empty row is let through first, since back() may not
        // be called on an empty string.
        QVERIFY(rows[i].empty() || rows[i].back() != ' ');
        // Each band is seven rows of dots, the bands apart by an empty row.
        QCOMPARE(rows[i].empty(), i % 8 == 7);
    }
    QVERIFY(rows.front().find(dot.toStdString()) != std::string::npos);
    // Lower case is drawn as its capital.
    if (text == "pass?") {
        // One comparison covers both rules: the letters match their capitals, and the question
        // mark, which has no drawing, takes the place of a space.
        QCOMPARE(rows, BigLetters("PASS ", dot.toStdString(), columns));
    }
}

// `parts` must all appear in the text shown and `absent` must not. Colour is off for these checks,
// so an escape sequence is wrong even on a terminal.
void StationTest::verdictShown_data() {
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<QList<int>>("faulty");  // empty: PASS; {-1}: no verdict
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<QStringList>("absent");
    QTest::newRow("pass, to a log")
        << false << QList<int>{}
        << QStringList{"cable LBC-7: PASS: 24 wires good, 48 line tests\n", "  record 0f8e kept\n"}
        << QStringList{"#", "\033["};
    QTest::newRow("fail, to a log")
        << false << QList<int>{5, 9}
        << QStringList{"cable LBC-7: FAIL: 2 of 24 wires faulty: A.5, B.1\n",
                       "\n  line 5 (A.5): reads high from both ends: an open wire or stuck high\n",
                       "\n  line 9 (B.1): "}
        << QStringList{"#"};
    QTest::newRow("no verdict, to a log")
        << false << QList<int>{-1}
        << QStringList{"cable LBC-7: NO VERDICT: no card answers at 0x300\n"} << QStringList{"#"};
    QTest::newRow("pass, on a terminal")
        << true << QList<int>{}
        << QStringList{"--- cable LBC-7 ---", "########", "\nPASS, cable LBC-7: 24 wires good"}
        << QStringList{"\033[", "line 5"};
    QTest::newRow("fail, on a terminal")
        << true << QList<int>{5}
        << QStringList{"line 5 (A.5): reads high from both ends",
                       "\nFAIL, cable LBC-7: 1 of 24 wires faulty: A.5\n"}
        << QStringList{"\033["};
}

void StationTest::verdictShown() {
    QFETCH(bool, terminal);
    QFETCH(QList<int>, faulty);
    QFETCH(QStringList, parts);
    QFETCH(QStringList, absent);
    CableRun run;
    run.notes = {"record 0f8e kept"};
    // A run without a verdict carries the reason in `why` and has no report; any other run has a
    // report and no reason. An empty list still makes a report, one with 24 good wires.
    if (faulty == QList<int>{-1}) {
        run.why = "no card answers at 0x300";
    } else {
        run.report = ReportWith(std::vector<int>(faulty.begin(), faulty.end()));
    }
    StationScreen screen;
    screen.terminal = terminal;
    const QString shown = QString::fromStdString(ShowCableVerdict("LBC-7", run, screen));
    for (const QString& part : parts) {
        QVERIFY2(shown.contains(part), qPrintable(shown));
    }
    for (const QString& part : absent) {
        QVERIFY2(!shown.contains(part), qPrintable(shown));
    }
    if (terminal) {
        // The verdict in block letters, the faulty wires' names under it, within the screen.
        const std::vector<std::string> big =
            BigLetters(faulty.isEmpty() ? "PASS" : "FAIL", "##", 80);
        // Only PASS and FAIL are looked for, because the table's one row without a verdict goes to
        // a log. A terminal row with {-1} would need its own word here.
        QVERIFY(shown.contains(QString::fromStdString(big[0])));
        for (const QString& row : shown.split('\n')) {
            // size() equals the columns only while colour is off, since escape sequences add
            // characters that take no room. This check has to stay ahead of the coloured showing
            // below.
            QVERIFY2(row.size() <= 80, qPrintable(row));
        }
        if (!faulty.isEmpty()) {
            // Index 6 is the seventh and last row of the band. The name is drawn with "#", half as
            // wide as the "##" of the verdict above it.
            QVERIFY(shown.contains(QString::fromStdString(BigLetters("A.5", "#", 80)[6])));
        }
    } else {
        // To a log: the verdict's own line first, the rest indented under it.
        QVERIFY(!shown.split('\n')[0].startsWith(' '));
        for (const QString& row : shown.split('\n').mid(1)) {
            QVERIFY2(row.isEmpty() || row.startsWith("  "), qPrintable(row));
        }
    }
    // The same run is shown again with colour allowed. A log must stay plain even then, so colour
    // is expected exactly when the screen is a terminal. The text sought stops after the 3, so it
    // fits bold in any of the basic colours, whichever the verdict uses.
    screen.colour = true;
    const QString coloured = QString::fromStdString(ShowCableVerdict("LBC-7", run, screen));
    QCOMPARE(coloured.contains("\033[1;3"), terminal);
}

// Each expected line has its flag at the same place in `tooLong`. A line that is too long comes
// back once, with its text empty, and so is told from a plain empty line by the flag alone.
void StationTest::linesRead_data() {
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QList<bool>>("tooLong");
    QTest::newRow("a serial a line")
        << QStringList{"LBC-1\nLBC-2\n"} << QStringList{"LBC-1", "LBC-2"} << QList<bool>{0, 0};
    QTest::newRow("an empty line: no serial")
        << QStringList{"\nLBC-2\n"} << QStringList{"", "LBC-2"} << QList<bool>{0, 0};
    // The carriage return belongs to the line's end, not to the serial: "\r\n" by itself must read
    // as an empty line, the same as "\n".
    QTest::newRow("scanner's carriage return")
        << QStringList{"LBC-1\r\n\r\n"} << QStringList{"LBC-1", ""} << QList<bool>{0, 0};
    QTest::newRow("split across reads") << QStringList{"LB", "C-1", "\nL", "BC-2\n"}
                                        << QStringList{"LBC-1", "LBC-2"} << QList<bool>{0, 0};
    QTest::newRow("last line without its end")
        << QStringList{"LBC-1\nLBC-2"} << QStringList{"LBC-1", "LBC-2"} << QList<bool>{0, 0};
    // Input that ends at once gives no line at all, unlike an empty line, which the station takes
    // as a cable without a serial.
    QTest::newRow("nothing") << QStringList{} << QStringList{} << QList<bool>{};
    // The 6000 characters before the newline make one overlong line, not several, and the reader
    // must pick up again exactly after that newline so that the next serial is whole.
    QTest::newRow("a line longer than any serial")
        << QStringList{QString(3000, 'x'), QString(3000, 'y'), "\nLBC-2\n"}
        << QStringList{"", "LBC-2"} << QList<bool>{1, 0};
    // Even without a newline an overlong line must be reported at the end of input rather than
    // dropped silently.
    QTest::newRow("a long line at the end")
        << QStringList{QString(9000, 'x')} << QStringList{""} << QList<bool>{1};
}

void StationTest::linesRead() {
    QFETCH(QStringList, chunks);
    QFETCH(QStringList, lines);
    QFETCH(QList<bool>, tooLong);
    std::vector<std::string> written;
    for (const QString& chunk : chunks) {
        written.push_back(chunk.toStdString());
    }
    QStringList got;
    QList<bool> gotTooLong;
    for (const StationLines::Line& line : LinesOf(written)) {
        got << QString::fromStdString(line.text);
        gotTooLong << line.tooLong;
    }
    QCOMPARE(got, lines);
    QCOMPARE(gotTooLong, tooLong);
}

// A scripted standard input: three cables (one without a serial), a serial refused for its
// control character and one for its length; the last cable's line without its end.
void StationTest::cablesFromAScanner() {
    // All the input is queued and closed before the program is waited for. Five lines go in:
    // LBC-1, an empty one, the one with a tab, 5000 x's and LBC-4. Two are refused, which leaves
    // the three cables counted at the end.
    Station station({"--record", "--serial", "DIO48-GOLDEN", "--note", "batch 12"});
    station.type("LBC-1\r\n\nLB\tC-2\n" + QByteArray(5000, 'x') + "\nLBC-4");
    station.endInput();
    // The status is 0 although all three cables fail: it tells how the station ended, not what it
    // found.
    QCOMPARE(station.finish(), 0);
    const QString out = station.out();
    QVERIFY2(out.startsWith("Cable station on simulated card at 0x300 with cable faults open=5.\n"
                            "Each line read is a cable's serial"),
             qPrintable(out));
    for (const char* cable : {"cable LBC-1", "cable without a serial", "cable LBC-4"}) {
        // The text sought stops after "record " because the id is made during the run; it is
        // matched below, once the records have been read.
        QVERIFY2(out.contains(cable +
                              QString(": FAIL: 1 of 24 wires faulty: A.5\n"
                                      "  line 5 (A.5): reads high from both ends: an open wire or "
                                      "stuck high\n  record ")),
                 qPrintable(out));
    }
    // Characters are counted from 1: L, B, then the tab as the third.
    QVERIFY(
        out.contains("Not tested: the cable's serial holds a control character (U+0009 at "
                     "character 3); it takes printable text only. Scan the cable again.\n"));
    QVERIFY(
        out.contains("Not tested: the cable's serial takes at most 100 characters, not "
                     "5000. Scan the cable again.\n"));
    QVERIFY2(out.endsWith("Station ended at the end of input: 3 cables tested, 0 passed, 3 failed, "
                          "0 without a verdict.\n"),
             qPrintable(out));
    // Not a terminal: no block letters, no colours, no prompt.
    QVERIFY(!out.contains("##") && !out.contains("\033[") && !out.contains("Next cable"));
    // Refused serials are reported on standard output with the verdicts, so standard error must
    // stay empty.
    QCOMPARE(station.err(), QString());

    // Each cable recorded as a run with --cable is, with what the operator gave.
    const QJsonArray records = station.records();
    QCOMPARE(records.size(), 3);
    QStringList cables;
    for (const QJsonValue record : records) {
        cables << record["cable"].toString();
        QCOMPARE(record["serial"].toString(), QString("DIO48-GOLDEN"));
        QCOMPARE(record["note"].toString(), QString("batch 12"));
        QCOMPARE(record["result"].toString(), QString("FAIL"));
        QVERIFY(out.contains("  record " + record["id"].toString() + " kept\n"));
    }
    // Newest first, so the reverse of the order scanned. The empty string is the cable without a
    // serial.
    QCOMPARE(cables, (QStringList{"LBC-4", "", "LBC-1"}));
    // Every line an input before the first cable, after each one, and at the end.
    bool atBothEnds = false;
    // One pair at the start and one after each of the three cables make 4. The pair after the last
    // cable is also the closing one, and the two refused lines add none, since they never reach
    // the card.
    QCOMPARE(AllInputs(station.accesses(), atBothEnds), 1 + 3);
    QVERIFY(atBothEnds);
}

void StationTest::goodCableAndNoCardAnswers() {
    // Without --record a run on the simulated card leaves no record, and the output has to say so;
    // the empty history is checked at the end.
    Station good({}, "sim");
    good.type("LBC-9\n");
    good.endInput();
    QCOMPARE(good.finish(), 0);
    QVERIFY2(good.out().contains("cable LBC-9: PASS: 24 wires good, 48 line tests\n"
                                 "  not recorded: a run on the simulated card is recorded only "
                                 "with --record\n"),
             qPrintable(good.out()));
    QVERIFY(good.out().contains("1 cable tested, 1 passed, 0 failed, 0 without a verdict"));
    QCOMPARE(good.records().size(), 0);
}

void StationTest::endedBetweenCables_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("name");
    QTest::newRow("SIGTERM") << SIGTERM << "SIGTERM";
    QTest::newRow("SIGINT") << SIGINT << "SIGINT";
    QTest::newRow("SIGHUP") << SIGHUP << "SIGHUP";
}

// The station waits on its input for the next cable; a signal to end ends it there.
void StationTest::endedBetweenCables() {
    QFETCH(int, signal);
    QFETCH(QString, name);
    Station station({"--record"});
    station.type("LBC-1\n");
    // The note about the record is printed after the verdict, so once it is there the cable is
    // finished and the signal comes between cables. The input is left open, so that only the
    // signal can end the station.
    QVERIFY(station.outputOnce(" kept\n").contains("cable LBC-1: FAIL"));
    station.signal(signal);
    // For example 143 for SIGTERM (15), 130 for SIGINT (2) and 129 for SIGHUP (1).
    QCOMPARE(station.finish(), 128 + signal);
    QVERIFY2(station.out().endsWith("Station ended by " + name +
                                    ": 1 cable tested, 0 passed, 1 failed, 0 without a "
                                    "verdict.\n"),
             qPrintable(station.out()));
    QCOMPARE(station.records().size(), 1);
    bool atBothEnds = false;
    // One pair before the cable and one after it; ending by the signal adds no third.
    QCOMPARE(AllInputs(station.accesses(), atBothEnds), 2);
    QVERIFY(atBothEnds);
}

// A signal in the middle of a cable's patterns: that cable has no verdict, its record says it
// was stopped, and the station ends with every line an input.
void StationTest::endedDuringACable() {
    // A thousand repeats make the diagnosis long enough for the signal to arrive before it is
    // complete.
    Station station({"--record", "--repeat", "1000"});
    station.type("LBC-LONG\nLBC-NEVER\n");
    // A trace of more than 100000 bytes shows that the patterns are under way. The QFileInfo is
    // made anew at each try because it caches the size, and the event loop that runs between tries
    // is what hands the typed lines to the program.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(station.trace()).size() > 100000, 30000);
    station.signal(SIGTERM);
    QCOMPARE(station.finish(), 128 + SIGTERM);
    QVERIFY2(station.out().contains("cable LBC-LONG: NO VERDICT: ended by SIGTERM before the "
                                    "diagnosis was complete: no line is judged"),
             qPrintable(station.out()));
    // The second serial was already waiting in the input, but no new cable may be begun after the
    // signal.
    QVERIFY(!station.out().contains("LBC-NEVER"));
    QVERIFY(
        station.out().endsWith("Station ended by SIGTERM: 1 cable tested, 0 passed, 0 "
                               "failed, 1 without a verdict.\n"));
    const QJsonArray records = station.records();
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0]["cable"].toString(), QString("LBC-LONG"));
    QCOMPARE(records[0]["result"].toString(), QString("STOPPED"));
    bool atBothEnds = false;
    // The cable cut short still gets its closing pair, so the count is the same 2 as after a
    // complete one.
    QCOMPARE(AllInputs(station.accesses(), atBothEnds), 2);
    QVERIFY(atBothEnds);
}

void StationTest::cardNotReached() {
    // "bogus" is no fault the simulated card knows. The station must give up with status 2 before
    // its heading is printed and before any port is accessed, hence the empty output and the empty
    // trace.
    Station station({}, "sim:bogus=1");
    station.endInput();
    QCOMPARE(station.finish(), 2);
    QCOMPARE(station.out(), QString());
    QVERIFY2(station.err().contains("KIVLIB_CARD=sim:bogus=1"), qPrintable(station.err()));
    QCOMPARE(FileContents(station.trace()), QByteArray());
}

// The locale decides the dot, a full block in UTF-8 and "#" otherwise; the terminal type decides
// whether colours are used.
void StationTest::onATerminal_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("term");
    QTest::addColumn<QString>("dot");
    QTest::addColumn<bool>("colour");
    QTest::newRow("UTF-8, colours") << "C.UTF-8"
                                    << "xterm"
                                    << "\u2588" << true;
    QTest::newRow("plain console") << "C"
                                   << "dumb"
                                   << "#" << false;
}

// Standard output a terminal (script(1) gives the program one): the prompt, and the verdict
// and the faulty wires' names in block letters.
void StationTest::onATerminal() {
    QFETCH(QString, lang);
    QFETCH(QString, term);
    QFETCH(QString, dot);
    QFETCH(bool, colour);
    QTemporaryDir folder;
    QFile input(folder.filePath("scanned"));
    QVERIFY(input.open(QIODevice::WriteOnly));
    input.write("LBC-1\n");
    input.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // LC_ALL and LC_CTYPE would override the LANG set below, and NO_COLOR would switch colours off
    // whatever TERM says, so none of them may be inherited.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "NO_COLOR", "KIVLIB_PORTS", "KIVLIB_TRACE"}) {
        environment.remove(name);
    }
    environment.insert("LANG", lang);
    environment.insert("TERM", term);
    environment.insert("KIVLIB_HISTORY", "off");
    environment.insert("KIVLIB_CARD", "sim:open=5");
    QProcess script;
    script.setProcessEnvironment(environment);
    // With -e script returns the station's own exit status, which is checked below, and /dev/null
    // takes the copy it would otherwise save. Standard input comes from the file, so only the
    // output is a terminal and the end of the file ends the station.
    script.start(
        "script",
        {"-q", "-e", "-c", QString("'%1' --station < '%2'").arg(DIAGNOSE_PROGRAM, input.fileName()),
         "/dev/null"});
    QVERIFY(script.waitForFinished(60000));
    QCOMPARE(script.exitCode(), 0);
    const QString out = QString::fromUtf8(script.readAllStandardOutput());
    QVERIFY2(out.contains("Next cable: scan its serial, or press Enter for none: "),
             qPrintable(out));
    QVERIFY2(out.contains("FAIL, cable LBC-1: 1 of 24 wires faulty: A.5"), qPrintable(out));
    // FAIL in block letters of dots two columns wide, then A.5 in dots one column wide.
    const std::string wide = (dot + dot).toStdString();
    // Each row is sought by itself, because a terminal ends its lines with "\r\n" and colour codes
    // may stand around the letters, so the block as a whole need not match.
    for (const std::string& row : BigLetters("FAIL", wide, 80)) {
        QVERIFY2(out.contains(QString::fromStdString(row)), qPrintable(out));
    }
    for (const std::string& row : BigLetters("A.5", dot.toStdString(), 80)) {
        QVERIFY2(out.contains(QString::fromStdString(row)), qPrintable(out));
    }
    // Bold red, the colour of FAIL. On the plain console it must be absent, not merely unneeded.
    QCOMPARE(out.contains("\033[1;31m"), colour);
}

// Gives the tests a QCoreApplication, enough for QProcess and the event loop, so they run without
// a display.
QTEST_GUILESS_MAIN(StationTest)
#include "tst_station.moc"
