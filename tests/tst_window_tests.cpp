// The window's handlers: the automatic walking-bit test, the manual bit test, the mode and
// channel switches and the end button, each with its port accesses and what the window shows.
#include <QTest>

#include "test/manual_test.h"
#include "tests/window_fixture.h"

// manualClicks_data puts these two types in a test table and manualClicks fetches them back
// through QVariant, which needs them known as metatypes. The macro must be used at global scope,
// so it stands before the anonymous namespace.
Q_DECLARE_METATYPE(AccessLog)
Q_DECLARE_METATYPE(PortValues)

namespace {

// In the manual test white and green mark the driving channel's clear and set bits, and yellow
// marks a line that reads 1. A line that reads 0 has the palette's button colour, so it is
// compared with the fixture's buttonFace() and needs no constant here.
const QColor kWhite(255, 255, 255);
const QColor kGreen(0, 255, 0);
const QColor kYellow(255, 255, 0);
const QColor kBlack(0, 0, 0);

// The accesses expected when a direction is programmed: 0x80 goes to the port just above the
// driving channel's three data ports, then 0x9B to the matching port of the reading channel. The
// order matters, because logs are compared entry by entry.
AccessLog Direction(bool ch1Output) {
    return ch1Output ? AccessLog{Out(0x303, 0x80), Out(0x307, 0x9B)}
                     : AccessLog{Out(0x307, 0x80), Out(0x303, 0x9B)};
}

// The left operand is taken by value, so it can be extended and returned without changing the
// caller's log. Sums with a braced log need parentheses inside QCOMPARE, as the preprocessor would
// otherwise split the macro's arguments at the commas between the braces.
AccessLog operator+(AccessLog a, const AccessLog& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Counts paint events of the lamps.
class PaintsByName : public QObject {
  public:
    std::map<QString, int> paints;
    // Returning false passes the event on, so a watched lamp still paints itself.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            // The entry is created at its first paint. A lamp that was not painted is therefore
            // absent from the map, and comparing whole maps also proves that no other lamp was
            // painted.
            ++paints[watched->objectName()];
        }
        return false;
    }
};

}  // namespace

// Each test builds its own WindowOnLoggingCard, so it starts from a new window and chooses the
// values its ports read. Qt Test runs the slots in the order declared here, and calls a test with
// a _data partner once per row of that table.
class WindowTestsTest : public QObject {
    Q_OBJECT
  private slots:
    // Automatic test.
    void startAndStopByClicks();
    void timerDrivesSteps();
    void firstStep();
    void stepAtWalkPos23SwapsDirection();
    void stopAndResume();
    void intervalFollowsSlider();
    void displayPortSignal_data();
    void displayPortSignal();
    void stepRepaintsOnlyChangedLamps();
    // Manual test.
    void manualClicks_data();
    void manualClicks();
    void sameLabelTwiceRestores();
    void clearingLastBit();
    void readingChannelClickDoesNothing_data();
    void readingChannelClickDoesNothing();
    // Mode and channel selection.
    void manualWhileRunning();
    void manualAfterSwapSelectsCh2();
    void manualRolesNameTheDrivingChannel();
    void ch2RoundTripIntoAutomatic();
    void autoTouchesNothing();
    void chooseChannelByClick_data();
    void chooseChannelByClick();
    // Ending (last: it asks the event loop to quit).
    void closingEnds();
    void endButtonEnds();
};

// StartArmed tells what the next click does: it is true while a click would start the run and
// false while a click would stop it, so it must change together with the timer and the button's
// text.
void WindowTestsTest::startAndStopByClicks() {
    WindowOnLoggingCard f;
    QPushButton* start = f.button("Strat_BT");
    WindowOnLoggingCard::click(start);
    QVERIFY(f.timer()->isActive());
    QCOMPARE(start->text(), QStringLiteral("STOP!"));
    QVERIFY(!f.window->state().StartArmed);
    WindowOnLoggingCard::click(start);
    QVERIFY(!f.timer()->isActive());
    QCOMPARE(start->text(), QStringLiteral("TEST~"));
    QVERIFY(f.window->state().StartArmed);
    // The log has not been emptied since the fixture was built, so this also shows that creating
    // and showing the window accesses no port.
    QCOMPARE(*f.log, AccessLog{});  // start and stop touch no port
}

