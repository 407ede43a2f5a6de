// Repaints at the display's pace: steps faster than the frames are painted together, the screen
// then shows the latest one; steps slower than the frames are each painted.
#include <QAccessible>
#include <QElapsedTimer>
#include <QScreen>
#include <QTest>
#include <cmath>
#include <limits>

#include "tests/window_fixture.h"
#include "window/frame_pacer.h"

namespace {

// The window as painted so far (the offscreen platform's copy of what was flushed).
QImage Painted(QWidget* window) {
    return window->screen()->grabWindow(window->winId()).toImage();
}

// The lit lamps of a row, as the painted window shows them (the lamp's centre).
uint32_t PaintedLamps(const WindowOnLoggingCard& f, const QImage& shot, Channel channel) {
    uint32_t word = 0;
    for (int i = 0; i < kChannelLines; ++i) {
        Lamp* lamp = f.lamp(channel, i);
        const QPoint centre = lamp->mapTo(f.window.get(), lamp->rect().center());
        const QColor colour = shot.pixelColor(centre);
        if (colour == kLampOn) {
            word |= uint32_t{1} << i;
        } else if (colour != kLampOff) {
            qFatal("lamp %d is painted neither lit nor dark", i);
        }
    }
    return word;
}

}  // namespace

class WindowPacingTest : public QObject {
    Q_OBJECT
  private slots:
    void framesPerSecond_data();
    void framesPerSecond();
    void stepsWithinAFrameShowTheLatest_data();
    void stepsWithinAFrameShowTheLatest();
    void slowStepsAreEachPainted();
    void nothingHeldWhileStopped();
    void changedAndBackWithinAFrameIsNotRepainted();
    void dirtyWidgetGoneBeforeItsFrame();
    void assistiveToolsToldTheLatest();
};

void WindowPacingTest::framesPerSecond_data() {
    QTest::addColumn<double>("reported");
    QTest::addColumn<double>("used");
    QTest::newRow("60 Hz") << 60.0 << 60.0;
    QTest::newRow("144 Hz") << 144.0 << 144.0;
    QTest::newRow("59.94 Hz") << 59.94 << 59.94;
    QTest::newRow("unknown (0)") << 0.0 << 60.0;
    QTest::newRow("negative") << -1.0 << 60.0;
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << 60.0;
    QTest::newRow("absurdly fast") << 100000.0 << 60.0;
}

void WindowPacingTest::framesPerSecond() {
    QFETCH(double, reported);
    QFETCH(double, used);
    QCOMPARE(FramesPerSecond(reported), used);
}

void WindowPacingTest::stepsWithinAFrameShowTheLatest_data() {
    QTest::addColumn<int>("steps");
    QTest::newRow("2 steps") << 2;
    QTest::newRow("16 steps, a 60 Hz frame at 1 ms") << 16;
    QTest::newRow("30 steps, across the swap after bit 23") << 30;
}

void WindowPacingTest::stepsWithinAFrameShowTheLatest() {
    QFETCH(int, steps);
    // The logging card reads port 2C bit 7 on channel 2 and nothing on channel 1.
    WindowOnLoggingCard f(PortValues{{0x306, 0x80}});
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    WindowOnLoggingCard::waitForFrame();
    auto* pacer = f.window->findChild<FramePacer*>();
    QVERIFY(pacer != nullptr);
    const long repaintsBefore = pacer->repaints();
    f.window->startStopClicked();
    QElapsedTimer stepping;
    stepping.start();
    for (int i = 0; i < steps; ++i) {
        f.window->timerTicked();
        QCoreApplication::processEvents();  // what a 1 ms timer leaves between steps
    }
    const qint64 frames = stepping.nsecsElapsed() / pacer->frameNanoseconds();
    WindowOnLoggingCard::waitForFrame();
    // The first step's repaint, one for each frame the steps took (none on an idle machine) and
    // one for the rest: not one per step.
    const long repaints = pacer->repaints() - repaintsBefore;
    QVERIFY2(repaints <= 2 + frames,
             qPrintable(QStringLiteral("%1 repaints in %2 frames").arg(repaints).arg(frames)));
    const QImage shot = Painted(f.window.get());
    QCOMPARE(PaintedLamps(f, shot, Channel::One), f.litLamps(Channel::One));
    QCOMPARE(PaintedLamps(f, shot, Channel::Two), f.litLamps(Channel::Two));
    const int last = (steps - 1) % kChannelLines;
    const Channel driving = steps > kChannelLines ? Channel::Two : Channel::One;
    QCOMPARE(PaintedLamps(f, shot, driving), uint32_t{1} << last);
}

