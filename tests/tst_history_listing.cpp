// How the history is printed: the listing's line, CSV for a spreadsheet, JSON for a factory
// system, the summary and its first-pass yield, and text a terminal would act on.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "records/history_listing.h"
#include "records/record_fields.h"

namespace {

// Builds an entry at 18:00 UTC plus the given minutes. The id ends in the last digit of the
// minute, so entries have different ids only if those digits differ. Serial "B" gets the second
// card, all others the first.
HistoryEntry Entry(const std::string& serial, const std::string& cable, const std::string& result,
                   int minute) {
    HistoryEntry entry;
    entry.id = "0123abcd-0000-4000-8000-00000000000" + std::to_string(minute % 10);
    entry.started = std::chrono::sys_days(std::chrono::year(2026) / 12 / 25) +
                    std::chrono::hours(18) + std::chrono::minutes(minute);
    entry.serial = serial;
    entry.cable = cable;
    entry.result = result;
    entry.cardLabel = serial == "B" ? "comedi:/dev/comedi1" : "comedi:/dev/comedi0";
    entry.card.setting = entry.cardLabel;
    return entry;
}

}  // namespace

// The slots build entries in memory with Entry and compare the text that the listing functions
// return; no stored history is read. The _data slots supply the rows for csvCells and printable.
class HistoryListingTest : public QObject {
    Q_OBJECT

  private slots:
    void line();
    void csvCells_data();
    void csvCells();
    void json();
    void summary();
    void printable_data();
    void printable();
};

void HistoryListingTest::line() {
    // The empty cable must appear as "-" to keep its column, and the id is cut to its first eight
    // characters.
    HistoryEntry entry = Entry("SN-1", "", "FAIL", 14);
    entry.faultyLines = {"1A.5", "2A.5"};
    QCOMPARE(QString::fromStdString(HistoryLine(entry)),
             QString("2026-12-25T18:14:00Z   0123abcd  SN-1            -               "
                     "comedi:/dev/comedi0   FAIL             1A.5 2A.5\n"));
    // A simulated card says so; a serial typed elsewhere with an escape in it does not reach
    // the terminal as one.
    entry.cardLabel = "0x300";
    // The entry is reused with other fields, so from here on only single parts of the line are
    // checked.
    entry.card.simulated = true;
    entry.serial = "\x1b[2J";
    const QString shown = QString::fromStdString(HistoryLine(entry));
    QVERIFY2(shown.contains("0x300 (simulated)"), qPrintable(shown));
    QVERIFY(!shown.contains('\x1b'));
    // The escape byte becomes U+FFFD, the three bytes ef bf bd, while the harmless rest "[2J"
    // stays readable.
    QVERIFY(shown.contains(QString::fromUtf8("\xef\xbf\xbd[2J")));
}

void HistoryListingTest::csvCells_data() {
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("cell");
    QTest::newRow("plain") << "SN-1"
                           << "SN-1";
    QTest::newRow("comma") << "SN,1"
                           << "\"SN,1\"";
    QTest::newRow("quote") << "SN \"1\""
                           << "\"SN \"\"1\"\"\"";
    // The leading = gets an apostrophe before it, the inner quotes are doubled and the whole cell
    // is quoted.
    QTest::newRow("formula") << "=HYPERLINK(\"x\")"
                             << "\"'=HYPERLINK(\"\"x\"\")\"";
    // A cell that starts with a plus sign gets the apostrophe and the quotes although it holds
    // neither comma nor quote.
    QTest::newRow("plus") << "+1"
                          << "\"'+1\"";
    QTest::newRow("minus") << "-1"
                           << "\"'-1\"";
    QTest::newRow("at") << "@SUM(A1)"
                        << "\"'@SUM(A1)\"";
    QTest::newRow("UTF-8") << QString::fromUtf8("K\xc3\xa4") << QString::fromUtf8("K\xc3\xa4");
}

