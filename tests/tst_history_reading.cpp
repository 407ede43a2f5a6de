// The built program reading the bench's history back, as a bench and a factory system read
// it: the listing newest first and its filters, JSON, CSV, the summary, one record shown as
// its run printed it, and the refusals.
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "diagnose/diagnose_command.h"
#include "tests/diagnose_program.h"

namespace {

// The serials and results of a listing's lines, "S1 FAIL, S2 PASS".
QString SerialsAndResults(const QString& listing) {
    QStringList shown;
    const QStringList lines = listing.split('\n', Qt::SkipEmptyParts);
    // Starts at 1 to pass over the heading. An empty listing has no lines at all and gives an
    // empty string.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QStringList columns = lines[i].split(' ', Qt::SkipEmptyParts);
        // The indices count words, not table columns: word 2 is the serial and word 5 the verdict.
        // An empty serial or cable, or one with a space in it, would shift them, so the recorded
        // runs use plain names such as S1 and C1.
        shown << columns[2] + " " + columns[5];
    }
    return shown.join(", ");
}

}  // namespace

// The tests share one history, recorded once by initTestCase, and only read it, so they may run in
// any order. One that needs a different history works in a temporary folder of its own.
class HistoryReadingTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void listing_data();
    void listing();
    void json();
    void csv();
    void summary();
    void showOneRecord();
    void noHistoryYet();
    void newerHistoryRefused();
    void optionsRefused_data();
    void optionsRefused();

  private:
    // Lives as long as the test object, so the history outlasts every test that reads it.
    QTemporaryDir dir_;
    QString history_;
    QMap<QString, QString> reading_;
    // The runs recorded, oldest first: their ids and what they printed.
    QStringList ids_;
    // Entry i belongs to the same run as entry i of ids_.
    QStringList printed_;
};

// Qt Test calls this before the first test, and a failure here keeps the others from running.
void HistoryReadingTest::initTestCase() {
    history_ = dir_.filePath("history.db");
    reading_ = {{"KIVLIB_HISTORY", history_}};
    // Each run is a card setting, a serial and a cable. The tests rely on this order through the
    // indices of ids_ and printed_: 0 is S1 passing, 1 is S1 failing, 2 is S2 passing and 3 is S2
    // failing.
    const QList<QStringList> runs = {{"sim", "S1", "C1"},
                                     {"sim:open=5", "S1", "C2"},
                                     {"sim", "S2", "C3"},
                                     {"sim:short=3+4", "S2", "C3"}};
    for (const QStringList& run : runs) {
        ProgramRun human = RunProgram({"--record", "--serial", run[1], "--cable", run[2]},
                                      {{"KIVLIB_CARD", run[0]}, {"KIVLIB_HISTORY", history_}});
        // Pass and fail are both expected among these runs; status 2 would mean that nothing was
        // diagnosed.
        QVERIFY(human.exitStatus == 0 || human.exitStatus == 1);
        printed_ << human.out;
        // The text a run prints does not give the record's id, so it is taken from the CSV listing
        // straight after each run: row 0 is the heading and row 1 the newest record. Listing once
        // after all the runs would need other indices.
        ProgramRun listed = RunProgram({"--history", "--csv"}, reading_);
        ids_ << listed.out.split("\r\n")[1].section(',', 0, 0);
    }
}

void HistoryReadingTest::listing_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("shown");
    QTest::newRow("all, newest first") << QStringList{} << "S2 FAIL, S2 PASS, S1 FAIL, S1 PASS";
    QTest::newRow("by serial") << QStringList{"--serial", "S1"} << "S1 FAIL, S1 PASS";
    QTest::newRow("by cable") << QStringList{"--cable=C3"} << "S2 FAIL, S2 PASS";
    QTest::newRow("by card") << QStringList{"--card", "sim:open=5"} << "S1 FAIL";
    // The verdict is given in small letters on purpose; the next row has it in capitals.
    QTest::newRow("by verdict") << QStringList{"--verdict", "fail"} << "S2 FAIL, S1 FAIL";
    QTest::newRow("serial and verdict")
        << QStringList{"--serial", "S2", "--verdict", "PASS"} << "S2 PASS";
    // An hour back from now lies before all four runs, even when the test runs just after
    // midnight. The time is made in UTC, as the option expects.
    QTest::newRow("since today")
        << QStringList{"--since",
                       QDateTime::currentDateTimeUtc().addSecs(-3600).toString(Qt::ISODate)}
        << "S2 FAIL, S2 PASS, S1 FAIL, S1 PASS";
    // A filter that matches nothing is no error: the listing is empty and the status still 0.
    QTest::newRow("until a day long gone") << QStringList{"--until", "2000-01-01"} << "";
    QTest::newRow("a serial no run had") << QStringList{"--serial", "S9"} << "";
}