// The one test here in which the running timer makes the steps; the others call timerTicked
// themselves. The first step still waits the starting interval, and the slider's 1 ms applies from
// then on.
void WindowTestsTest::timerDrivesSteps() {
    WindowOnLoggingCard f;
    f.speed()->setValue(1);
    WindowOnLoggingCard::click(f.button("Strat_BT"));
    // The condition is a range because several 1 ms steps may pass between two polls, so an exact
    // position could be missed.
    QTRY_VERIFY_WITH_TIMEOUT(f.window->state().WalkPos >= 3, 5000);
    QCOMPARE(f.timer()->interval(), 1);
    WindowOnLoggingCard::click(f.button("Strat_BT"));
    const int16_t stopped = f.window->state().WalkPos;
    f.takeLog();
    // At an interval of 1 ms, a timer still running would step many times in this wait and change
    // both the position and the log.
    QTest::qWait(50);
    QCOMPARE(f.window->state().WalkPos, stopped);  // no step while stopped
    QCOMPARE(*f.log, AccessLog{});
}

// One step programs the direction, writes the driven word to the driving channel low byte first,
// then reads the other channel's three bytes in the same order. A port without an entry in
// PortValues reads 0, as 0x305 and 0x306 do here.
void WindowTestsTest::firstStep() {
    WindowOnLoggingCard f(PortValues{{0x304, 0x01}});
    f.window->startStopClicked();
    // The direct call keeps the number of steps exact: nothing in this test runs the event loop,
    // so the timer that was just started cannot add one.
    f.window->timerTicked();
    QCOMPARE(f.takeLog(),
             (Direction(true) + AccessLog{Out(0x300, 0x01), Out(0x301, 0x00), Out(0x302, 0x00),
                                          In(0x304, 0x01), In(0x305, 0x00), In(0x306, 0x00)}));
    QCOMPARE(f.litLamps(Channel::One), 1u);
    QCOMPARE(f.litLamps(Channel::Two), 1u);
    QCOMPARE(f.readout("OutP")->text(), QStringLiteral("1"));
    QCOMPARE(f.readout("InP")->text(), QStringLiteral("1"));
    // Label7 carries the role of channel 1 and Label8 that of channel 2. The leading spaces are
    // part of the captions, one before Output and two before Input.
    QCOMPARE(f.label("Label7")->text(), QStringLiteral(" Output"));
    QCOMPARE(f.label("Label8")->text(), QStringLiteral("  Input"));
    // 750 is the value of the untouched slider; the step has put it in place of the starting
    // interval.
    QCOMPARE(f.timer()->interval(), 750);
    QCOMPARE(f.window->state().WalkPos, int16_t{1});
}

// The last bit of a channel: the step still drives the old channel, and only the state moves on to
// the other one. Ports and captions follow when the next step programs the new direction.
void WindowTestsTest::stepAtWalkPos23SwapsDirection() {
    // The values read are fixed and do not depend on what is written. 0x304 and 0x306 serve the
    // step at bit 23, and 0x300 serves the step after the swap.
    WindowOnLoggingCard f({{0x304, 0x5A}, {0x306, 0x80}, {0x300, 0x01}});
    f.window->startStopClicked();
    for (int i = 0; i < 23; ++i) {
        f.window->timerTicked();
    }
    QCOMPARE(f.window->state().WalkPos, int16_t{23});
    f.takeLog();
    f.window->timerTicked();
    QCOMPARE(f.takeLog(),
             (Direction(true) + AccessLog{Out(0x300, 0x00), Out(0x301, 0x00), Out(0x302, 0x80),
                                          In(0x304, 0x5A), In(0x305, 0x00), In(0x306, 0x80)}));
    QCOMPARE(f.readout("OutP")->text(), QStringLiteral("800000"));
    QCOMPARE(f.readout("InP")->text(), QStringLiteral("80005A"));
    QCOMPARE(f.litLamps(Channel::One), 0x800000u);
    QCOMPARE(f.litLamps(Channel::Two), 0x80005Au);
    // The swap and the return to position 0 belong to the same step. Without the reset the next
    // channel would not begin at bit 0.
    QVERIFY(!f.window->state().Ch1Output);
    QCOMPARE(f.window->state().WalkPos, int16_t{0});
    // The next step drives channel 2 from bit 0 and reads channel 1.
    f.window->timerTicked();
    QCOMPARE(f.takeLog(),
             (Direction(false) + AccessLog{Out(0x304, 0x01), Out(0x305, 0x00), Out(0x306, 0x00),
                                           In(0x300, 0x01), In(0x301, 0x00), In(0x302, 0x00)}));
    QCOMPARE(f.label("Label7")->text(), QStringLiteral("  Input"));
    QCOMPARE(f.label("Label8")->text(), QStringLiteral(" Output"));
    QCOMPARE(f.litLamps(Channel::Two), 1u);
    QCOMPARE(f.litLamps(Channel::One), 1u);
    QCOMPARE(f.readout("OutP")->text(), QStringLiteral("1"));
}

