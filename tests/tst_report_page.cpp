// The report page of a bench record: what its picture shows for each kind of fault, and the
// files themselves as real tools read them (the SVG as XML, the PDF with qpdf and poppler, the
// PNG with ImageMagick).
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include "records/report_page.h"
#include "tests/sample_records.h"
#include "tests/tool_run.h"

// Builds bench records with chosen faults and checks the page made from them at three depths: the
// picture computed from the record, the strokes in the SVG text, and the written files as outside
// tools read them. One table of faults feeds both the picture test and the SVG test, so the same
// counts must hold in the model and in the drawing. Those counts are lists indexed by position in
// kWireKinds, which ties the helpers and both tests to that order. Pages are compared byte for
// byte after the one varying SVG id is evened out.
Q_DECLARE_METATYPE(BenchRecord)

namespace {

using sample::BothWays;
using sample::Fault;

// Wires drawn of each kind, in the order of kWireKinds.
using KindCounts = QList<int>;

// Gives the positions names so that a row can be read: Counts(22, 0, 2, 0, 0, 0, 0, 0) is 22 good
// wires and 2 shorted. In the table a row adds up to 24, except the one with no line judged.
KindCounts Counts(int good, int open, int shorted, int crossed, int low, int high, int intermittent,
                  int unexplained) {
    return {good, open, shorted, crossed, low, high, intermittent, unexplained};
}

// The position comes from a search, not from the enum's value, so the enum may be numbered
// differently. A kind absent from kWireKinds would give an index one past the end of a KindCounts.
int KindIndex(WireKind kind) {
    return static_cast<int>(std::find(std::begin(kWireKinds), std::end(kWireKinds), kind) -
                            std::begin(kWireKinds));
}

// Each wire's faults come as a list of their own from BothWays(), and sample::Record() takes a
// single list, so the lists are appended in the order given.
std::vector<Fault> Joined(std::initializer_list<std::vector<Fault>> parts) {
    std::vector<Fault> faults;
    for (const auto& part : parts) {
        faults.insert(faults.end(), part.begin(), part.end());
    }
    return faults;
}

// One record per kind of fault, with the wires its picture draws of each kind, its shorts'
// bridges, and a line whose finding is checked.
void AddFaultKindRows() {
    // Rows stream their values in the order of these columns. The tests fetch them by name and
    // exact type, and svgWiresByKind() uses just the first two.
    QTest::addColumn<BenchRecord>("record");
    QTest::addColumn<KindCounts>("kinds");
    QTest::addColumn<QList<QList<int>>>("bridges");
    QTest::addColumn<int>("findingLine");
    QTest::addColumn<QString>("finding");

    QTest::newRow("good") << sample::Record({}) << Counts(24, 0, 0, 0, 0, 0, 0, 0)
                          << QList<QList<int>>{} << 0 << "";
    // A fault is line, direction, verdict, then the partner lines. Lines count from 0 through A, B
    // and C in eights, so 5 is A.5, 12 is B.4 and 22 is C.6.
    QTest::newRow("reads high both ways: open")
        << sample::Record(BothWays({5, 1, "reads-high"})) << Counts(23, 1, 0, 0, 0, 0, 0, 0)
        << QList<QList<int>>{} << 5 << "reads high both ways: an open wire or stuck high";
    QTest::newRow("reads low both ways: stuck low")
        << sample::Record(BothWays({19, 1, "reads-low"})) << Counts(23, 0, 0, 0, 1, 0, 0, 0)
        << QList<QList<int>>{} << 19 << "reads low both ways: stuck low or shorted to 0 V";
    // The other direction of B.4 is good, so the wire itself conducts. The same verdict that made
    // an open wire when seen both ways is counted here as stuck high.
    QTest::newRow("reads high one way only: a port stuck high")
        << sample::Record({{12, 2, "reads-high"}}) << Counts(23, 0, 0, 0, 0, 1, 0, 0)
        << QList<QList<int>>{} << 12 << "1B.4 good";
    QTest::newRow("reads low one way only")
        << sample::Record({{3, 1, "reads-low"}}) << Counts(23, 0, 0, 0, 1, 0, 0, 0)
        << QList<QList<int>>{} << 3 << "1A.3 reads low, 2A.3 good: a port, not the cable";
    // Each wire of a short names the other as its partner, but the pair must come out as one
    // bridge {9, 10}, not two.
    QTest::newRow("two-wire short")
        << sample::Record(
               Joined({BothWays({9, 1, "shorted", {10}}), BothWays({10, 1, "shorted", {9}})}))
        << Counts(22, 0, 2, 0, 0, 0, 0, 0) << QList<QList<int>>{{9, 10}} << 9
        << "shorted to B.2 both ways: the wires are bridged";
    QTest::newRow("three-wire short")
        << sample::Record(Joined({BothWays({16, 1, "shorted", {17, 20}}),
                                  BothWays({17, 1, "shorted", {16, 20}}),
                                  BothWays({20, 1, "shorted", {16, 17}})}))
        << Counts(21, 0, 3, 0, 0, 0, 0, 0) << QList<QList<int>>{{16, 17, 20}} << 20
        << "shorted to C.0, C.1 both ways";
    // Two separate shorts must not be merged. The bridges are compared in order, here by their
    // lowest wire, and so are the wires within each.
    QTest::newRow("two shorts apart")
        << sample::Record(
               Joined({BothWays({0, 1, "shorted", {1}}), BothWays({1, 1, "shorted", {0}}),
                       BothWays({4, 1, "shorted", {22}}), BothWays({22, 1, "shorted", {4}})}))
        << Counts(20, 0, 4, 0, 0, 0, 0, 0) << QList<QList<int>>{{0, 1}, {4, 22}} << 22
        << "shorted to A.4";
    // Crossed wires also name each other as partners, yet they must give no bridge.
    QTest::newRow("swap: crossed wires")
        << sample::Record(
               Joined({BothWays({14, 1, "crossed", {15}}), BothWays({15, 1, "crossed", {14}})}))
        << Counts(22, 0, 0, 2, 0, 0, 0, 0) << QList<QList<int>>{} << 14
        << "crossed with B.7 both ways: the cable crosses them";
    QTest::newRow("intermittent") << sample::Record(BothWays({22, 1, "intermittent"}))
                                  << Counts(23, 0, 0, 0, 0, 0, 1, 0) << QList<QList<int>>{} << 22
                                  << "intermittent both ways";
    QTest::newRow("unexplained") << sample::Record({{7, 2, "unexplained"}})
                                 << Counts(23, 0, 0, 0, 0, 0, 0, 1) << QList<QList<int>>{} << 7
                                 << "2A.7 unexplained, 1A.7 good";
    QTest::newRow("one direction tested: open")
        << sample::Record({{5, 1, "reads-high"}}, {1}) << Counts(23, 1, 0, 0, 0, 0, 0, 0)
        << QList<QList<int>>{} << 5 << "1A.5 reads high: an open wire or stuck high";
    QTest::newRow("one direction tested: swap")
        << sample::Record({{2, 2, "crossed", {3}}, {3, 2, "crossed", {2}}}, {2})
        << Counts(22, 0, 0, 2, 0, 0, 0, 0) << QList<QList<int>>{} << 3
        << "2A.3 crossed with A.2: the cable crosses them";
    QTest::newRow("one direction tested: good")
        << sample::Record({}, {1}) << Counts(24, 0, 0, 0, 0, 0, 0, 0) << QList<QList<int>>{} << 0
        << "";
    // Seven of the 24 wires are faulty: 1 open, 2 shorted, 2 crossed, 1 low and 1 intermittent,
    // which leaves 17 good. The line checked, C.6, fails in direction 1 alone.
    QTest::newRow("a bad cable: every kind at once")
        << sample::BadCable() << Counts(17, 1, 2, 2, 1, 0, 1, 0) << QList<QList<int>>{{9, 10}} << 22
        << "1C.6 intermittent, 2C.6 good: a loose contact or a broken strand";
    // Without judged lines there is nothing to draw: no wires, not even good ones, no bridges and
    // no findings.
    BenchRecord unjudged = sample::Record({});
    unjudged.lines.clear();
    unjudged.outcome = RunOutcome::NoCardAnswers;
    unjudged.result = "no card answers";
    unjudged.report = "{\"error\": \"no card answers at 0x300\"}";
    QTest::newRow("no line judged")
        << unjudged << Counts(0, 0, 0, 0, 0, 0, 0, 0) << QList<QList<int>>{} << 0 << "";
}

// The stroke of each path in the SVG, by style: width and dashes.
struct SvgStroke {
    double width = 0;
    // Empty for a solid line.
    std::vector<double> dashes;
    QString colour;
};

// Turns "stroke-width:1.5;stroke:none" into a map from property to value. A part with no colon, or
// with nothing before it, is skipped.
QMap<QString, QString> StyleOf(const QXmlStreamAttributes& attributes) {
    QMap<QString, QString> style;
    for (const QString& part :
         attributes.value("style").toString().split(';', Qt::SkipEmptyParts)) {
        const qsizetype colon = part.indexOf(':');
        if (colon > 0) {
            style[part.left(colon).trimmed()] = part.mid(colon + 1).trimmed();
        }
    }
    // Newer cairo writes them as attributes of their own.
    for (const QXmlStreamAttribute& attribute : attributes) {
        // Runs after the style text, so an attribute replaces a property of the same name.
        // Attributes that are not style, such as the path's data, land in the map too and are
        // never looked up.
        style.insert(attribute.name().toString(), attribute.value().toString());
    }
    return style;
}

// Collects the paths that are stroked. Malformed XML also ends the loop, with the strokes found so
// far, so the caller has to look at `error` before it relies on the result.
std::vector<SvgStroke> StrokesOf(const QByteArray& svg, QString& error) {
    std::vector<SvgStroke> strokes;
    QXmlStreamReader reader(svg);
    while (!reader.atEnd()) {
        reader.readNext();
        if (!reader.isStartElement() || reader.name() != QLatin1String("path")) {
            continue;
        }
        const QMap<QString, QString> style = StyleOf(reader.attributes());
        // Paths without a stroke are filled shapes, which can't be wires.
        if (!style.contains("stroke") || style["stroke"] == "none") {
            continue;
        }
        SvgStroke stroke;
        // SVG's own defaults apply when a property is left out: width 1 and no dashes.
        stroke.width = style.value("stroke-width", "1").toDouble();
        stroke.colour = style["stroke"];
        const QString dashes = style.value("stroke-dasharray", "none");
        if (dashes != "none") {
            // The lengths may be parted by commas, spaces or both: "4,2" and "4, 2" each give {4,
            // 2}.
            for (const QString& dash :
                 dashes.split(QRegularExpression("[ ,]+"), Qt::SkipEmptyParts)) {
                stroke.dashes.push_back(dash.toDouble());
            }
        }
        strokes.push_back(stroke);
    }
    if (reader.hasError()) {
        error = reader.errorString();
    }
    return strokes;
}

// Compares width and dash pattern, not colour, which the caller checks on its own. The tolerance
// takes up the rounding of numbers written as decimal text. Equal dash counts are required first,
// which also keeps the indexing below within both lists.
bool SameStroke(const SvgStroke& drawn, const WireStroke& wire) {
    if (std::abs(drawn.width - wire.width) > 1e-3 || drawn.dashes.size() != wire.dashes.size()) {
        return false;
    }
    for (size_t i = 0; i < wire.dashes.size(); ++i) {
        if (std::abs(drawn.dashes[i] - wire.dashes[i]) > 1e-3) {
            return false;
        }
    }
    return true;
}

// Cairo numbers an SVG's surface by how many it has made in the process: that aside, the page.
QByteArray Drawing(const QByteArray& page) {
    // PDF and PNG pages are binary, and a trip through QString would damage them, so they are
    // returned as they are.
    if (!page.startsWith("<?xml")) {
        return page;
    }
    return QString::fromUtf8(page)
        .replace(QRegularExpression("id=\"surface[0-9]+\""), "id=\"surface\"")
        .toUtf8();
}

// A page that can't be rendered comes back empty. Two failures would therefore compare equal, so a
// test that compares two renderings has to check that one of them is not empty.
QByteArray Rendered(const BenchRecord& record, PageFormat format) {
    Result<std::string> page = RenderReportPage(record, format);
    return page.ok() ? Drawing(QByteArray::fromStdString(*page.value)) : QByteArray();
}

// The names of both channels, in the form 1A.0 to 2C.7, as they must appear in a page's text.
QStringList AllLineNames() {
    QStringList names;
    for (Channel channel : {Channel::One, Channel::Two}) {
        for (int line = 0; line < kChannelLines; ++line) {
            names << QString::fromStdString(LineName(channel, line));
        }
    }
    return names;
}

}  // namespace

