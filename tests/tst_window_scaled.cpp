// The real window at QT_SCALE_FACTOR 1, 1.25, 1.5, 1.75, 2 and 3, as screenshots of an X display
// show it: its size, lamps and bit labels drawn in the screen's own pixels (round, not stretched
// pictures), bold and regular text in full ink at 96 dpi, the regular text as dark and the bold
// as bold at every scale as at 96 dpi, equal letters evenly spaced at every scale, every text
// whole and inside its box at every scale, and "Fast" clear of its frame's border.
//
// Run by scaled_window.sh, which gives it an X display of its own and the program's path in
// DIO_PROGRAM.
#include <QImage>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <cmath>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

namespace {

struct Shot {
    QImage automatic;  // at start
    QImage manual;     // after Manual, with Label1(23) clicked on
};

// Runs a command, returns its standard output.
QString Run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(20000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The program's own window (by its process id: the last run's may not have gone yet).
QString VisibleWindow(qint64 pid) {
    return Run(QStringLiteral("xdotool"),
               {"search", "--onlyvisible", "--pid", QString::number(pid), "--name", "^Vornel"})
        .section(QLatin1Char('\n'), 0, 0);
}

QString FindWindow(qint64 pid) {
    for (int i = 0; i < 300; ++i) {
        if (QString found = VisibleWindow(pid); !found.isEmpty()) {
            return found;
        }
        QThread::msleep(100);
    }
    return {};
}

QImage Screenshot(const QString& window, const QString& file) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        Run(QStringLiteral("/usr/bin/import"), {"-window", window, "png:" + file});
        const QImage image(file);
        if (!image.isNull()) {
            return image.convertToFormat(QImage::Format_RGB32);
        }
        qWarning("no screenshot of window %s (attempt %d)", qPrintable(window), attempt + 1);
        QThread::msleep(500);
    }
    return {};
}

QRect Scaled(QRect logical, int scale) {  // at a whole scale
    return {logical.topLeft() * scale, logical.size() * scale};
}

double Luminance(QColor colour) {
    return 0.299 * colour.red() + 0.587 * colour.green() + 0.114 * colour.blue();
}

// How much ink lies in an area: the mean darkening against the background, 0 to 1.
double Ink(const QImage& image, QRect area, QColor background) {
    const double paper = Luminance(background);
    double sum = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            sum += std::max(0.0, paper - Luminance(image.pixelColor(x, y))) / paper;
        }
    }
    return sum / (area.width() * area.height());
}

// Blocks of scale x scale pixels, on the logical pixel grid, that hold more than one colour: a
// picture drawn at the logical size and stretched has none.
int MixedBlocks(const QImage& image, QRect area, int scale) {
    int mixed = 0;
    for (int y = area.top(); y + scale - 1 <= area.bottom(); y += scale) {
        for (int x = area.left(); x + scale - 1 <= area.right(); x += scale) {
            const QRgb first = image.pixel(x, y);
            bool same = true;
            for (int dy = 0; dy < scale && same; ++dy) {
                for (int dx = 0; dx < scale && same; ++dx) {
                    same = image.pixel(x + dx, y + dy) == first;
                }
            }
            mixed += same ? 0 : 1;
        }
    }
    return mixed;
}

int Count(const QImage& image, QRect area, QColor colour) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            count += image.pixelColor(x, y) == colour ? 1 : 0;
        }
    }
    return count;
}

// Places in the window's logical pixels (15 twips to the pixel).
const QRect kLamp1A0(608, 48, 13, 13);           // Shape1(0)
const QRect kBitLabel1C7(24, 48, 17, 17);        // Label1(23)
const QRect kLabel5(13, 188, 47, 13);            // "Output：", bold
const QRect kManualText(272, 184, 50, 17);       // "Manual", bold, right of its indicator
const QRect kChannel1Caption(16, 8, 70, 12);     // "[ Channel 1 ]", bold
const QRect kPort1CCaption(24, 24, 45, 12);      // "Port 1C", regular purple
const QRect kOutP(64, 188, 57, 13);              // the readout, regular
const QRect kInP(176, 188, 57, 13);              // the other readout
const QRect kPort2ACaption(440, 104, 45, 12);    // "Port 2A"
const QRect kTestModeCaption(248, 168, 70, 12);  // "[Test Mode]", bold blue
const QRect kLabel7Inside(97, 9, 47, 15);        // " Output", bold white on black, inside its box

