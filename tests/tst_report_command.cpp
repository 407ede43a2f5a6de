// --report FILE on the built program: the page of the run's own record, the same page again for
// that record read back with --show, and what happens when the page cannot be written.
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include "card/card_io.h"
#include "card/chooser/card_chooser.h"
#include "diagnose/diagnose_command.h"
#include "diagnose/run_record.h"
#include "records/report_page.h"
#include "tests/diagnose_program.h"
#include "tests/tool_run.h"

namespace {

// What is wrong with `path` as a page of its extension's format, or nothing; `words` must be in
// a PDF's text.
QString PageFault(const QString& path, const QStringList& words) {
    const QByteArray bytes = FileContents(path);
    if (path.endsWith(".pdf", Qt::CaseInsensitive)) {
        if (ToolRun check = RunTool("qpdf", {"--check", path}); check.status != 0) {
            return "qpdf --check: " + check.out;
        }
        const ToolRun text = RunTool("pdftotext", {"-layout", path, "-"});
        for (const QString& word : words) {
            if (!text.out.contains(word)) {
                return word + " is not in the page's text:\n" + text.out;
            }
        }
        return {};
    }
    if (path.endsWith(".svg", Qt::CaseInsensitive)) {
        return bytes.startsWith("<?xml") && bytes.contains("<svg") ? QString() : "not an SVG";
    }
    const ToolRun identified = RunTool("identify", {"-format", "%m %w %h", path});
    return identified.out == "PNG 1240 1754" ? QString() : "not an A4 PNG: " + identified.out;
}

}  // namespace

class ReportCommandTest : public QObject {
    Q_OBJECT
  private slots:
    void pageOfTheRun_data();
    void pageOfTheRun();
    void pastRecordDrawsTheSamePage_data();
    void pastRecordDrawsTheSamePage();
    void pageThatCannotBeWritten();
    void refusedBeforeTheRun();
    void readmePicture();
};

void ReportCommandTest::pageOfTheRun_data() {
    QTest::addColumn<QString>("card");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("page");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("words");
    QTest::newRow("good cable, PDF")
        << "sim" << QStringList{} << "cable.pdf" << 0
        << QStringList{"PASS", "24 wires: 24 good, 0 faulty", "1A.0", "2C.7"};
    QTest::newRow("faulty cable, PDF")
        << "sim:open=5,short=9+10,swap=14+15" << QStringList{"--cable", "LBC-50-118734"}
        << "cable.pdf" << 1
        << QStringList{"FAIL",
                       "Faulty wires: A.5, B.1, B.2, B.6, B.7",
                       "LBC-50-118734",
                       "reads high both ways",
                       "shorted to B.2 both ways",
                       "crossed with B.7"};
    QTest::newRow("one direction, PDF")
        << "sim:stuck0=3" << QStringList{"--direction", "2"} << "cable.pdf" << 1
        << QStringList{"channel 2 drives", "2A.3 reads low"};
    QTest::newRow("SVG") << "sim:open=5" << QStringList{} << "cable.svg" << 1 << QStringList{};
    QTest::newRow("PNG, its extension in capitals")
        << "sim:open=5" << QStringList{} << "CABLE.PNG" << 1 << QStringList{};
    QTest::newRow("with --json") << "sim:open=5" << QStringList{"--json"} << "cable.pdf" << 1
                                 << QStringList{"FAIL"};
}