// Qt Test runs initTestCase() before the other slots and runs none of the tests if it fails. It
// pairs a test with its rows by the _data suffix, which is why the shared table is reached through
// two small slots.
class ReportPageTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void formatByExtension_data();
    void formatByExtension();
    void picture_data() { AddFaultKindRows(); }
    void picture();
    void svgWiresByKind_data() { AddFaultKindRows(); }
    void svgWiresByKind();
    void pdfWithRealTools_data();
    void pdfWithRealTools();
    void pngWithRealTools();
    void samePageEveryTime();
    void textThatCannotBeDrawnAsItStands();
    void moreFaultsThanThePageHolds();
    void writeReplacesTheFileWhole();
    void writeThatFails_data();
    void writeThatFails();
};

void ReportPageTest::initTestCase() {
    for (const char* tool : {"qpdf", "pdfinfo", "pdftotext", "pdffonts", "identify"}) {
        QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(),
                 qPrintable(QString(tool) + " is missing: scripts/ensure-packages installs it"));
    }
}

void ReportPageTest::formatByExtension_data() {
    QTest::addColumn<QString>("path");
    // Held as an int because the -1 of a refused path is not a PageFormat.
    QTest::addColumn<int>("format");  // -1: refused
    QTest::newRow("pdf") << "cable.pdf" << static_cast<int>(PageFormat::Pdf);
    QTest::newRow("svg in a folder")
        << "reports/2026/cable.svg" << static_cast<int>(PageFormat::Svg);
    QTest::newRow("png") << "/tmp/c.png" << static_cast<int>(PageFormat::Png);
    QTest::newRow("any case") << "CABLE.Pdf" << static_cast<int>(PageFormat::Pdf);
    // The last extension decides: the earlier dots here are part of the cable's number, and by the
    // same rule "cable.pdf.bak" below is refused.
    QTest::newRow("dots before") << "lbc.50.118734.png" << static_cast<int>(PageFormat::Png);
    QTest::newRow("text") << "cable.txt" << -1;
    QTest::newRow("no extension") << "cable" << -1;
    QTest::newRow("pdf, then another") << "cable.pdf.bak" << -1;
    // A leading dot with no name before it makes a hidden file called "pdf", not a page with an
    // extension.
    QTest::newRow("only the extension") << ".pdf" << -1;
    QTest::newRow("a folder") << "reports/" << -1;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("jpeg") << "cable.jpg" << -1;
}