// An area of the window's logical pixels in a shot at `scale`: the device pixels wholly inside it.
QRect DeviceArea(QRect logical, double scale) {
    const QPoint topLeft(static_cast<int>(std::ceil(logical.x() * scale)),
                         static_cast<int>(std::ceil(logical.y() * scale)));
    const QPoint end(static_cast<int>(std::floor((logical.x() + logical.width()) * scale)),
                     static_cast<int>(std::floor((logical.y() + logical.height()) * scale)));
    return {topLeft, end - QPoint(1, 1)};
}
const QRect kFrame10(416, 168, 97, 41);  // "[Speed]", with Label4 ("  Slow  Fast  ") in it

// A screenshot once `ready` holds for it, or the last one taken after about 10 s: a machine under
// load may paint the window or a click late, and the tests then say what is wrong with the shot.
template <typename Ready>
QImage ScreenshotWhen(const QString& window, const QString& file, Ready ready) {
    QImage image;
    for (int attempt = 0; attempt < 20; ++attempt) {
        image = Screenshot(window, file);
        if (!image.isNull() && ready(image)) {
            break;
        }
        QThread::msleep(500);
    }
    return image;
}

// Clicks at a point given in the window's logical pixels.
void ClickAt(const QString& window, double scale, QPoint at) {
    Run(QStringLiteral("xdotool"),
        {"mousemove", "--window", window, QString::number(qRound(at.x() * scale)),
         QString::number(qRound(at.y() * scale)), "click", "1"});
    QThread::msleep(400);
}