void ReportCommandTest::pageOfTheRun() {
    QFETCH(QString, card);
    QFETCH(QStringList, args);
    QFETCH(QString, page);
    QFETCH(int, status);
    QFETCH(QStringList, words);
    QTemporaryDir folder;
    const QString path = folder.filePath(page);
    // The run prints what it prints without a page, and ends the same way.
    const ProgramRun without = RunProgram(args, {{"KIVLIB_CARD", card}});
    const ProgramRun run =
        RunProgram(args + QStringList{"--report", path}, {{"KIVLIB_CARD", card}});
    QCOMPARE(run.exitStatus, status);
    QCOMPARE(run.err, QString());
    if (args.contains("--json")) {
        QCOMPARE(QJsonDocument::fromJson(run.out.toUtf8())["result"].toString(),
                 QString(status == 0 ? "PASS" : "FAIL"));
    } else {
        QCOMPARE(run.out, without.out);
    }
    const QString fault = PageFault(path, words);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void ReportCommandTest::pastRecordDrawsTheSamePage_data() {
    QTest::addColumn<QString>("page");
    QTest::newRow("PDF") << "cable.pdf";
    QTest::newRow("SVG") << "cable.svg";
    QTest::newRow("PNG") << "cable.png";
}

void ReportCommandTest::pastRecordDrawsTheSamePage() {
    QFETCH(QString, page);
    QTemporaryDir folder;
    const QMap<QString, QString> settings{{"KIVLIB_CARD", "sim:open=5,stuck0=19"},
                                          {"KIVLIB_HISTORY", folder.filePath("history.db")}};
    const QString drawn = folder.filePath("run-" + page);
    const ProgramRun run =
        RunProgram({"--record", "--json", "--serial", "DIO48-7", "--report", drawn}, settings);
    QCOMPARE(run.exitStatus, 1);
    const QJsonObject record = QJsonDocument::fromJson(run.out.toUtf8())["record"].toObject();
    QVERIFY2(record["kept"].toBool(), qPrintable(run.out));
    const QString id = record["id"].toString();

    const QString again = folder.filePath("show-" + page);
    const ProgramRun shown = RunProgram({"--show", id.left(8), "--report", again}, settings);
    QCOMPARE(shown.exitStatus, 0);
    QVERIFY2(shown.out.startsWith("Record " + id), qPrintable(shown.out));
    QVERIFY(!FileContents(drawn).isEmpty());
    QCOMPARE(FileContents(again), FileContents(drawn));
    QVERIFY(PageFault(again, {"DIO48-7", id}).isEmpty());

    // --show --json draws it too; an id that is no record's draws nothing.
    const QString third = folder.filePath("json-" + page);
    QCOMPARE(RunProgram({"--show", id, "--json", "--report", third}, settings).exitStatus, 0);
    QCOMPARE(FileContents(third), FileContents(drawn));
    const QString none = folder.filePath("none-" + page);
    QCOMPARE(RunProgram({"--show", "ffffffff", "--report", none}, settings).exitStatus, 1);
    QVERIFY(!QFile::exists(none));
}

void ReportCommandTest::pageThatCannotBeWritten() {
    QTemporaryDir folder;
    const QMap<QString, QString> settings{{"KIVLIB_CARD", "sim:open=5"},
                                          {"KIVLIB_HISTORY", folder.filePath("history.db")}};
    const QString path = folder.filePath("missing/cable.pdf");
    const ProgramRun run = RunProgram({"--record", "--report", path}, settings);
    // The report stands, the reason is said once, and the status says that not all was done.
    QCOMPARE(run.exitStatus, 2);
    QVERIFY2(run.out.startsWith("FAIL\n"), qPrintable(run.out));
    QCOMPARE(run.err, "dio-loopback-diagnose: cannot write the report page " + path +
                          ": No such file or directory\n");
    // The record is kept all the same, and nothing is left behind.
    const ProgramRun history = RunProgram({"--history", "--json"}, settings);
    QCOMPARE(QJsonDocument::fromJson(history.out.toUtf8()).array().size(), 1);
    for (const QString& left :
         QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        QVERIFY2(left.startsWith("history.db"), qPrintable(left));
    }

    // --show of that record, to a page that cannot be written: the record is shown, status 2.
    const QString id =
        QJsonDocument::fromJson(history.out.toUtf8()).array()[0].toObject()["id"].toString();
    const ProgramRun shown = RunProgram({"--show", id, "--report", path}, settings);
    QCOMPARE(shown.exitStatus, 2);
    QVERIFY(shown.out.startsWith("Record " + id));
    QVERIFY(shown.err.contains("cannot write the report page"));
}

void ReportCommandTest::refusedBeforeTheRun() {
    QTemporaryDir folder;
    const QString trace = folder.filePath("ports.log");
    const ProgramRun run = RunProgram({"--record", "--report", folder.filePath("cable.doc")},
                                      {{"KIVLIB_CARD", "sim"},
                                       {"KIVLIB_TRACE", trace},
                                       {"KIVLIB_HISTORY", folder.filePath("history.db")}});
    QCOMPARE(run.exitStatus, 2);
    QCOMPARE(run.out, QString());
    QVERIFY(run.err.contains("--report writes a .pdf, .svg or .png file"));
    // No card reached, no record made, no file written.
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{});
}

// The README's picture of a report page (docs/images/report-page.png) is the page the program
// draws now: a diagnosis on the simulated card with the README's faults, made into its record
// by the run's own conversion, with the bench, the user, the time and the id fixed. With
// DIO_UPDATE_README_PICTURES=1 in the environment the picture is written instead.
void ReportCommandTest::readmePicture() {
    PortSettings settings;
    settings.card = "sim:open=5,short=9+10,swap=14+15,stuck0=19";
    OpenSimulatedPortLibrary(settings);
    const CardOpening card = OpenCard();
    QVERIFY(card.cardFound);
    DiagnoseOptions options;
    options.serial = "DIO48-2231-0042";
    options.cable = "LBC-50-118734";
    options.note = "returned by line 3: connector shell cracked";
    RunFacts facts;
    facts.started = std::chrono::system_clock::time_point(std::chrono::seconds(1796117400));
    facts.duration = std::chrono::milliseconds(31);
    facts.bench = "bench-07";
    facts.user = "mkrause";
    facts.card = card;
    facts.portAccesses = 647;
    BenchRecord record = MakeBenchRecord(
        JudgedEnd(DiagnoseLoopback(card.facts.base, options, card.message)), options, facts);
    record.id = "5b0e7c2a-91d4-4f38-b6a1-0c3e8d27f4a9";
    const QString committed = QString(SOURCE_DIR) + "/docs/images/report-page.png";
    if (qEnvironmentVariableIsSet("DIO_UPDATE_README_PICTURES")) {
        std::optional<Failure> failed = WriteReportPage(record, committed.toStdString());
        QVERIFY2(!failed, failed ? failed->error.c_str() : "");
        qInfo("wrote %s", qPrintable(committed));
        return;
    }
    QTemporaryDir folder;
    const QString drawn = folder.filePath("report-page.png");
    QVERIFY(!WriteReportPage(record, drawn.toStdString()));
    // compare exits 0 when no pixel differs.
    const ToolRun compared = RunTool("compare", {"-metric", "AE", committed, drawn, "null:"});
    QVERIFY2(compared.status == 0,
             qPrintable("docs/images/report-page.png is not the page the program draws now (" +
                        compared.out +
                        " pixels differ); if the change is meant, run "
                        "DIO_UPDATE_README_PICTURES=1 tst_report_command readmePicture and "
                        "commit the picture"));
}

QTEST_GUILESS_MAIN(ReportCommandTest)
#include "tst_report_command.moc"