void ReportPageTest::formatByExtension() {
    QFETCH(QString, path);
    QFETCH(int, format);
    Result<PageFormat> got = PageFormatOf(path.toStdString());
    if (format < 0) {
        QVERIFY(!got.ok());
        // The message has to name both the formats that are accepted and the path that was
        // refused.
        QVERIFY2(got.failure.error.find(".pdf, .svg or .png") != std::string::npos,
                 got.failure.error.c_str());
        QVERIFY2(got.failure.error.find(path.toStdString()) != std::string::npos,
                 got.failure.error.c_str());
    } else {
        QVERIFY2(got.ok(), got.failure.error.c_str());
        QCOMPARE(static_cast<int>(*got.value), format);
    }
}

void ReportPageTest::picture() {
    QFETCH(BenchRecord, record);
    QFETCH(KindCounts, kinds);
    QFETCH(QList<QList<int>>, bridges);
    QFETCH(int, findingLine);
    QFETCH(QString, finding);
    const CablePicture picture = PictureOf(record);
    KindCounts drawn(std::size(kWireKinds), 0);
    for (const DrawnWire& wire : picture.wires) {
        ++drawn[KindIndex(wire.kind)];
        // Holds in both directions: a crossed wire must end at a different line, as 14 does at 15,
        // and a wire of another kind must end where it starts.
        QCOMPARE(wire.from == wire.to, wire.kind != WireKind::Crossed);
    }
    QCOMPARE(drawn, kinds);
    QList<QList<int>> gotBridges;
    // Copied into Qt lists so that they have the type of the expected column, which QCOMPARE
    // needs.
    for (const auto& bridge : picture.bridges) {
        gotBridges.push_back(QList<int>(bridge.begin(), bridge.end()));
    }
    QCOMPARE(gotBridges, bridges);
    // There is one entry for each line, empty when there is nothing to say. This has to hold
    // before the findings are indexed below.
    QCOMPARE(static_cast<int>(picture.findings.size()), kChannelLines);
    const QString got = QString::fromStdString(picture.findings[findingLine]);
    // A row gives a piece of the expected sentence, so `contains` is enough. An empty piece is
    // contained in any text, so that case asks for an empty finding instead.
    QVERIFY2(finding.isEmpty() ? got.isEmpty() : got.contains(finding), qPrintable(got));
    // A finding beside every faulty wire and none beside a good one.
    for (int line = 0; line < kChannelLines; ++line) {
        bool faulty = false;
        // A line can have a test in each direction, and one that is not good makes the wire
        // faulty.
        for (const RecordedLine& test : record.lines) {
            faulty = faulty || (test.line == line && test.verdict != "good");
        }
        QCOMPARE(!picture.findings[line].empty(), faulty);
    }
}