Shot TakeShots(double scale, const QString& directory) {
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::number(scale));
    environment.insert(QStringLiteral("KIVLIB_CARD"), QStringLiteral("sim"));
    environment.remove(QStringLiteral("QT_SCREEN_SCALE_FACTORS"));
    environment.remove(QStringLiteral("QT_FONT_DPI"));
    environment.remove(QStringLiteral("KIVLIB_TRACE"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(qEnvironmentVariable("DIO_PROGRAM"), {});
    Shot shot;
    const QString window = FindWindow(program.processId());
    if (window.isEmpty()) {
        qWarning("no window at scale %g", scale);
    } else {
        QThread::msleep(800);
        const QString base = QStringLiteral("%1/scale%2").arg(directory).arg(scale);
        shot.automatic = ScreenshotWhen(window, base + "-automatic.png", [scale](const QImage& s) {
            const QRect lamp = DeviceArea(kLamp1A0, scale);  // drawn: a dark disc there
            return Luminance(s.pixelColor(lamp.center())) < Luminance(s.pixelColor(2, 2)) / 2;
        });
        ClickAt(window, scale, {272, 192});  // Manual
        ClickAt(window, scale, {32, 56});    // Label1(23)
        shot.manual = ScreenshotWhen(window, base + "-manual.png", [scale](const QImage& s) {
            return Count(s, DeviceArea(kBitLabel1C7, scale), QColor(0, 255, 0)) > 0;  // clicked on
        });
    }
    program.kill();
    program.waitForFinished();
    return shot;
}

// What counts as a text's ink against the window's light grey, and against the role labels'
// black: a clear step toward the text's own colour.
enum class InkColour { Dark, Red, Blue, Purple, White };

bool IsInk(QColor c, InkColour ink) {
    const int r = c.red(), g = c.green(), b = c.blue();
    switch (ink) {
        case InkColour::Dark:
            return Luminance(c) < 150;
        case InkColour::Red:
            return r - (g + b) / 2 > 60;
        case InkColour::Blue:
            return b - (r + g) / 2 > 40;
        case InkColour::Purple:
            return (r + b) / 2 - g > 30;
        case InkColour::White:
            return Luminance(c) > 110;
    }
    return false;
}

// The first and last device column with ink in `columns` (device pixels, right end excluded)
// over the device rows `rows`; {-1, -1} without ink.
std::pair<int, int> InkColumns(const QImage& shot, std::pair<int, int> columns,
                               std::pair<int, int> rows, InkColour ink) {
    int first = -1, last = -1;
    for (int x = columns.first; x < columns.second; ++x) {
        for (int y = rows.first; y < rows.second; ++y) {
            if (IsInk(shot.pixelColor(x, y), ink)) {
                first = first < 0 ? x : first;
                last = x;
                break;
            }
        }
    }
    return {first, last};
}

// A text and the box it has to stay in, in the window's logical pixels: from `left` to `right`
// (excluded), rows `top` to `bottom` (excluded). Captions end where their frame's border
// resumes, found in the shot.
struct TextBox {
    const char* text;
    bool manual;  // in the shot of manual mode, else of automatic mode
    int left, right, top, bottom;
    InkColour ink;
    bool checkLeft;   // centred or right-aligned texts can also run out on the left
    QRect captionOf;  // for a frame's caption: the frame
};

const TextBox kTexts[] = {
    {"Get card address OK !!", false, 512, 641, 163, 180, InkColour::Red, false, {}},
    {"  Slow               Fast        ", false, 418, 511, 194, 208, InkColour::Dark, true, {}},
    {"Output：", false, 13, 60, 188, 201, InkColour::Dark, false, {}},
    {"Input：", false, 128, 167, 188, 201, InkColour::Dark, false, {}},
    {"Manual", false, 272, 321, 184, 201, InkColour::Dark, false, {}},
    {"Auto", false, 360, 401, 184, 201, InkColour::Dark, false, {}},
    {"TEST~", false, 522, 575, 187, 206, InkColour::Dark, true, {}},
    {"END!!!", false, 586, 639, 187, 206, InkColour::Dark, true, {}},
    {"800000 (OutP)", true, 64, 121, 188, 201, InkColour::Dark, false, {}},
    {"800000 (InP)", true, 176, 231, 188, 201, InkColour::Dark, false, {}},
    {"Ch1", true, 435, 462, 184, 201, InkColour::Dark, false, {}},
    {"Ch2", true, 482, 509, 184, 201, InkColour::Dark, false, {}},
    {" Output (Label7)", false, 97, 144, 9, 24, InkColour::White, false, {}},
    {"  Input (Label8)", false, 97, 144, 89, 104, InkColour::White, false, {}},
    {"[ Channel 1 ]", false, 16, 96, 8, 20, InkColour::Dark, false, {}},
    {"[ Channel 2 ]", false, 16, 96, 88, 100, InkColour::Dark, false, {}},
    {"[Signal Display (HEX)]", false, 16, 0, 168, 180, InkColour::Blue, false, {8, 168, 225, 41}},
    {"[Test Mode]", false, 248, 0, 168, 180, InkColour::Blue, false, {240, 168, 169, 41}},
    {"[Speed]", false, 424, 0, 168, 180, InkColour::Blue, false, {416, 168, 97, 41}},
    {"[Output CH]", true, 424, 0, 168, 180, InkColour::Blue, false, {416, 168, 97, 41}},
    {"Port 1C", false, 24, 0, 24, 36, InkColour::Purple, false, {16, 24, 201, 49}},
    {"Port 1B", false, 232, 0, 24, 36, InkColour::Purple, false, {224, 24, 201, 49}},
    {"Port 1A", false, 440, 0, 24, 36, InkColour::Purple, false, {432, 24, 201, 49}},
    {"Port 2C", false, 24, 0, 104, 116, InkColour::Purple, false, {16, 104, 201, 49}},
    {"Port 2B", false, 232, 0, 104, 116, InkColour::Purple, false, {224, 104, 201, 49}},
    {"Port 2A", false, 440, 0, 104, 116, InkColour::Purple, false, {432, 104, 201, 49}},
};

constexpr double kScales[] = {1, 1.25, 1.5, 1.75, 2, 3};

// Where a frame's top border resumes after its caption, in device pixels: the left end of the
// unbroken run of border that reaches the frame's right end.
int BorderAfterCaption(const QImage& shot, QRect frame, double scale) {
    const int right = static_cast<int>(std::floor((frame.right() - 3) * scale));
    const int left = static_cast<int>(std::ceil((frame.left() + 8) * scale));
    // The border's row: the darkest pixel of the column near the frame's right end, in its
    // caption's height.
    int row = -1;
    double darkest = 256;
    for (int y = static_cast<int>(frame.top() * scale); y < (frame.top() + 12) * scale; ++y) {
        if (Luminance(shot.pixelColor(right, y)) < darkest) {
            darkest = Luminance(shot.pixelColor(right, y));
            row = y;
        }
    }
    const QColor border = shot.pixelColor(right, row);
    int x = right;
    while (x > left && shot.pixelColor(x - 1, row) == border) {
        --x;
    }
    return x;
}

}  // namespace

class WindowScaledTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void windowSize_data() { everyScale(); }
    void windowSize();
    void lampsInDevicePixels_data() { scales(); }
    void lampsInDevicePixels();
    void bitLabelsInDevicePixels_data() { scales(); }
    void bitLabelsInDevicePixels();
    void textInFullInkAtOneToOne_data();
    void textInFullInkAtOneToOne();
    void regularAsDarkAtEveryScale_data();
    void regularAsDarkAtEveryScale();
    void boldStaysBold_data();
    void boldStaysBold();
    void evenlySpaced_data();
    void evenlySpaced();
    void textEndsInsideItsBox_data();
    void textEndsInsideItsBox();
    void fastClearOfTheBorder_data();
    void fastClearOfTheBorder();
    void statusLineWhole_data() { everyScale(); }
    void statusLineWhole();

  private:
    void everyScale();
    void scales() {
        QTest::addColumn<int>("scale");
        for (int scale : {1, 2, 3}) {
            QTest::addRow("scale %d", scale) << scale;
        }
    }
    // The device columns of a text's ink in a shot at `scale`, and its box's.
    struct InkInBox {
        std::pair<int, int> ink, box;
    };
    InkInBox inkOf(const TextBox& text, double scale);
    std::map<double, Shot> shots_;
    QColor background_;
    QTemporaryDir directory_;
};

void WindowScaledTest::initTestCase() {
    QVERIFY(!qEnvironmentVariableIsEmpty("DIO_PROGRAM"));
    QVERIFY(directory_.isValid());
    // DIO_KEEP_SHOTS=1 keeps the screenshots to look at; their folder is printed.
    if (qEnvironmentVariableIntValue("DIO_KEEP_SHOTS") != 0) {
        directory_.setAutoRemove(false);
        qInfo("screenshots in %s", qPrintable(directory_.path()));
    }
    for (double scale : kScales) {
        shots_[scale] = TakeShots(scale, directory_.path());
        QVERIFY2(!shots_[scale].automatic.isNull() && !shots_[scale].manual.isNull(),
                 qPrintable(QStringLiteral("no screenshots at scale %1").arg(scale)));
    }
    background_ = shots_[1].automatic.pixelColor(2, 2);
}

void WindowScaledTest::everyScale() {
    QTest::addColumn<double>("scale");
    for (double scale : kScales) {
        QTest::addRow("scale %g", scale) << scale;
    }
}

void WindowScaledTest::windowSize() {
    QFETCH(double, scale);
    // The window grows with the scale.
    QCOMPARE(shots_[scale].automatic.size(), QSize(qRound(649 * scale), qRound(219 * scale)));
}

void WindowScaledTest::lampsInDevicePixels() {
    QFETCH(int, scale);
    const QImage& shot = shots_[scale].automatic;
    const QRect lamp = Scaled(kLamp1A0, scale);
    // A round lamp: a dark disc filling about pi/4 of its square, corners in the window colour.
    int dark = 0;
    for (int y = lamp.top(); y <= lamp.bottom(); ++y) {
        for (int x = lamp.left(); x <= lamp.right(); ++x) {
            dark += Luminance(shot.pixelColor(x, y)) < Luminance(background_) / 2 ? 1 : 0;
        }
    }
    const double disc = static_cast<double>(dark) / (lamp.width() * lamp.height());
    QVERIFY2(std::abs(disc - M_PI / 4) < 0.08, qPrintable(QString::number(disc)));
    QCOMPARE(shot.pixelColor(lamp.topLeft()), background_);
    QCOMPARE(shot.pixelColor(lamp.bottomRight()), background_);
    if (scale > 1) {
        QVERIFY2(MixedBlocks(shot, lamp, scale) > 0, "the lamp is a stretched small picture");
    }
}