void HistoryReadingTest::listing() {
    QFETCH(QStringList, args);
    QFETCH(QString, shown);
    ProgramRun run = RunProgram(QStringList{"--history"} + args, reading_);
    QCOMPARE(run.exitStatus, 0);
    QCOMPARE(SerialsAndResults(run.out), shown);
    // Counts the expected records by their separators: "S2 FAIL, S1 FAIL" has one comma, so two
    // records.
    const int count = shown.isEmpty() ? 0 : static_cast<int>(shown.count(',')) + 1;
    if (count > 0) {
        QVERIFY2(run.out.startsWith("time "), qPrintable(run.out));
        // Compares two truths: the first eight characters of the last run's id must appear exactly
        // when that run, the only failing one of S2, is expected. For "S2 PASS" both sides are
        // false.
        QVERIFY2(run.out.contains(ids_.last().left(8)) == shown.startsWith("S2 FAIL"),
                 qPrintable(run.out));
    } else {
        QCOMPARE(run.out, QString());
    }
    // How many, and where from, said beside the listing.
    QCOMPARE(run.err, (count == 0   ? QString("no records")
                       : count == 1 ? QString("1 record")
                                    : QString::number(count) + " records") +
                          " in " + history_ + "\n");
}

// One array, newest first, each record with the run's own document as its report.
void HistoryReadingTest::json() {
    ProgramRun run = RunProgram({"--history", "--json", "--serial", "S1"}, reading_);
    QCOMPARE(run.exitStatus, 0);
    // Unlike the plain listing, this form says no count on standard error.
    QCOMPARE(run.err, QString());
    QJsonParseError error{};
    const QJsonArray records = QJsonDocument::fromJson(run.out.toUtf8(), &error).array();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(records.size(), 2);
    const QJsonObject newest = records[0].toObject();
    // S1 has runs 0 and 1, so the newest of the two is run 1, the one with the fault.
    QCOMPARE(newest["id"].toString(), ids_[1]);
    QCOMPARE(newest["serial"].toString(), QString("S1"));
    QCOMPARE(newest["cable"].toString(), QString("C2"));
    QCOMPARE(newest["result"].toString(), QString("FAIL"));
    QCOMPARE(newest["simulated"].toBool(), true);
    QCOMPARE(newest["faulty"].toArray(), (QJsonArray{"1A.5", "2A.5"}));
    QVERIFY(QDateTime::fromString(newest["time"].toString(), Qt::ISODateWithMs).isValid());
    QVERIFY(newest["time"].toString().endsWith('Z'));
    const QJsonObject report = newest["report"].toObject();
    QCOMPARE(report["result"].toString(), QString("FAIL"));
    // Two lines are faulty but 48 are listed: the report also carries the lines that passed.
    QCOMPARE(report["lines"].toArray().size(), 48);
    // The report is stored without the part that tells what became of the record, as the diagnosis
    // test also checks.
    QVERIFY(!report.contains("record"));
    QCOMPARE(records[1].toObject()["result"].toString(), QString("PASS"));
}

void HistoryReadingTest::csv() {
    ProgramRun run = RunProgram({"--history", "--csv"}, reading_);
    QCOMPARE(run.exitStatus, 0);
    QCOMPARE(run.err, QString());
    const QStringList rows = run.out.split("\r\n", Qt::SkipEmptyParts);
    // A heading and four records.
    QCOMPARE(rows.size(), 5);
    QCOMPARE(rows[0].section(',', 0, 3), QString("id,time,serial,cable"));
    QCOMPARE(rows[1].section(',', 0, 0), ids_[3]);
    QCOMPARE(rows[1].section(',', 2, 3), QString("S2,C3"));
    // The faulty lines share one cell, separated by spaces. Cutting at commas works here because
    // no cell holds one. The short between 3 and 4 marks both lines, on 1A and on 2A.
    QCOMPARE(rows[1].section(',', 9, 11), QString("FAIL,1,1A.3 1A.4 2A.3 2A.4"));
}