void ReportPageTest::svgWiresByKind() {
    QFETCH(BenchRecord, record);
    QFETCH(KindCounts, kinds);
    const QByteArray svg = Rendered(record, PageFormat::Svg);
    QVERIFY(svg.startsWith("<?xml"));
    QString error;
    const std::vector<SvgStroke> strokes = StrokesOf(svg, error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The legend draws one sample of each kind; the rest are the cable's wires.
    KindCounts drawn(std::size(kWireKinds), -1);
    for (const SvgStroke& stroke : strokes) {
        int matches = 0;
        for (WireKind kind : kWireKinds) {
            if (SameStroke(stroke, StrokeOf(kind))) {
                // Counting from -1 takes the legend's sample off: 22 good and 2 shorted wires are
                // drawn as 23 and 3 strokes, and end at 22 and 2. A kind missing from the legend
                // would stay one short.
                ++drawn[KindIndex(kind)];
                ++matches;
                // The same red in two spellings: 0xC7 is 199 of 255, about 78 percent, so it
                // appears as rgb(78...%) or as #c70000.
                const bool red = stroke.colour.startsWith("rgb(78") || stroke.colour == "#c70000";
                QVERIFY2(red == StrokeOf(kind).red, qPrintable(stroke.colour));
            }
        }
        // No stroke may pass for two kinds, so the kinds can be told apart by width and dashes
        // alone, as on a black and white print. Matching none is allowed, since frames and rules
        // are stroked as well.
        QVERIFY(matches <= 1);
    }
    QCOMPARE(drawn, kinds);
}

void ReportPageTest::pdfWithRealTools_data() {
    QTest::addColumn<BenchRecord>("record");
    QTest::addColumn<QStringList>("words");
    QTest::newRow("pass") << sample::Record({})
                          << QStringList{"PASS", "24 wires: 24 good, 0 faulty"};
    QTest::newRow("fail") << sample::BadCable()
                          << QStringList{"FAIL", "Faulty wires: A.5, B.1, B.2, B.6, B.7, C.3, C.6",
                                         "shorted to B.2 both ways", "3 rounds",
                                         "returned by line 3; connector shell cracked"};
    // A run that was stopped has no lines to judge, so the page must say NO VERDICT and give the
    // error text from the record's report as the reason.
    BenchRecord stopped = sample::Record({});
    stopped.lines.clear();
    stopped.outcome = RunOutcome::Stopped;
    stopped.result = "stopped";
    stopped.report = "{\"error\": \"ended by SIGTERM before the diagnosis was complete\"}";
    stopped.card.simulated = true;
    QTest::newRow("no verdict") << stopped
                                << QStringList{"NO VERDICT",
                                               "ended by SIGTERM before the diagnosis was complete",
                                               "Simulated card"};
}

void ReportPageTest::pdfWithRealTools() {
    QFETCH(BenchRecord, record);
    QFETCH(QStringList, words);
    QTemporaryDir folder;
    const QString path = folder.filePath("cable.pdf");
    std::optional<Failure> failed = WriteReportPage(record, path.toStdString());
    QVERIFY2(!failed, failed ? failed->error.c_str() : "");

    ToolRun check = RunTool("qpdf", {"--check", path});
    QVERIFY2(check.status == 0, qPrintable(check.out));
    ToolRun info = RunTool("pdfinfo", {path});
    QCOMPARE(info.status, 0);
    // The spaces pdfinfo puts after the label are not fixed, hence the pattern. The line end after
    // the 1 rules out 10 or more pages.
    QVERIFY2(info.out.contains(QRegularExpression("Pages:\\s+1\\n")), qPrintable(info.out));
    QVERIFY2(info.out.contains("595.28 x 841.89 pts (A4)"), qPrintable(info.out));
    QVERIFY2(info.out.contains("Loop-back cable test: " + QString::fromStdString(record.result)),
             qPrintable(info.out));
    ToolRun fonts = RunTool("pdffonts", {path});
    QCOMPARE(fonts.status, 0);
    // The first two lines of pdffonts are the column heads and a row of dashes.
    for (const QString& font : fonts.out.split('\n').mid(2)) {
        if (!font.trimmed().isEmpty()) {
            // Embedded, with a map to Unicode: the words can be searched and copied.
            QVERIFY2(font.contains(QRegularExpression("\\byes\\s+yes\\s+yes\\b")),
                     qPrintable(font));
        }
    }
    ToolRun text = RunTool("pdftotext", {"-layout", path, "-"});
    QCOMPARE(text.status, 0);
    // On top of the row's own words, each page must carry all line names and the sample record's
    // details, even when no line was judged.
    QStringList expected = AllLineNames();
    expected << words << "LBC-50-118734"
             << "DIO48-2231-0042"
             << "bench-07"
             << "mkrause"
             << "2026-01-01 10:00:00"
             << "Loop-back cable test report"
             << "0f8e2c1a-5b7d-4e3f-9a6c-2d1b0e9f8a7c";
    for (const QString& word : expected) {
        QVERIFY2(text.out.contains(word), qPrintable(word + " is not in the page's text"));
    }
}

void ReportPageTest::pngWithRealTools() {
    QTemporaryDir folder;
    const QString path = folder.filePath("cable.png");
    std::optional<Failure> failed = WriteReportPage(sample::BadCable(), path.toStdString());
    QVERIFY2(!failed, failed ? failed->error.c_str() : "");
    // A4 at 150 dots per inch.
    ToolRun identified = RunTool("identify", {"-format", "%m %w %h", path});
    QCOMPARE(identified.status, 0);
    // 210 mm by 297 mm at 150 dots per inch is 1240.2 by 1753.9 dots, rounded to whole pixels.
    QCOMPARE(identified.out.trimmed(), QString("PNG 1240 1754"));
    // The FAIL box is filled red, and the page's corner is white paper.
    ToolRun pixels = RunTool("convert", {path, "-crop", "1x1+120+200", "txt:-"});
    // The crop leaves one pixel, 120 across and 200 down, and the txt: format prints its colour in
    // hex.
    QVERIFY2(pixels.out.contains("#C70000"), qPrintable(pixels.out));
    ToolRun corner = RunTool("convert", {path, "-crop", "1x1+5+5", "txt:-"});
    QVERIFY2(corner.out.contains("#FFFFFF"), qPrintable(corner.out));
}

void ReportPageTest::samePageEveryTime() {
    // A record read back from the history draws the page its run drew.
    for (PageFormat format : {PageFormat::Pdf, PageFormat::Svg, PageFormat::Png}) {
        const QByteArray first = Rendered(sample::BadCable(), format);
        // Without this, two failed renderings would pass as the same page.
        QVERIFY(!first.isEmpty());
        QCOMPARE(Rendered(sample::BadCable(), format), first);
    }
}

void ReportPageTest::textThatCannotBeDrawnAsItStands() {
    // Serials and notes are stored as typed: bytes that are not UTF-8 must not stop the drawing.
    BenchRecord record = sample::BadCable();
    // Neither 0xFF nor 0xFE can occur in UTF-8, so each must be drawn as its own replacement
    // character, U+FFFD, with the text around them kept.
    record.serial = "SN\xff\xfe-7";
    // 0xC3 opens a two-byte sequence, but 0x28 is a plain "(" and can't finish it. The literal is
    // split before the last "e" because a hex escape takes in every hex digit that follows, and
    // \x9fe would not fit a char.
    record.note = std::string(
        "tab\there, and \xc3\x28 a broken sequence, Gr\xc3\xbc\xc3\x9f"
        "e");
    // Far wider than its place on the page. It must be cut short and end in an ellipsis, which the
    // last check looks for.
    record.cable = std::string(300, 'X');
    QTemporaryDir folder;
    const QString path = folder.filePath("odd.pdf");
    std::optional<Failure> failed = WriteReportPage(record, path.toStdString());
    QVERIFY2(!failed, failed ? failed->error.c_str() : "");
    ToolRun text = RunTool("pdftotext", {path, "-"});
    QCOMPARE(text.status, 0);
    QVERIFY2(text.out.contains(QString::fromUtf8("SN\xEF\xBF\xBD\xEF\xBF\xBD-7")),
             qPrintable(text.out));
    QVERIFY2(text.out.contains(QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
                                                 "e")),
             qPrintable(text.out));
    // Every line name is still there after the odd texts.
    for (const QString& name : AllLineNames()) {
        QVERIFY2(text.out.contains(name), qPrintable(name));
    }
    QVERIFY(text.out.contains(QString::fromUtf8("XXXX\xE2\x80\xA6")));
}

