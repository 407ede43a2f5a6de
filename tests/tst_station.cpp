// The cable station: its verdict in block letters, the lines it reads, and the built program
// driven by a scripted standard input on the simulated card, as a barcode scanner drives it.
#include <fcntl.h>
#include <unistd.h>

#include <QTest>

#include "diagnose/big_letters.h"
#include "diagnose/station.h"

namespace {

// A pipe whose write end is fed the chunks and closed, read by StationLines.
std::vector<StationLines::Line> LinesOf(const std::vector<std::string>& chunks) {
    int ends[2];
    if (::pipe(ends) != 0) {
        return {};
    }
    for (const std::string& chunk : chunks) {
        if (::write(ends[1], chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            return {};
        }
    }
    ::close(ends[1]);
    StationLines reader(ends[0]);
    std::vector<StationLines::Line> lines;
    while (std::optional<StationLines::Line> line = reader.Next()) {
        lines.push_back(*line);
    }
    ::close(ends[0]);
    return lines;
}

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

}  // namespace

class StationTest : public QObject {
    Q_OBJECT
  private slots:
    void bigLetters_data();
    void bigLetters();
    void verdictShown_data();
    void verdictShown();
    void linesRead_data();
    void linesRead();
};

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
    QCOMPARE(static_cast<int>(rows.size()), bands * 7 + bands - 1);
    for (size_t i = 0; i < rows.size(); ++i) {
        QVERIFY2(Columns(rows[i]) <= columns, rows[i].c_str());
        QVERIFY(rows[i].empty() || rows[i].back() != ' ');
        // Each band is seven rows of dots, the bands apart by an empty row.
        QCOMPARE(rows[i].empty(), i % 8 == 7);
    }
    QVERIFY(rows.front().find(dot.toStdString()) != std::string::npos);
    // Lower case is drawn as its capital.
    if (text == "pass?") {
        QCOMPARE(rows, BigLetters("PASS ", dot.toStdString(), columns));
    }
}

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
    if (faulty == QList<int>{-1}) {
        run.exitStatus = 2;
        run.why = "no card answers at 0x300";
    } else {
        run.report = ReportWith(std::vector<int>(faulty.begin(), faulty.end()));
        run.exitStatus = faulty.isEmpty() ? 0 : 1;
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
        QVERIFY(shown.contains(QString::fromStdString(big[0])));
        for (const QString& row : shown.split('\n')) {
            QVERIFY2(row.size() <= 80, qPrintable(row));
        }
        if (!faulty.isEmpty()) {
            QVERIFY(shown.contains(QString::fromStdString(BigLetters("A.5", "#", 80)[6])));
        }
    } else {
        // To a log: the verdict's own line first, the rest indented under it.
        QVERIFY(!shown.split('\n')[0].startsWith(' '));
        for (const QString& row : shown.split('\n').mid(1)) {
            QVERIFY2(row.isEmpty() || row.startsWith("  "), qPrintable(row));
        }
    }
    screen.colour = true;
    const QString coloured = QString::fromStdString(ShowCableVerdict("LBC-7", run, screen));
    QCOMPARE(coloured.contains("\033[1;3"), terminal);
}

void StationTest::linesRead_data() {
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QList<bool>>("tooLong");
    QTest::newRow("a serial a line")
        << QStringList{"LBC-1\nLBC-2\n"} << QStringList{"LBC-1", "LBC-2"} << QList<bool>{0, 0};
    QTest::newRow("an empty line: no serial")
        << QStringList{"\nLBC-2\n"} << QStringList{"", "LBC-2"} << QList<bool>{0, 0};
    QTest::newRow("scanner's carriage return")
        << QStringList{"LBC-1\r\n\r\n"} << QStringList{"LBC-1", ""} << QList<bool>{0, 0};
    QTest::newRow("split across reads") << QStringList{"LB", "C-1", "\nL", "BC-2\n"}
                                        << QStringList{"LBC-1", "LBC-2"} << QList<bool>{0, 0};
    QTest::newRow("last line without its end")
        << QStringList{"LBC-1\nLBC-2"} << QStringList{"LBC-1", "LBC-2"} << QList<bool>{0, 0};
    QTest::newRow("nothing") << QStringList{} << QStringList{} << QList<bool>{};
    QTest::newRow("a line longer than any serial")
        << QStringList{QString(3000, 'x'), QString(3000, 'y'), "\nLBC-2\n"}
        << QStringList{"", "LBC-2"} << QList<bool>{1, 0};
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

QTEST_GUILESS_MAIN(StationTest)
#include "tst_station.moc"