void HistoryReadingTest::summary() {
    ProgramRun run = RunProgram({"--history", "--summary", "serial"}, reading_);
    QCOMPARE(run.exitStatus, 0);
    const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    // The heading, one line for each of the two serials, and the total.
    QCOMPARE(lines.size(), 4);
    QVERIFY2(lines[0].startsWith("serial "), qPrintable(run.out));
    // S1: two cables, the first passed; S2: one cable whose first run passed, then failed.
    QVERIFY2(lines[1].contains(QRegularExpression("^S1 +2 +1 +1 +50% \\(1 of 2\\) +FAIL ")),
             qPrintable(run.out));
    // The percentage counts only the first run of each pair of serial and cable. S2 was tried
    // twice on C3 and passed the first time, so 1 of 1, though its last verdict is FAIL.
    QVERIFY2(lines[2].contains(QRegularExpression("^S2 +2 +1 +1 +100% \\(1 of 1\\) +FAIL ")),
             qPrintable(run.out));
    // Three pairs in all: S1 with C1 passed, S1 with C2 failed and S2 with C3 passed. 2 of 3 is
    // 66.7, shown as 67%.
    QVERIFY2(lines[3].contains(QRegularExpression("^all +4 +2 +2 +67% \\(2 of 3\\) ")),
             qPrintable(run.out));

    run = RunProgram({"--history", "--summary=card", "--json"}, reading_);
    QCOMPARE(run.exitStatus, 0);
    const QJsonObject json = QJsonDocument::fromJson(run.out.toUtf8()).object();
    QCOMPARE(json["by"].toString(), QString("card"));
    // Four runs but three groups, as the setting sim was used twice.
    QCOMPARE(json["groups"].toArray().size(), 3);
    QCOMPARE(json["groups"].toArray()[0].toObject()["card"].toString(), QString("sim"));
    QCOMPARE(json["groups"].toArray()[0].toObject()["runs"].toInt(), 2);
}

// A record's whole report, as the run printed it, by its id or the start of it.
void HistoryReadingTest::showOneRecord() {
    // The full id, its first eight characters, and the same in capitals must all find the one
    // record.
    for (const QString& id : {ids_[1], ids_[1].left(8), ids_[1].left(8).toUpper()}) {
        ProgramRun run = RunProgram({"--show", id}, reading_);
        QCOMPARE(run.exitStatus, 0);
        QVERIFY2(run.out.startsWith("Record " + ids_[1] + "\n"), qPrintable(run.out));
        QVERIFY2(run.out.contains("\nSerial: S1\nCable: C2\n"), qPrintable(run.out));
        // After the record's own lines comes a blank line and then the run's text, which must
        // match what it printed to the last character.
        QVERIFY2(run.out.endsWith("\n\n" + printed_[1]), qPrintable(run.out));
    }
    ProgramRun json = RunProgram({"--show", ids_[2], "--json"}, reading_);
    QCOMPARE(json.exitStatus, 0);
    const QJsonObject record = QJsonDocument::fromJson(json.out.toUtf8()).object();
    QCOMPARE(record["id"].toString(), ids_[2]);
    QCOMPARE(record["report"].toObject()["result"].toString(), QString("PASS"));

    // Well formed as the start of an id but matching no record: status 1, where a word such as
    // "latest" is refused as a bad option with status 2.
    ProgramRun none = RunProgram({"--show", "ffffffff"}, reading_);
    QCOMPARE(none.exitStatus, 1);
    QCOMPARE(none.out, QString());
    QCOMPARE(none.err, "dio-loopback-diagnose: no record's id starts with \"ffffffff\" in " +
                           history_ + "\n");
}

// No history yet: an empty listing, said so, and nothing made.
void HistoryReadingTest::noHistoryYet() {
    QTemporaryDir empty;
    const QString path = empty.filePath("history.db");
    ProgramRun run = RunProgram({"--history"}, {{"KIVLIB_HISTORY", path}});
    QCOMPARE(run.exitStatus, 0);
    QCOMPARE(run.out, QString());
    QCOMPARE(run.err, "no records in " + path + "\n");
    run = RunProgram({"--history", "--json"}, {{"KIVLIB_HISTORY", path}});
    // Without a history the output is still valid JSON, so a program reading it needs no special
    // case.
    QCOMPARE(run.out, QString("[]\n"));
    QVERIFY(!QFile::exists(path));
    // A missing file counts as an empty history, but with the history switched off there is
    // nothing to read, which is an error.
    run = RunProgram({"--history"}, {{"KIVLIB_HISTORY", "off"}});
    QCOMPARE(run.exitStatus, 2);
    QCOMPARE(run.err, QString("dio-loopback-diagnose: cannot read the history: KIVLIB_HISTORY=off "
                              "names no history to read\n"));
}