void ReportPageTest::moreFaultsThanThePageHolds() {
    std::vector<Fault> faults;
    // Both directions of all 24 lines fail, which makes 48 faults with a sentence of more than one
    // line each.
    for (int direction : {1, 2}) {
        for (int line = 0; line < kChannelLines; ++line) {
            faults.push_back({line,
                              direction,
                              line % 2 == 0 ? "unexplained" : "intermittent",
                              {},
                              "a sentence long enough to take more than one line of the list of "
                              "faults at the foot of the page, as the reads of an unexplained "
                              "line do"});
        }
    }
    BenchRecord record = sample::Record(faults);
    QTemporaryDir folder;
    const QString path = folder.filePath("many.pdf");
    QVERIFY(!WriteReportPage(record, path.toStdString()));
    ToolRun text = RunTool("pdftotext", {path, "-"});
    // How many faults are left out depends on the layout, so any number will do. The note must
    // give the command and the full record id with which the rest can be read.
    QVERIFY2(text.out.contains(QRegularExpression("and \\d+ more: dio-loopback-diagnose --show "
                                                  "0f8e2c1a-5b7d-4e3f-9a6c-2d1b0e9f8a7c")),
             qPrintable(text.out));
    QVERIFY(RunTool("pdfinfo", {path}).out.contains(QRegularExpression("Pages:\\s+1\\n")));
}

