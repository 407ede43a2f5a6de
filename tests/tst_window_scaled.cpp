// The real window at QT_SCALE_FACTOR 1, 2 and 3, as screenshots of an X display show it: its
// size, lamps and bit labels drawn in the screen's own pixels (round, not stretched pictures),
// bold text as bold at every scale as at 96 dpi, and regular text in full ink at 96 dpi.
//
// Run by scaled_window.sh, which gives it an X display of its own and the program's path in
// DIO_PROGRAM.
#include <QImage>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <cmath>
#include <map>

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

// Clicks at a point given in the window's logical pixels.
void ClickAt(const QString& window, int scale, QPoint at) {
    Run(QStringLiteral("xdotool"),
        {"mousemove", "--window", window, QString::number(at.x() * scale),
         QString::number(at.y() * scale), "click", "1"});
    QThread::msleep(400);
}

Shot TakeShots(int scale, const QString& directory) {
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
        qWarning("no window at scale %d", scale);
    } else {
        QThread::msleep(800);
        const QString base = QStringLiteral("%1/scale%2").arg(directory).arg(scale);
        shot.automatic = Screenshot(window, base + "-automatic.png");
        ClickAt(window, scale, {272, 192});  // Manual
        ClickAt(window, scale, {32, 56});    // Label1(23)
        shot.manual = Screenshot(window, base + "-manual.png");
    }
    program.kill();
    program.waitForFinished();
    return shot;
}

QRect Scaled(QRect logical, int scale) {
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
const QRect kLamp1A0(608, 48, 13, 13);        // Shape1(0)
const QRect kBitLabel1C7(24, 48, 17, 17);     // Label1(23)
const QRect kLabel5(13, 188, 47, 13);         // "Output：", bold
const QRect kManualText(272, 184, 50, 17);    // "Manual", bold, right of its indicator
const QRect kChannel1Caption(16, 8, 70, 12);  // "[ Channel 1 ]", bold
const QRect kPort1CCaption(24, 24, 45, 12);   // "Port 1C", regular purple
const QRect kOutP(64, 188, 57, 13);           // the readout, regular

}  // namespace

class WindowScaledTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void windowSize_data() { scales(); }
    void windowSize();
    void lampsInDevicePixels_data() { scales(); }
    void lampsInDevicePixels();
    void bitLabelsInDevicePixels_data() { scales(); }
    void bitLabelsInDevicePixels();
    void boldStaysBold_data();
    void boldStaysBold();
    void regularTextInFullInk();

  private:
    void scales() {
        QTest::addColumn<int>("scale");
        for (int scale : {1, 2, 3}) {
            QTest::addRow("scale %d", scale) << scale;
        }
    }
    std::map<int, Shot> shots_;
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
    for (int scale : {1, 2, 3}) {
        shots_[scale] = TakeShots(scale, directory_.path());
        QVERIFY2(!shots_[scale].automatic.isNull() && !shots_[scale].manual.isNull(),
                 qPrintable(QStringLiteral("no screenshots at scale %1").arg(scale)));
    }
    background_ = shots_[1].automatic.pixelColor(2, 2);
}

void WindowScaledTest::windowSize() {
    QFETCH(int, scale);
    QCOMPARE(shots_[scale].automatic.size(), QSize(649, 219) * scale);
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

void WindowScaledTest::boldStaysBold_data() {
    QTest::addColumn<int>("scale");
    QTest::addColumn<QRect>("area");
    for (int scale : {2, 3}) {
        QTest::addRow("Output： at scale %d", scale) << scale << kLabel5;
        QTest::addRow("Manual at scale %d", scale) << scale << kManualText;
        QTest::addRow("[ Channel 1 ] at scale %d", scale) << scale << kChannel1Caption;
    }
}

void WindowScaledTest::boldStaysBold() {
    QFETCH(int, scale);
    QFETCH(QRect, area);
    // As much ink for the same text as at 96 dpi: a bold made for the small size and then
    // scaled keeps its thin strokes and carries a good deal less.
    const double atOne = Ink(shots_[1].automatic, area, background_);
    const double scaled = Ink(shots_[scale].automatic, Scaled(area, scale), background_);
    QVERIFY2(atOne > 0.05, qPrintable(QString::number(atOne)));
    QVERIFY2(
        scaled >= 0.85 * atOne,
        qPrintable(
            QStringLiteral("ink %1 at scale %2, %3 at 96 dpi").arg(scaled).arg(scale).arg(atOne)));
}

void WindowScaledTest::regularTextInFullInk() {
    // "Port 1C" reaches its purple, and the readout's digits ("800000") are dark: most of its
    // inked pixels darker than mid-grey, the darkest black.
    const QImage& shot = shots_[1].manual;
    QVERIFY(Count(shot, kPort1CCaption, QColor(128, 0, 128)) >= 20);
    int inked = 0, dark = 0, darkest = 255;
    for (int y = kOutP.top(); y <= kOutP.bottom(); ++y) {
        for (int x = kOutP.left(); x <= kOutP.right(); ++x) {
            const QColor colour = shot.pixelColor(x, y);
            if (colour == background_) {
                continue;
            }
            ++inked;
            dark += Luminance(colour) < 128 ? 1 : 0;
            darkest = std::min(darkest, static_cast<int>(Luminance(colour)));
        }
    }
    QVERIFY2(inked >= 20, qPrintable(QString::number(inked)));
    QVERIFY2(dark >= 0.8 * inked, qPrintable(QStringLiteral("%1 of %2").arg(dark).arg(inked)));
    QCOMPARE(darkest, 0);
}

QTEST_GUILESS_MAIN(WindowScaledTest)
#include "tst_window_scaled.moc"