// Stopping keeps both the position and the direction, so a restart goes on where the run left off
// instead of beginning again at channel 1, bit 0.
void WindowTestsTest::stopAndResume() {
    WindowOnLoggingCard f;
    f.window->startStopClicked();
    for (int i = 0; i < 29; ++i) {  // into the channel 2 half, at bit 5
        f.window->timerTicked();
    }
    f.window->startStopClicked();
    QVERIFY(!f.timer()->isActive());
    QCOMPARE(f.window->state().WalkPos, int16_t{5});
    QVERIFY(!f.window->state().Ch1Output);
    f.window->startStopClicked();
    QVERIFY(f.timer()->isActive());
    f.takeLog();
    f.window->timerTicked();
    // 24 steps finish channel 1 and 5 more drive bits 0 to 4 of channel 2, so the resumed step
    // writes 1 << 5 = 0x20 to the low port.
    QCOMPARE(f.takeLog(),
             (Direction(false) + AccessLog{Out(0x304, 0x20), Out(0x305, 0x00), Out(0x306, 0x00),
                                           In(0x300, 0x00), In(0x301, 0x00), In(0x302, 0x00)}));
}

// The interval is taken from the slider within a step, not when the slider moves, so each change
// is followed by a tick before the new value is expected.
void WindowTestsTest::intervalFollowsSlider() {
    WindowOnLoggingCard f;
    f.window->startStopClicked();
    QCOMPARE(f.timer()->interval(), 250);  // the first run waits the starting interval
    f.speed()->setValue(1500);
    QCOMPARE(f.timer()->interval(), 250);  // a slider change takes effect at the next step
    f.window->timerTicked();
    QCOMPARE(f.timer()->interval(), 1500);
    f.speed()->setValue(1);
    f.window->timerTicked();
    QCOMPARE(f.timer()->interval(), 1);
    // Changing the interval must leave the timer running, or the run would end after one step.
    QVERIFY(f.timer()->isActive());
}

void WindowTestsTest::displayPortSignal_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("row");
    QTest::addColumn<uint>("lit");
    QTest::newRow("0 on channel 1") << 0 << false << 0u;
    QTest::newRow("0x800001 on channel 2") << 0x800001 << true << 0x800001u;
    // Only the low 24 bits have lamps: 0x7F000010 & 0xFFFFFF is 0x10, which lights lamp 4 alone.
    QTest::newRow("bits above 23 ignored") << 0x7F000010 << false << 0x10u;
    QTest::newRow("all 24") << 0xFFFFFF << true << 0xFFFFFFu;
}

// The row argument is false for channel 1 and true for channel 2. Painting one row must leave the
// other as it was, and must replace the row's old picture instead of adding to it.
void WindowTestsTest::displayPortSignal() {
    QFETCH(int, signal);
    QFETCH(bool, row);
    QFETCH(uint, lit);
    WindowOnLoggingCard f;
    const Channel painted = row ? Channel::Two : Channel::One;
    f.window->displayPortSignal(0x123456, !row);  // the other row keeps this
    // Leaves lamps lit that the next call has to turn off; without it, a function that only turns
    // lamps on would pass.
    f.window->displayPortSignal(0xABCDEF, row);
    f.window->displayPortSignal(signal, row);
    QCOMPARE(f.litLamps(painted), lit);
    QCOMPARE(f.litLamps(OtherChannel(painted)), 0x123456u);
}

// The run is not started here: the steps come from the direct calls to timerTicked, and the waits
// just let the window paint. Both rows are watched, so a needless repaint of a reading lamp would
// show up too.
void WindowTestsTest::stepRepaintsOnlyChangedLamps() {
    WindowOnLoggingCard f;
    // A good cable: the read channel follows the driven one (bit 0, then bit 1).
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    PaintsByName counter;
    for (int i = 0; i < kChannelLines; ++i) {
        f.lamp(Channel::One, i)->installEventFilter(&counter);
        f.lamp(Channel::Two, i)->installEventFilter(&counter);
    }
    // The filter is already on the lamps during this wait and the map is not cleared after it, so
    // the first comparison also requires that an idle window repaints no lamp.
    WindowOnLoggingCard::waitForFrame();
    f.window->timerTicked();  // bit 0 on, channel 2 reads 0: one lamp changes
    WindowOnLoggingCard::waitForFrame();
    QCOMPARE(counter.paints, (std::map<QString, int>{{"Shape1(0)", 1}}));
    counter.paints.clear();
    f.window->timerTicked();  // bit 0 off, bit 1 on
    WindowOnLoggingCard::waitForFrame();
    // A lamp that goes out needs a paint as much as one that lights up. The map was cleared after
    // the first step, so each count of 1 belongs to this step alone.
    QCOMPARE(counter.paints, (std::map<QString, int>{{"Shape1(0)", 1}, {"Shape1(1)", 1}}));
}