void WindowPacingTest::slowStepsAreEachPainted() {
    WindowOnLoggingCard f;
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    auto* pacer = f.window->findChild<FramePacer*>();
    const int frameMs = static_cast<int>(pacer->frameNanoseconds() / 1'000'000) + 1;
    f.window->startStopClicked();
    for (int i = 0; i < 6; ++i) {
        f.window->timerTicked();
        // Steps more than a frame apart: each is on the screen before the next.
        QTRY_COMPARE_WITH_TIMEOUT(PaintedLamps(f, Painted(f.window.get()), Channel::One),
                                  uint32_t{1} << i, 1000);
        QTest::qWait(frameMs);
    }
}

void WindowPacingTest::nothingHeldWhileStopped() {
    WindowOnLoggingCard f;
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    auto* pacer = f.window->findChild<FramePacer*>();
    WindowOnLoggingCard::click(f.button("Strat_BT"));
    f.window->timerTicked();
    f.window->timerTicked();
    WindowOnLoggingCard::click(f.button("Strat_BT"));
    WindowOnLoggingCard::waitForFrame();
    const long repaints = pacer->repaints();
    QTest::qWait(100);
    // Stopped: no step, no timer and no repaint.
    QCOMPARE(pacer->repaints(), repaints);
    for (const QTimer* timer : f.window->findChildren<QTimer*>()) {
        QVERIFY2(!timer->isActive(), qPrintable(timer->objectName()));
    }
}

void WindowPacingTest::changedAndBackWithinAFrameIsNotRepainted() {
    WindowOnLoggingCard f;
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    WindowOnLoggingCard::waitForFrame();
    Lamp* lamp = f.lamp(Channel::One, 4);
    PaintCounter paints(lamp);
    // Marked dirty twice and back as it was: the frame finds nothing to paint.
    lamp->setLit(true);
    lamp->setLit(false);
    WindowOnLoggingCard::waitForFrame();
    QCOMPARE(paints.count, 0);
    // Changed: painted once at the frame, not within the handler that changed it.
    lamp->setLit(true);
    lamp->setLit(false);
    lamp->setLit(true);
    QCOMPARE(paints.count, 0);
    WindowOnLoggingCard::waitForFrame();
    QCOMPARE(paints.count, 1);
    QCOMPARE(PaintedLamps(f, Painted(f.window.get()), Channel::One), 0x10u);
}

void WindowPacingTest::dirtyWidgetGoneBeforeItsFrame() {
    WindowOnLoggingCard f;
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    auto* pacer = f.window->findChild<FramePacer*>();
    // A lamp of its own, marked dirty and then gone before the frame: the pacer forgets it and
    // paints the others.
    auto* lamp = new Lamp(kLampOff, QColor(0, 0, 0), QStringLiteral("x"), pacer, f.window.get());
    lamp->show();
    WindowOnLoggingCard::waitForFrame();
    lamp->setLit(true);
    f.lamp(Channel::Two, 7)->setLit(true);
    delete lamp;
    WindowOnLoggingCard::waitForFrame();
    QCOMPARE(PaintedLamps(f, Painted(f.window.get()), Channel::Two), 0x80u);
}

void WindowPacingTest::assistiveToolsToldTheLatest() {
    // (How often they are told is counted over AT-SPI: tests/e2e/atspi_window.py.)
    WindowOnLoggingCard f(PortValues{{0x306, 0x80}});
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    f.window->startStopClicked();
    for (int i = 0; i < 30; ++i) {
        f.window->timerTicked();
        QCoreApplication::processEvents();
    }
    WindowOnLoggingCard::waitForFrame();
    // The last step's words: channel 2 drives since the swap after bit 23 and has written bit 5;
    // channel 1 reads nothing back from the logging card.
    QAccessibleInterface* outP = QAccessible::queryAccessibleInterface(f.readout("OutP"));
    QAccessibleInterface* inP = QAccessible::queryAccessibleInterface(f.readout("InP"));
    QCOMPARE(outP->text(QAccessible::Description), QStringLiteral("20"));
    QCOMPARE(outP->textInterface()->text(0, -1), QStringLiteral("20"));
    QCOMPARE(inP->text(QAccessible::Description), QStringLiteral("0"));
    auto described = [](Lamp* lamp) {
        return QAccessible::queryAccessibleInterface(lamp)->text(QAccessible::Description);
    };
    QCOMPARE(described(f.lamp(Channel::Two, 5)), QStringLiteral("on"));
    QCOMPARE(described(f.lamp(Channel::Two, 4)), QStringLiteral("off"));
}

QTEST_MAIN(WindowPacingTest)
#include "tst_window_pacing.moc"