void WindowScaledTest::bitLabelsInDevicePixels() {
    QFETCH(int, scale);
    const QImage& shot = shots_[scale].manual;
    const QRect label = Scaled(kBitLabel1C7, scale);
    // Clicked on: green inside its border, its digit "7" in black.
    // (Inside the border, outside the focus ring the click gave it.)
    const int inside = scale;
    QCOMPARE(shot.pixelColor(label.topLeft() + QPoint(inside, inside)), QColor(0, 255, 0));
    QVERIFY(Count(shot, label.adjusted(scale, scale, -scale, -scale), QColor(0, 0, 0)) > 0);
    if (scale > 1) {
        QVERIFY2(MixedBlocks(shot, label, scale) > 0, "the bit label is a stretched picture");
    }
}

void WindowScaledTest::textInFullInkAtOneToOne_data() {
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<bool>("onBlack");  // a role label's white text, else on the window's grey
    QTest::addColumn<bool>("manual");   // in the shot of manual mode
    const QColor black(0, 0, 0);
    QTest::newRow("Output：, bold") << kLabel5 << black << false << false;
    QTest::newRow("Manual, bold") << kManualText << black << false << false;
    QTest::newRow("[ Channel 1 ], bold") << kChannel1Caption << black << false << false;
    QTest::newRow("[Test Mode], bold blue")
        << kTestModeCaption << QColor(0, 0, 255) << false << false;
    QTest::newRow(" Output, bold white on black")
        << kLabel7Inside << QColor(255, 255, 255) << true << false;
    QTest::newRow("Port 1C, regular purple")
        << kPort1CCaption << QColor(128, 0, 128) << false << false;
    QTest::newRow("800000, regular") << kOutP << black << false << true;
}

void WindowScaledTest::textInFullInkAtOneToOne() {
    QFETCH(QRect, area);
    QFETCH(QColor, colour);
    QFETCH(bool, onBlack);
    QFETCH(bool, manual);
    // At 96 dpi text is drawn from the faces' own pixels: nearly every pixel of its ink is in the
    // text's own colour, where a smoothed text greys most of them.
    const QImage& shot = manual ? shots_[1].manual : shots_[1].automatic;
    const QColor background = onBlack ? QColor(0, 0, 0) : background_;
    const int inked = area.width() * area.height() - Count(shot, area, background);
    const int full = Count(shot, area, colour);
    QVERIFY2(inked >= 20, qPrintable(QString::number(inked)));
    QVERIFY2(
        full >= 0.9 * inked,
        qPrintable(QStringLiteral("%1 of %2 inked pixels in full colour").arg(full).arg(inked)));
}

void WindowScaledTest::regularAsDarkAtEveryScale_data() {
    QTest::addColumn<double>("scale");
    QTest::addColumn<QRect>("area");
    QTest::addColumn<bool>("manual");
    for (double scale : kScales) {
        if (scale > 1) {
            QTest::addRow("800000 (OutP) at scale %g", scale) << scale << kOutP << true;
            QTest::addRow("800000 (InP) at scale %g", scale) << scale << kInP << true;
            QTest::addRow("Port 1C at scale %g", scale) << scale << kPort1CCaption << false;
            QTest::addRow("Port 2A at scale %g", scale) << scale << kPort2ACaption << false;
        }
    }
}

void WindowScaledTest::regularAsDarkAtEveryScale() {
    QFETCH(double, scale);
    QFETCH(QRect, area);
    QFETCH(bool, manual);
    // As much ink for the same regular text as at 96 dpi: the Ming face's outlines, smoothed at
    // the screen's size, carry about half the ink of its pictures unless thickened.
    const double atOne = Ink((manual ? shots_[1].manual : shots_[1].automatic), area, background_);
    const double scaled = Ink((manual ? shots_[scale].manual : shots_[scale].automatic),
                              DeviceArea(area, scale), background_);
    QVERIFY2(atOne > 0.05, qPrintable(QString::number(atOne)));
    QVERIFY2(
        scaled >= 0.85 * atOne && scaled <= 1.2 * atOne,
        qPrintable(
            QStringLiteral("ink %1 at scale %2, %3 at 96 dpi").arg(scaled).arg(scale).arg(atOne)));
}