void HistoryReadingTest::newerHistoryRefused() {
    QTemporaryDir newer;
    const QString path = newer.filePath("history.db");
    // Works on a copy, so the shared history keeps its own version for the other tests.
    QVERIFY(QFile::copy(history_, path));
    // One above the version 1 that the program knows, the lowest that must be refused.
    QCOMPARE(QProcess::execute("sqlite3", {path, "PRAGMA user_version = 2"}), 0);
    ProgramRun run = RunProgram({"--history"}, {{"KIVLIB_HISTORY", path}});
    QCOMPARE(run.exitStatus, 2);
    QCOMPARE(run.out, QString());
    QCOMPARE(run.err, "dio-loopback-diagnose: cannot read the history: " + path +
                          ": the history's schema is version 2, newer than this program knows "
                          "(1): a newer dio-loopback wrote it; read and record with that one\n");
}

// Each why is the start of the parser's message. The rows end just before the quoted details only
// where the message goes on, so a reworded message has to be changed here too.
void HistoryReadingTest::optionsRefused_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("why");
    QTest::newRow("history and repeat") << QStringList{"--history", "--repeat", "2"}
                                        << "--history runs no diagnosis: it takes "
                                           "no --repeat";
    QTest::newRow("history and record") << QStringList{"--history", "--record"}
                                        << "--history runs no diagnosis: it takes no "
                                           "--record";
    QTest::newRow("history and list")
        << QStringList{"--history", "--list"} << "--list and --history are two things: give one";
    QTest::newRow("csv alone") << QStringList{"--csv"} << "--csv goes with --history";
    QTest::newRow("since alone") << QStringList{"--since", "2026-01-01"}
                                 << "--since goes with --history";
    QTest::newRow("csv and json") << QStringList{"--history", "--csv", "--json"}
                                  << "--csv and --json are two forms: give one";
    QTest::newRow("a time not understood")
        << QStringList{"--history", "--since", "last week"}
        << "--since: a time is YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS in UTC, not "
           "\"last week\"";
    QTest::newRow("since after until")
        << QStringList{"--history", "--since", "2026-02-01", "--until", "2026-01-01"}
        << "--since comes after --until";
    QTest::newRow("a verdict not known")
        << QStringList{"--history", "--verdict", "maybe"}
        << "--verdict takes PASS, FAIL, NO-CARD-ANSWERS, CARD-LOST or STOPPED, not \"maybe\"";
    QTest::newRow("a summary by what") << QStringList{"--history", "--summary", "cable"}
                                       << "--summary takes serial or card, not \"cable\"";
    // "0123" is accepted as the start of an id, so the filter is the only thing left to refuse.
    QTest::newRow("show and a filter") << QStringList{"--show", "0123", "--serial", "S1"}
                                       << "--show gives one record: it takes no --serial";
    QTest::newRow("show a word") << QStringList{"--show", "latest"}
                                 << "--show takes a record's id, or the start of one";
    QTest::newRow("local alone") << QStringList{"--local"}
                                 << "--local goes with --history or --show";
    QTest::newRow("sync alone") << QStringList{"--sync"} << "--sync goes with --history";
    QTest::newRow("sync and show")
        << QStringList{"--show", "0123", "--sync"} << "--sync goes with --history";
    QTest::newRow("sync and a filter")
        << QStringList{"--history", "--sync", "--serial", "S1"}
        << "--sync sends every unsent record of this bench to the shared history: it takes no "
           "--serial";
    QTest::newRow("sync and local") << QStringList{"--history", "--sync", "--local"}
                                    << "--sync sends every unsent record of this bench to the "
                                       "shared history: it takes no --local";
}

// Refused as any bad option is, with its reason, before any history is opened.
void HistoryReadingTest::optionsRefused() {
    QFETCH(QStringList, args);
    QFETCH(QString, why);
    // Each row is checked twice: here on the parser alone, then through the built program.
    Result<DiagnoseOptions> parsed = ParseDiagnoseOptions(Arguments(args));
    QVERIFY(!parsed.ok());
    // The parser's message begins with the reason, while the program may put its own name in
    // front, so below it is enough that the output contains it.
    QVERIFY2(QString::fromStdString(parsed.failure.error).startsWith(why),
             parsed.failure.error.c_str());
    ProgramRun run = RunProgram(args, reading_);
    QCOMPARE(run.exitStatus, 2);
    QVERIFY2(run.err.contains(why), qPrintable(run.err));
}

QTEST_GUILESS_MAIN(HistoryReadingTest)
#include "tst_history_reading.moc"