// Each row gives the driving channel, the bit clicked, the values the ports read and what must
// follow: the accesses, both readouts in hex, and the word of lines marked yellow.
void WindowTestsTest::manualClicks_data() {
    QTest::addColumn<bool>("ch1Drives");
    QTest::addColumn<int>("index");
    QTest::addColumn<PortValues>("reads");
    QTest::addColumn<AccessLog>("accesses");
    QTest::addColumn<QString>("outP");
    QTest::addColumn<QString>("inP");
    QTest::addColumn<uint>("yellow");

    QTest::newRow("channel 1 bit 0, good cable")
        << true << 0 << PortValues{{0x304, 0x01}}
        << AccessLog{Out(0x300, 0x01), Out(0x301, 0x00), Out(0x302, 0x00),
                     In(0x304, 0x01),  In(0x305, 0x00),  In(0x306, 0x00)}
        << "1"
        << "1" << 1u;
    // Bit 8 is the lowest bit of the middle byte, so 0x01 goes to 0x301 while the ports on either
    // side get 0.
    QTest::newRow("channel 1 bit 8 only")
        << true << 8 << PortValues{{0x305, 0x01}}
        << AccessLog{Out(0x300, 0x00), Out(0x301, 0x01), Out(0x302, 0x00),
                     In(0x304, 0x00),  In(0x305, 0x01),  In(0x306, 0x00)}
        << "100"
        << "100" << 0x100u;
    QTest::newRow("channel 1 bit 23, stuck lines read")
        << true << 23 << PortValues{{0x304, 0x81}, {0x306, 0x80}}
        << AccessLog{Out(0x300, 0x00), Out(0x301, 0x00), Out(0x302, 0x80),
                     In(0x304, 0x81),  In(0x305, 0x00),  In(0x306, 0x80)}
        << "800000"
        << "800081" << 0x800081u;
    // Bit 12 is bit 4 of the middle byte: 1 << (12 - 8) = 0x10, or 0x1000 as a channel word.
    QTest::newRow("channel 2 bit 12")
        << false << 12 << PortValues{{0x301, 0x10}}
        << AccessLog{Out(0x304, 0x00), Out(0x305, 0x10), Out(0x306, 0x00),
                     In(0x300, 0x00),  In(0x301, 0x10),  In(0x302, 0x00)}
        << "1000"
        << "1000" << 0x1000u;
    // With no values given, all three ports read 0. InP then shows "0" and no label turns yellow,
    // although bit 0 is driven.
    QTest::newRow("channel 2 bit 0, open line")
        << false << 0 << PortValues{}
        << AccessLog{Out(0x304, 0x01), Out(0x305, 0x00), Out(0x306, 0x00),
                     In(0x300, 0x00),  In(0x301, 0x00),  In(0x302, 0x00)}
        << "1"
        << "0" << 0u;
}