void WindowScaledTest::boldStaysBold_data() {
    QTest::addColumn<double>("scale");
    QTest::addColumn<QRect>("area");
    // Not "Output：": its full-width colon is a heavier square of pixels at 96 dpi than the
    // face's outline of it.
    for (double scale : kScales) {
        if (scale > 1) {
            QTest::addRow("Manual at scale %g", scale) << scale << kManualText;
            QTest::addRow("[ Channel 1 ] at scale %g", scale) << scale << kChannel1Caption;
            QTest::addRow("[Test Mode] at scale %g", scale) << scale << kTestModeCaption;
        }
    }
}

void WindowScaledTest::boldStaysBold() {
    QFETCH(double, scale);
    QFETCH(QRect, area);
    // As much ink for the same bold text as at 96 dpi: a bold made for the small size and then
    // scaled keeps its thin strokes and carries a good deal less.
    const double atOne = Ink(shots_[1].automatic, area, background_);
    const double scaled = Ink(shots_[scale].automatic, DeviceArea(area, scale), background_);
    QVERIFY2(atOne > 0.1, qPrintable(QString::number(atOne)));
    QVERIFY2(
        scaled >= 0.85 * atOne && scaled <= 1.2 * atOne,
        qPrintable(
            QStringLiteral("ink %1 at scale %2, %3 at 96 dpi").arg(scaled).arg(scale).arg(atOne)));
}

void WindowScaledTest::evenlySpaced_data() {
    QTest::addColumn<double>("scale");
    QTest::addColumn<QRect>("area");
    for (double scale : kScales) {
        QTest::addRow("800000 (OutP) at scale %g", scale) << scale << kOutP;
        QTest::addRow("800000 (InP) at scale %g", scale) << scale << kInP;
    }
}

void WindowScaledTest::evenlySpaced() {
    QFETCH(double, scale);
    QFETCH(QRect, area);
    // The readout's five zeros stand equally far apart: where each glyph's pen stood at a
    // fraction of a pixel, equal letters alternated a pixel nearer and farther.
    const QImage& shot = shots_[scale].manual;
    const QRect device = DeviceArea(area, scale);
    std::vector<int> starts;  // the first column of each run of inked columns
    bool inRun = false;
    for (int x = device.left(); x <= device.right(); ++x) {
        const bool inked =
            InkColumns(shot, {x, x + 1}, {device.top(), device.bottom() + 1}, InkColour::Dark)
                .first >= 0;
        if (inked && !inRun) {
            starts.push_back(x);
        }
        inRun = inked;
    }
    QString columns;
    for (int x : starts) {
        columns += QString::number(x) + QLatin1Char(' ');
    }
    QVERIFY2(starts.size() == 6, qPrintable(QStringLiteral("letters start at ") + columns));
    for (size_t k = 3; k < starts.size(); ++k) {
        QVERIFY2(starts[k] - starts[k - 1] == starts[2] - starts[1],
                 qPrintable(QStringLiteral("the zeros start at ") + columns));
    }
}

WindowScaledTest::InkInBox WindowScaledTest::inkOf(const TextBox& text, double scale) {
    const QImage& shot = text.manual ? shots_[scale].manual : shots_[scale].automatic;
    const int left = static_cast<int>(std::ceil(text.left * scale));
    const int right = text.captionOf.isNull() ? static_cast<int>(std::floor(text.right * scale))
                                              : BorderAfterCaption(shot, text.captionOf, scale);
    const std::pair<int, int> rows{static_cast<int>(std::ceil(text.top * scale)),
                                   static_cast<int>(std::floor(text.bottom * scale))};
    return {InkColumns(shot, {left, right}, rows, text.ink), {left, right}};
}

void WindowScaledTest::textEndsInsideItsBox_data() {
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("text");
    for (double scale : kScales) {
        for (int t = 0; t < static_cast<int>(std::size(kTexts)); ++t) {
            QTest::addRow("\"%s\" at scale %g", kTexts[t].text, scale) << scale << t;
        }
    }
}