// RFC 4180, and what was typed never read by a spreadsheet as a formula.
void HistoryListingTest::csvCells() {
    QFETCH(QString, serial);
    QFETCH(QString, cell);
    const QString row =
        QString::fromStdString(HistoryCsvRow(Entry(serial.toStdString(), "C", "PASS", 1)));
    // The serial is the third cell, after the full id and the time with milliseconds. The cable C
    // behind it shows that the cell ended where it should.
    QVERIFY2(row.startsWith("0123abcd-0000-4000-8000-000000000001,2026-12-25T18:01:00.000Z," +
                            cell + ",C,"),
             qPrintable(row));
    QVERIFY(row.endsWith("\r\n"));
    // 14 commas mean 15 columns; a column added or removed has to be changed here too.
    QCOMPARE(QString::fromStdString(HistoryCsvHeading()).count(','), 14);
}

void HistoryListingTest::json() {
    HistoryEntry entry = Entry("SN-1", "C-7", "PASS", 3);
    entry.note = "n";
    entry.bench = "bench-7";
    entry.user = "ada";
    entry.report = R"({"card":"x","result":"PASS"})";
    // The same checks run on both ways to JSON, the object dumped as text and the one-line form,
    // so the two cannot drift apart.
    for (const QJsonObject& object :
         {QJsonDocument::fromJson(QByteArray::fromStdString(HistoryEntryJson(entry).dump()))
              .object(),
          QJsonDocument::fromJson(QByteArray::fromStdString(HistoryEntryJsonLine(entry)))
              .object()}) {
        for (const char* key : {"id", "time", "serial", "cable", "note", "bench", "user",
                                "simulated", "result", "report"}) {
            QVERIFY2(object.contains(key), key);
        }
        QCOMPARE(object["time"].toString(), QString("2026-12-25T18:03:00.000Z"));
        QCOMPARE(object["serial"].toString(), QString("SN-1"));
        // The default of true makes a missing or non-boolean value fail as well.
        QCOMPARE(object["simulated"].toBool(true), false);
        // The stored report is text, but it must be nested as an object, not as a quoted string.
        QCOMPARE(object["report"].toObject(), (QJsonObject{{"card", "x"}, {"result", "PASS"}}));
    }
    // A report that is no JSON (a history damaged by hand) keeps the listing JSON.
    entry.report = "{not json";
    QJsonParseError error{};
    const QJsonObject object =
        QJsonDocument::fromJson(QByteArray::fromStdString(HistoryEntryJsonLine(entry)), &error)
            .object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(object["report"].toString(), QString("{not json"));
}