void WindowTestsTest::manualClicks() {
    QFETCH(bool, ch1Drives);
    QFETCH(int, index);
    QFETCH(PortValues, reads);
    QFETCH(AccessLog, accesses);
    QFETCH(QString, outP);
    QFETCH(QString, inP);
    QFETCH(uint, yellow);
    WindowOnLoggingCard f(reads);
    WindowOnLoggingCard::click(f.option("Manual"));
    // A new window enters the manual test with channel 1 driving, so only the channel 2 rows need
    // a click on an option.
    if (!ch1Drives) {
        WindowOnLoggingCard::click(f.option("Ch2"));
    }
    // Drops the direction accesses made by the option clicks, so that the next log holds the label
    // click alone.
    f.takeLog();
    const Channel driving = ch1Drives ? Channel::One : Channel::Two;
    WindowOnLoggingCard::click(f.bitLabel(driving, index));  // a real mouse click
    QCOMPARE(f.takeLog(), accesses);
    QCOMPARE(f.readout("OutP")->text(), outP);
    QCOMPARE(f.readout("InP")->text(), inP);
    // The four colour checks cover both rows completely: white and green together make the full
    // mask, and so do yellow and the button colour. A label in any other colour fails one of them.
    QCOMPARE(f.labelsOf(driving, kGreen), uint32_t{1} << index);
    QCOMPARE(f.labelsOf(driving, kWhite), kChannelWordMask & ~(uint32_t{1} << index));
    QCOMPARE(f.labelsOf(OtherChannel(driving), kYellow), yellow);
    QCOMPARE(f.labelsOf(OtherChannel(driving), f.buttonFace()), kChannelWordMask & ~yellow);
    // Assistive tools are told each mark; the driving labels tell only their check state.
    QCOMPARE(f.labelsDescribed(OtherChannel(driving), QStringLiteral("reads 1")), yellow);
    QCOMPARE(f.labelsDescribed(OtherChannel(driving), QStringLiteral("reads 0")),
             kChannelWordMask & ~yellow);
    QCOMPARE(f.labelsDescribed(driving, QString()), kChannelWordMask);
    QVERIFY(f.bitLabel(driving, index)->isChecked());
}

// A second click on a label clears its bit and leaves the other bits alone. Bit 2 stays set
// throughout, so the test can tell clearing one bit from clearing the whole word.
void WindowTestsTest::sameLabelTwiceRestores() {
    WindowOnLoggingCard f(PortValues{{0x304, 0x04}});
    f.window->manualClicked();
    f.window->bitLabelClicked(Channel::One, 2);
    // The lambda reads the labels afresh at each call, so the same code gives the colours before
    // and after the two clicks.
    const auto colours = [&f] {
        return std::pair{f.labelsOf(Channel::One, kGreen), f.labelsOf(Channel::Two, kYellow)};
    };
    const auto before = colours();
    const QString outP = f.readout("OutP")->text(), inP = f.readout("InP")->text();
    f.takeLog();
    f.window->bitLabelClicked(Channel::One, 17);
    // Bits 17 and 2 together: 0x20000 | 0x4 = 0x20004.
    QCOMPARE(f.readout("OutP")->text(), QStringLiteral("20004"));
    f.window->bitLabelClicked(Channel::One, 17);
    QCOMPARE(colours(), before);
    QCOMPARE(f.readout("OutP")->text(), outP);
    QCOMPARE(f.readout("InP")->text(), inP);
    QCOMPARE(f.bitLabel(Channel::One, 17)->background(), kWhite);
    const AccessLog log = f.takeLog();
    // Each click makes six accesses, three writes and three reads. Skipping the first six leaves
    // those of the second click, which must write 0x04 again without bit 17.
    QCOMPARE(AccessLog(log.begin() + 6, log.end()),
             (AccessLog{Out(0x300, 0x04), Out(0x301, 0x00), Out(0x302, 0x00), In(0x304, 0x04),
                        In(0x305, 0x00), In(0x306, 0x00)}));
}

// Clearing the only set bit is handled like any other click: the zero word is written and the
// other channel is read again. Without those writes the line would stay driven after its label had
// turned white.
void WindowTestsTest::clearingLastBit() {
    WindowOnLoggingCard f;
    f.window->manualClicked();
    f.window->ch2Clicked();
    f.window->bitLabelClicked(Channel::Two, 9);
    f.takeLog();
    f.window->bitLabelClicked(Channel::Two, 9);
    QCOMPARE(f.takeLog(), (AccessLog{Out(0x304, 0), Out(0x305, 0), Out(0x306, 0), In(0x300, 0),
                                     In(0x301, 0), In(0x302, 0)}));
    QCOMPARE(f.readout("OutP")->text(), QStringLiteral("0"));
    QCOMPARE(f.readout("InP")->text(), QStringLiteral("0"));
    QCOMPARE(f.labelsOf(Channel::Two, kWhite), kChannelWordMask);
}

void WindowTestsTest::readingChannelClickDoesNothing_data() {
    QTest::addColumn<bool>("ch1Drives");
    QTest::newRow("channel 1 drives, click on channel 2") << true;
    QTest::newRow("channel 2 drives, click on channel 1") << false;
}