void ReportPageTest::writeReplacesTheFileWhole() {
    QTemporaryDir folder;
    const QString path = folder.filePath("cable.svg");
    {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        // Much longer than the page, so writing over its start without cutting the file would
        // leave a tail of x's and fail the comparison.
        old.write(QByteArray(2'000'000, 'x'));
    }
    QVERIFY(!WriteReportPage(sample::Record({}), path.toStdString()));
    QFile page(path);
    QVERIFY(page.open(QIODevice::ReadOnly));
    // The file and the rendering come from two surfaces with different numbers, so the file's
    // bytes need Drawing() as well.
    QCOMPARE(Drawing(page.readAll()), Rendered(sample::Record({}), PageFormat::Svg));
    // A link at the name is replaced by the page; what it pointed at is left alone.
    const QString victim = folder.filePath("victim");
    {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    const QString link = folder.filePath("linked.png");
    QVERIFY(QFile::link(victim, link));
    QVERIFY(!WriteReportPage(sample::Record({}), link.toStdString()));
    QVERIFY(!QFileInfo(link).isSymLink());
    // The format follows the name that was asked for, linked.png, and not the link's target, which
    // has no extension.
    QCOMPARE(RunTool("identify", {"-format", "%m", link}).out, QString("PNG"));
    QFile kept(victim);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("keep me"));
    // Nothing else is left in the folder.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList({"cable.svg", "linked.png", "victim"}));
}