void WindowScaledTest::textEndsInsideItsBox() {
    QFETCH(double, scale);
    QFETCH(int, text);
    const TextBox& box = kTexts[text];
    const InkInBox at = inkOf(box, scale);
    const QString where = QStringLiteral("ink in device columns %1 to %2, box %3 to %4")
                              .arg(at.ink.first)
                              .arg(at.ink.second)
                              .arg(at.box.first)
                              .arg(at.box.second - 1);
    QVERIFY2(at.ink.first >= 0, qPrintable(where));
    // A text cut by its box has ink up to the box's last column: a whole one ends before it.
    QVERIFY2(at.ink.second < at.box.second - 1, qPrintable(where));
    if (box.checkLeft) {
        QVERIFY2(at.ink.first > at.box.first, qPrintable(where));
    }
    // And a text cut by a letter or more is narrower than the whole text scaled. A whole one may
    // be some 10% narrower: the device's font may be a little smaller than the scaled one or the
    // line tightened to fit, spaces advance by whole pixels at 96 dpi, and the face's outlines
    // set the full-width colon of "Output：" at its cell's left, where its pictures centre it.
    const InkInBox one = inkOf(box, 1);
    const double width = at.ink.second - at.ink.first + 1;
    const double whole = (one.ink.second - one.ink.first + 1) * scale;
    QVERIFY2(width >= 0.9 * whole, qPrintable(QStringLiteral("%1 device pixels wide, %2 at 96 dpi "
                                                             "scaled; %3")
                                                  .arg(width)
                                                  .arg(whole)
                                                  .arg(where)));
}

void WindowScaledTest::fastClearOfTheBorder_data() {
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("clear");  // logical pixels between "Fast" and the border at least
    QTest::addRow("scale 1") << 1.0 << 3;
    for (double scale : kScales) {
        if (scale > 1) {
            QTest::addRow("scale %g", scale) << scale << 2;
        }
    }
}

void WindowScaledTest::fastClearOfTheBorder() {
    QFETCH(double, scale);
    QFETCH(int, clear);
    // Label4's trailing spaces count in its right alignment: "Fast" ends a few pixels inside
    // Frame10, short of its border's shadow line (the frame's last column but one).
    const QImage& shot = shots_[scale].automatic;
    const int border = static_cast<int>(std::floor((kFrame10.right() - 1) * scale));
    const std::pair<int, int> rows{static_cast<int>(std::ceil(196 * scale)),
                                   static_cast<int>(std::floor(206 * scale))};
    const auto [first, last] =
        InkColumns(shot, {static_cast<int>(std::ceil(470 * scale)), border}, rows, InkColour::Dark);
    QVERIFY2(first >= 0, "no \"Fast\"");
    QVERIFY2(border - last > clear * scale,
             qPrintable(QStringLiteral("\"Fast\" ends in device column %1, the border is at %2")
                            .arg(last)
                            .arg(border)));
}

void WindowScaledTest::statusLineWhole() {
    QFETCH(double, scale);
    // A text cut between two letters ends inside its box, a letter short: "Get card address OK
    // !!" cut so ends in "K !". Its last inked runs of columns are the two narrow marks, after
    // the wide "K".
    const TextBox& status = kTexts[0];
    const QImage& shot = shots_[scale].automatic;
    const InkInBox at = inkOf(status, scale);
    std::vector<int> runs;  // widths of the runs of inked columns
    bool inRun = false;
    for (int x = at.box.first; x < at.box.second; ++x) {
        bool inked = false;
        for (int y = static_cast<int>(std::ceil(status.top * scale));
             y < std::floor(status.bottom * scale) && !inked; ++y) {
            inked = IsInk(shot.pixelColor(x, y), status.ink);
        }
        if (inked) {
            if (!inRun) {
                runs.push_back(0);
            }
            ++runs.back();
        }
        inRun = inked;
    }
    QVERIFY(runs.size() >= 3);
    const auto last = runs.end();
    const QString widths = QStringLiteral("the last runs %1, %2, %3 device pixels wide")
                               .arg(last[-3])
                               .arg(last[-2])
                               .arg(last[-1]);
    QVERIFY2(last[-1] <= 3 * scale && last[-2] <= 3 * scale && last[-3] >= 5 * scale,
             qPrintable(widths));
}

QTEST_GUILESS_MAIN(WindowScaledTest)
#include "tst_window_scaled.moc"