void WindowTestsTest::readingChannelClickDoesNothing() {
    QFETCH(bool, ch1Drives);
    WindowOnLoggingCard f({{0x300, 0xFF}, {0x304, 0xFF}});
    f.window->manualClicked();
    if (!ch1Drives) {
        f.window->ch2Clicked();
    }
    const Channel driving = ch1Drives ? Channel::One : Channel::Two;
    f.window->bitLabelClicked(driving, 1);
    f.takeLog();
    const QString outP = f.readout("OutP")->text(), inP = f.readout("InP")->text();
    const uint32_t yellow = f.labelsOf(OtherChannel(driving), kYellow);
    // Taken after the driving bit has been set, so the comparison below covers a manual word that
    // is not zero.
    const TestState state = f.window->state();
    WindowOnLoggingCard::click(f.bitLabel(OtherChannel(driving), 1));
    WindowOnLoggingCard::click(f.bitLabel(OtherChannel(driving), 20));
    QCOMPARE(f.takeLog(), AccessLog{});
    QCOMPARE(f.window->state(), state);
    QCOMPARE(f.readout("OutP")->text(), outP);
    QCOMPARE(f.readout("InP")->text(), inP);
    QCOMPARE(f.labelsOf(OtherChannel(driving), kYellow), yellow);
    QCOMPARE(f.labelsOf(driving, kGreen), 2u);
}

// Entering the manual test ends a run: the timer stops, the position goes from 6 back to 0, and
// the start button is disabled so that no run can begin while the bit labels are in use.
void WindowTestsTest::manualWhileRunning() {
    WindowOnLoggingCard f;
    f.window->startStopClicked();
    for (int i = 0; i < 6; ++i) {
        f.window->timerTicked();
    }
    f.takeLog();
    WindowOnLoggingCard::click(f.option("Manual"));
    // The direction is programmed once here, as Ch1 is already the checked option and its handler
    // does not run. In manualAfterSwapSelectsCh2 the selection changes and the accesses appear
    // twice.
    QCOMPARE(f.takeLog(), Direction(true));
    QVERIFY(!f.timer()->isActive());
    QCOMPARE(f.button("Strat_BT")->text(), QStringLiteral("TEST~"));
    QVERIFY(!f.button("Strat_BT")->isEnabled());
    QCOMPARE(f.window->state().WalkPos, int16_t{0});
    QVERIFY(f.window->state().StartArmed);
    QVERIFY(f.option("Ch1")->isChecked());
    QVERIFY(f.option("Manual")->isChecked());
    QVERIFY(f.widget("Output")->isVisible());
    for (const char* hidden : {"Frame10", "Speed", "Label4"}) {
        // The message names the control, since the loop would otherwise report the same line for
        // all three.
        QVERIFY2(!f.widget(hidden)->isVisible(), hidden);
    }
    QCOMPARE(f.readout("OutP")->text(), QString());
    QCOMPARE(f.readout("InP")->text(), QString());
    for (int i = 0; i < kChannelLines; ++i) {
        for (Channel channel : {Channel::One, Channel::Two}) {
            QVERIFY(!f.lamp(channel, i)->isVisible());
            // The lamps are hidden and also put out, so a later return to the automatic test does
            // not show the last step of the old run.
            QCOMPARE(f.lamp(channel, i)->fill(), kBlack);
            QVERIFY(f.bitLabel(channel, i)->isVisible());
        }
    }
    QCOMPARE(f.labelsOf(Channel::One, kWhite), kChannelWordMask);
    QCOMPARE(f.labelsOf(Channel::Two, f.buttonFace()), kChannelWordMask);
}

void WindowTestsTest::manualAfterSwapSelectsCh2() {
    WindowOnLoggingCard f;
    f.window->startStopClicked();
    // 24 steps on channel 1 and 6 on channel 2 leave channel 2 driving, while the Ch1 option is
    // still checked.
    for (int i = 0; i < 30; ++i) {
        f.window->timerTicked();
    }
    QVERIFY(!f.window->state().Ch1Output);
    f.takeLog();
    f.window->manualClicked();
    // Selecting Ch2 from code runs its handler, which programs the chips once more.
    QCOMPARE(f.takeLog(), Direction(false) + Direction(false));
    QVERIFY(f.option("Ch2")->isChecked());
    QVERIFY(!f.option("Ch1")->isChecked());
    QCOMPARE(f.label("Label7")->text(), QStringLiteral("  Input"));
    QCOMPARE(f.label("Label8")->text(), QStringLiteral(" Output"));
    QCOMPARE(f.labelsOf(Channel::Two, kWhite), kChannelWordMask);
    QCOMPARE(f.labelsOf(Channel::One, f.buttonFace()), kChannelWordMask);
    // Channel 2 is the driving channel of the manual test.
    f.window->bitLabelClicked(Channel::Two, 4);
    // The first access is enough to tell which channel drives: bit 4 is 0x10, and it goes to
    // channel 2's low port.
    QCOMPARE(f.takeLog().front(), Out(0x304, 0x10));
}