void ReportPageTest::writeThatFails_data() {
    QTest::addColumn<QString>("name");  // under a fresh folder holding a file "plain"
    QTest::addColumn<QString>("reason");
    // The first three reasons are the system's own error texts, so the cause has to reach the
    // message. The last row is refused for its extension.
    QTest::newRow("no such folder") << "missing/cable.pdf"
                                    << "No such file or directory";
    QTest::newRow("under a file") << "plain/cable.pdf"
                                  << "Not a directory";
    QTest::newRow("a folder by the name") << "folder.pdf"
                                          << "Is a directory";
    QTest::newRow("another extension") << "cable.ps"
                                       << ".pdf, .svg or .png";
}

void ReportPageTest::writeThatFails() {
    QFETCH(QString, name);
    QFETCH(QString, reason);
    QTemporaryDir folder;
    QFile plain(folder.filePath("plain"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    // Closed at once: it is there to stand where "plain/cable.pdf" needs a folder.
    plain.close();
    QVERIFY(QDir(folder.path()).mkdir("folder.pdf"));
    const std::string path = folder.filePath(name).toStdString();
    std::optional<Failure> failed = WriteReportPage(sample::BadCable(), path);
    QVERIFY(failed);
    QVERIFY2(failed->error.find(path) != std::string::npos, failed->error.c_str());
    QVERIFY2(QString::fromStdString(failed->error).contains(reason), failed->error.c_str());
    // The folder must look as it was set up, with no part of a page and no temporary file,
    // whichever step failed.
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({"folder.pdf", "plain"}));
}

QTEST_GUILESS_MAIN(ReportPageTest)
#include "tst_report_page.moc"