// Per serial: runs, passes, fails, and the first-pass yield of the units tested (a serial and
// cable as typed), whose first judged run counts; runs that judged nothing count as runs only.
void HistoryListingTest::summary() {
    HistorySummary summary(SummaryKey::Serial);
    // The order of adding matters, because the first judged run decides a unit's first pass. For A
    // with C1, NO-CARD-ANSWERS is passed over and the FAIL after it counts, so the later PASS does
    // not mend the yield.
    for (const HistoryEntry& entry :
         {Entry("A", "C1", "NO-CARD-ANSWERS", 1), Entry("A", "C1", "FAIL", 2),
          Entry("A", "C1", "PASS", 3), Entry("A", "C2", "PASS", 4), Entry("B", "", "PASS", 5),
          Entry("B", "", "FAIL", 6), Entry("", "", "PASS", 7)}) {
        summary.Add(entry);
    }
    const std::vector<SummaryRow> rows = summary.Rows();
    QCOMPARE(rows.size(), size_t{3});
    // The empty serial was added last but takes rows[0], so the rows do not follow the order of
    // adding.
    const SummaryRow& a = rows[1];
    QCOMPARE(a.key, std::string("A"));
    // Four runs against two passes and one fail: the run that found no card is in neither count.
    QCOMPARE(a.runs, 4);
    QCOMPARE(a.passes, 2);
    QCOMPARE(a.fails, 1);
    QCOMPARE(a.units, 2);
    QCOMPARE(a.firstPassed, 1);  // C1 failed first, C2 passed
    QCOMPARE(a.lastResult, std::string("PASS"));
    const SummaryRow& b = rows[2];
    QCOMPARE(b.units, 1);
    // B passed on its first run, and the FAIL that came later changes lastResult but not this
    // count.
    QCOMPARE(b.firstPassed, 1);
    QCOMPARE(b.lastResult, std::string("FAIL"));
    const SummaryRow total = summary.Total();
    QCOMPARE(total.runs, 7);
    // The units are A with C1, A with C2, B and the empty serial. All but the first passed at the
    // first try, which gives 3 of 4, or 75%.
    QCOMPARE(total.units, 4);
    QCOMPARE(total.firstPassed, 3);
    const QString text = QString::fromStdString(FormatSummary(summary, SummaryKey::Serial));
    QVERIFY2(text.contains(QRegularExpression("\nA +4 +2 +1 +50% \\(1 of 2\\) +PASS ")),
             qPrintable(text));
    QVERIFY2(text.contains(QRegularExpression("\nall +7 +4 +2 +75% \\(3 of 4\\) ")),
             qPrintable(text));
    const QJsonObject json =
        QJsonDocument::fromJson(
            QByteArray::fromStdString(SummaryJson(summary, SummaryKey::Serial).dump()))
            .object();
    QCOMPARE(json["by"].toString(), QString("serial"));
    // JSON carries the yield as a fraction, 0.5, where the table prints 50% and the CSV 0.5000.
    QCOMPARE(json["groups"].toArray()[1].toObject()["first_pass_yield"].toDouble(), 0.5);
    QCOMPARE(json["all"].toObject()["runs"].toInt(), 7);
    const QStringList csv =
        QString::fromStdString(FormatSummaryCsv(summary, SummaryKey::Serial)).split("\r\n");
    QCOMPARE(csv[0], QString("serial,runs,passes,fails,units,first_passed,first_pass_yield,"
                             "last_result,last_time"));
    // csv[0] is the heading and csv[1] the empty serial, so A is csv[2]. Its last time is that of
    // the entry at minute 4.
    QVERIFY2(csv[2].startsWith("A,4,2,1,2,1,0.5000,PASS,2026-12-25T18:04:00.000Z"),
             qPrintable(csv[2]));
}

void HistoryListingTest::printable_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("keepLines");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("ASCII") << QByteArray("SN-1 ok") << false << QByteArray("SN-1 ok");
    // The literal is split because a hex escape takes in all hex digits that follow, and the b and
    // e of "bel" would count as such.
    QTest::newRow("UTF-8") << QByteArray(
                                  "K\xc3\xa4"
                                  "bel")
                           << false
                           << QByteArray(
                                  "K\xc3\xa4"
                                  "bel");
    QTest::newRow("escape") << QByteArray("a\x1b[2Jb") << false << QByteArray("a\xef\xbf\xbd[2Jb");
    // c2 9b is U+009B, a single control character that terminals may read like escape and bracket.
    // Its two bytes become one replacement character.
    QTest::newRow("C1") << QByteArray(
                               "a\xc2\x9b"
                               "1m")
                        << false
                        << QByteArray(
                               "a\xef\xbf\xbd"
                               "1m");
    // A byte that cannot be part of UTF-8 is replaced too, so the result is always valid text.
    QTest::newRow("not UTF-8") << QByteArray("a\xff") << false << QByteArray("a\xef\xbf\xbd");
    QTest::newRow("newline") << QByteArray("a\nb") << false
                             << QByteArray(
                                    "a\xef\xbf\xbd"
                                    "b");
    // With keepLines set, the newline that was replaced in the row before passes through.
    QTest::newRow("newline kept") << QByteArray("a\nb") << true << QByteArray("a\nb");
}

void HistoryListingTest::printable() {
    QFETCH(QByteArray, text);
    QFETCH(bool, keepLines);
    QFETCH(QByteArray, shown);
    // The view is given its length explicitly, so it does not depend on a terminating null byte.
    QCOMPARE(QByteArray::fromStdString(PrintableText(
                 std::string_view(text.constData(), static_cast<size_t>(text.size())), keepLines)),
             shown);
}

QTEST_GUILESS_MAIN(HistoryListingTest)
#include "tst_history_listing.moc"