void WindowTestsTest::manualRolesNameTheDrivingChannel() {
    // Ch2 chosen in an earlier manual session, then a full automatic cycle stopped right after
    // bit 23 of channel 1: the direction has swapped to channel 2, which Ch2 already names.
    WindowOnLoggingCard f;
    f.window->manualClicked();
    f.window->ch2Clicked();
    f.window->autoClicked();
    f.window->startStopClicked();
    // The run begins on channel 2, which Ch2 had selected: 24 steps there, 24 on channel 1, and
    // the last of them swaps back to channel 2.
    for (int i = 0; i < 48; ++i) {
        f.window->timerTicked();
    }
    f.window->startStopClicked();
    QCOMPARE(f.label("Label7")->text(), QStringLiteral(" Output"));  // the last step's roles
    QVERIFY(!f.window->state().Ch1Output);
    QVERIFY(f.option("Ch2")->isChecked());
    f.window->manualClicked();
    // Ch2 was checked before the click, so no change of selection sets the captions; entering the
    // manual test has to set them itself from the current direction.
    QCOMPARE(f.label("Label7")->text(), QStringLiteral("  Input"));
    QCOMPARE(f.label("Label8")->text(), QStringLiteral(" Output"));
    QCOMPARE(f.labelsOf(Channel::Two, kWhite), kChannelWordMask);
}

// Follows the direction from the manual test into the automatic one: choosing Ch2 clears the
// manual words and programs the ports, Auto leaves them as they are, and the first step then
// drives channel 2.
void WindowTestsTest::ch2RoundTripIntoAutomatic() {
    WindowOnLoggingCard f(PortValues{{0x300, 0x01}});
    WindowOnLoggingCard::click(f.option("Manual"));
    f.window->bitLabelClicked(Channel::One, 3);
    f.takeLog();
    WindowOnLoggingCard::click(f.option("Ch2"));
    QCOMPARE(f.takeLog(), Direction(false));
    QCOMPARE(f.label("Label7")->text(), QStringLiteral("  Input"));
    QCOMPARE(f.label("Label8")->text(), QStringLiteral(" Output"));
    QCOMPARE(f.labelsOf(Channel::Two, kWhite), kChannelWordMask);
    QCOMPARE(f.labelsOf(Channel::One, f.buttonFace()), kChannelWordMask);
    // The OR of both words is 0 only if both are, so bit 3, set on channel 1 before the switch,
    // must be gone.
    QCOMPARE(ManualWord(f.window->state().Ch1Bit) | ManualWord(f.window->state().Ch2Bit), 0u);

    WindowOnLoggingCard::click(f.option("Auto"));
    QCOMPARE(f.takeLog(), AccessLog{});
    QVERIFY(f.button("Strat_BT")->isEnabled());
    QVERIFY(f.widget("Frame10")->isVisible() && f.speed()->isVisible());
    QVERIFY(!f.widget("Output")->isVisible());
    QCOMPARE(f.litLamps(Channel::One) | f.litLamps(Channel::Two), 0u);  // black until a step
    for (int i = 0; i < kChannelLines; ++i) {
        QVERIFY(f.lamp(Channel::One, i)->isVisible() && f.lamp(Channel::Two, i)->isVisible());
        QVERIFY(!f.bitLabel(Channel::One, i)->isVisible());
    }
    WindowOnLoggingCard::click(f.button("Strat_BT"));
    f.window->timerTicked();
    QCOMPARE(f.takeLog(),
             (Direction(false) + AccessLog{Out(0x304, 0x01), Out(0x305, 0x00), Out(0x306, 0x00),
                                           In(0x300, 0x01), In(0x301, 0x00), In(0x302, 0x00)}));
    QCOMPARE(f.litLamps(Channel::Two), 1u);
}

// Switching to Auto leaves the ports, the test state and the labels' colours alone. Bit 0 is set
// first, so the comparison would notice a manual word being cleared.
void WindowTestsTest::autoTouchesNothing() {
    WindowOnLoggingCard f;
    f.window->manualClicked();
    f.window->bitLabelClicked(Channel::One, 0);
    f.takeLog();
    const TestState state = f.window->state();
    const QColor label0 = f.bitLabel(Channel::One, 0)->background();
    f.window->autoClicked();
    QCOMPARE(f.takeLog(), AccessLog{});
    QCOMPARE(f.window->state(), state);
    QVERIFY(!f.timer()->isActive());
    QCOMPARE(f.button("Strat_BT")->text(), QStringLiteral("TEST~"));
    QCOMPARE(f.bitLabel(Channel::One, 0)->background(), label0);
    QVERIFY(f.option("Auto")->isChecked());
    // Auto again while in automatic mode changes nothing either.
    f.window->startStopClicked();
    f.window->timerTicked();
    f.takeLog();
    f.window->autoClicked();
    QCOMPARE(f.takeLog(), AccessLog{});
    QVERIFY(f.timer()->isActive());
    QCOMPARE(f.litLamps(Channel::One), 1u);
    // The step had written "1" here. The click blanks the readout but leaves the lit lamp and the
    // running timer as they were.
    QCOMPARE(f.readout("OutP")->text(), QString());
}

void WindowTestsTest::chooseChannelByClick_data() {
    QTest::addColumn<QString>("option");
    QTest::addColumn<bool>("ch1Output");
    QTest::newRow("Ch2") << "Ch2" << false;
    QTest::newRow("Ch1 again after Ch2") << "Ch1" << true;
}

void WindowTestsTest::chooseChannelByClick() {
    QFETCH(QString, option);
    QFETCH(bool, ch1Output);
    // Line 5 reads 1 on either channel.
    WindowOnLoggingCard f(PortValues{{0x300, 0x20}, {0x304, 0x20}});
    f.window->manualClicked();
    // A new window has Ch1 checked, so the second row goes to Ch2 first; its click on Ch1 then
    // really changes the selection.
    if (ch1Output) {
        f.window->ch2Clicked();
    }
    // The negation picks the channel that drives before the click. In the Ch2 row that is channel
    // 1, whose bit 5 is set while channel 2 reads 0x20.
    f.window->bitLabelClicked(DrivingChannel(!ch1Output), 5);
    QCOMPARE(f.labelsDescribed(DrivingChannel(ch1Output), QStringLiteral("reads 1")), 0x20u);
    f.takeLog();
    WindowOnLoggingCard::click(f.control<QRadioButton>(option));
    // The click reads no data port. The marks checked below therefore come from a reset and not
    // from a new reading, which would still give 0x20.
    QCOMPARE(f.takeLog(), Direction(ch1Output));
    QCOMPARE(f.window->state().Ch1Output, ch1Output);
    QVERIFY(f.control<QRadioButton>(option)->isChecked());
    const Channel driving = DrivingChannel(ch1Output);
    QCOMPARE(f.labelsOf(driving, kWhite), kChannelWordMask);
    QCOMPARE(f.labelsOf(OtherChannel(driving), f.buttonFace()), kChannelWordMask);
    // The labels that read before drive now and tell only their check state; the others read 0.
    QCOMPARE(f.labelsDescribed(driving, QString()), kChannelWordMask);
    QCOMPARE(f.labelsDescribed(OtherChannel(driving), QStringLiteral("reads 0")), kChannelWordMask);
    QCOMPARE(f.label("Label7")->text(),
             ch1Output ? QStringLiteral(" Output") : QStringLiteral("  Input"));
}

// Closing the window ends the program like the end button. The fixture still owns the window
// object, so its handlers can be called afterwards to show that they no longer reach a port.
void WindowTestsTest::closingEnds() {
    WindowOnLoggingCard f;
    f.window->startStopClicked();
    f.window->close();
    QVERIFY(!f.timer()->isActive());
    f.takeLog();
    f.window->timerTicked();
    f.window->manualClicked();
    QCOMPARE(f.takeLog(), AccessLog{});
}

// Ends a run that has already made a step, then calls the handlers one after another. The start
// handler comes last, and the timer must stay stopped even after it.
void WindowTestsTest::endButtonEnds() {
    WindowOnLoggingCard f;
    WindowOnLoggingCard::click(f.button("Strat_BT"));
    f.window->timerTicked();
    f.takeLog();
    WindowOnLoggingCard::click(f.button("End_BT"));
    QVERIFY(!f.timer()->isActive());
    // Nothing reaches a port any more, whatever arrives after the end.
    f.window->timerTicked();
    f.window->manualClicked();
    f.window->ch2Clicked();
    f.window->bitLabelClicked(Channel::One, 0);
    f.window->startStopClicked();
    QCOMPARE(f.takeLog(), AccessLog{});
    QVERIFY(!f.timer()->isActive());
}

// QTEST_MAIN creates the application object that widgets need and runs the slots. The moc file is
// included because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(WindowTestsTest)
#include "tst_window_tests.moc"
