// The test engine without a window: start-up, the automatic step, start/stop, manual clicks and
// the channel choice, each with its exact port accesses against a logging card.
#include <QTest>
#include <functional>

#include "card/chooser/card_chooser.h"
#include "card/port_library.h"
#include "test/automatic_test.h"
#include "test/manual_test.h"
#include "test/test_state.h"
#include "tests/access_log_printing.h"
#include "tests/stderr_capture.h"

// Checks the engine by comparing the port traffic, the returned results and the TestState it
// leaves with exact expectations. The engine functions take no card argument and work on whatever
// library was installed last, so a test installs its card before the call under test. StartedOn()
// does this, runs StartUp() and hands back the resulting state; the test then adjusts that state,
// makes its call and reads the log it shares with the card. The data-driven tests carry the inputs
// and the expected accesses in their rows.
Q_DECLARE_METATYPE(AccessLog)
using AccessMap = std::map<uint16_t, uint8_t>;
// The macro needs the alias: written out, the comma inside std::map<uint16_t, uint8_t> would split
// the type into two macro arguments.
Q_DECLARE_METATYPE(AccessMap)

namespace {

// The rows below spell out the addresses 0x300 to 0x307, so changing this base means changing them
// too.
constexpr int32_t kBase = 0x300;

// Installs a logging card and returns the state start-up leaves, with `log` emptied.
TestState StartedOn(const std::shared_ptr<AccessLog>& log, AccessMap reads = {}) {
    // The library goes in before StartUp(), because start-up takes CardBase from the installed
    // card. `log` stays shared with that card, so the caller sees later accesses through its own
    // pointer.
    InstallPortLibrary(LoggingCard(log, kBase, std::move(reads)));
    TestState state = StartUp().state;
    log->clear();
    return state;
}

// A default state in which only the base address is set. It installs no card, so it serves for
// expected values and for calls that need no port.
TestState Fresh(int32_t base) {
    TestState state;
    state.CardBase = base;
    return state;
}

}  // namespace

// One automatic step from a state, on a card whose reads answer from `reads`.
struct AutomaticStepCase {
    // The defaults let a row name only the fields that matter to it. The order of the fields is
    // fixed by the structured binding in automaticStep(), which unpacks them by position.
    bool ch1Output = true;
    int walkPos = 0;
    // A port missing from this map reads 0x00, so an empty map stands for a card that returns
    // zeros everywhere.
    AccessMap reads{};
    AccessLog expected{};  // the step's port accesses, in order
    uint written = 0;      // the word it returns as written, and the word read
    int read = 0;
    bool ch1OutputAfter = true;
    int walkPosAfter = 0;
};
Q_DECLARE_METATYPE(AutomaticStepCase)

// A click on bit `index` of channel `channel` (1 or 2), with channel 1 driving or not.
struct ManualClickCase {
    // As in AutomaticStepCase, manualClick() unpacks these fields by position, so a new or moved
    // field has to be matched there.
    bool ch1Output = true;
    int channel = 1;
    int index = 0;
    AccessMap reads{};
    bool acts = true;      // the click toggles a bit (a label of the driving channel)
    AccessLog expected{};  // its port accesses, in order
    uint written = 0;
    int read = 0;
};
Q_DECLARE_METATYPE(ManualClickCase)

class TestEngineTest : public QObject {
    Q_OBJECT
  private slots:
    // Qt Test calls a slot ending in _data first and then runs the slot of the same name once per
    // row; a test without such a slot runs once.
    void startUpOutcomes_data();
    void startUpOutcomes();
    void startUpNamesTheSimulation_data();
    void startUpNamesTheSimulation();
    void startOrStopTogglesOnly();
    void automaticStep_data();
    void automaticStep();
    void fullCycleSwapsEvery24Steps();
    void manualClick_data();
    void manualClick();
    void manualClickTwiceRestores();
    void clearingTheLastBitWritesZeros();
    void enterManualMode_data();
    void enterManualMode();
    void chooseDrivingChannel_data();
    void chooseDrivingChannel();
};

void TestEngineTest::startUpOutcomes_data() {
    QTest::addColumn<int>("failAt");  // 0 none, 1 OpenKivPort, 2 GetDevicePortAddress
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("cardBase");
    QTest::addColumn<int>("warnings");  // one per failed library call
    QTest::newRow("card found") << 0 << int(StartUpOutcome::AddressOk) << "Get card address OK !!"
                                << kBase << 0;
    // Only one warning is expected although there is no address either: after the first failure
    // the second call is not made, so it cannot report.
    QTest::newRow("library not opened: address never asked")
        << 1 << int(StartUpOutcome::PortNotOpened) << "Can't find the port~" << 0 << 1;
    QTest::newRow("address not found")
        << 2 << int(StartUpOutcome::AddressError) << "Get card address Error" << 0 << 1;
}

void TestEngineTest::startUpOutcomes() {
    QFETCH(int, failAt);
    QFETCH(int, outcome);
    QFETCH(QString, status);
    QFETCH(int, cardBase);
    QFETCH(int, warnings);
    auto log = std::make_shared<AccessLog>();
    // The card is built with kBase in the failing rows too, so their expected base of 0 shows that
    // start-up takes the address only from a card that was found.
    CardAccess access = LoggingCard(log, kBase);
    access.state = failAt == 1   ? CardState::PortsClosed
                   : failAt == 0 ? CardState::Found
                                 : CardState::NotFound;
    access.message = "why";
    InstallPortLibrary(std::move(access));

    // The capture has to exist before StartUp() runs, or the warnings counted below would not be
    // in it.
    StderrCapture err;
    const StartUpResult result = StartUp();
    // Each failed call reports once; a call that was never made reports nothing.
    QCOMPARE(QString::fromStdString(err.Text()).count(QStringLiteral("\n")), warnings);
    QCOMPARE(int(result.outcome), outcome);
    QCOMPARE(QString::fromLatin1(StartUpStatusText(result.outcome).data()), status);
    // What the window shows comes with the result.
    QCOMPARE(QString::fromStdString(result.statusText), status);
    QCOMPARE(result.card.message, std::string("why"));  // the library's word, found or not
    QVERIFY(!result.card.facts.simulated());
    TestState expected;
    expected.CardBase = cardBase;
    QCOMPARE(result.state, expected);
    // The comparison above sets one default TestState against another, so a changed default would
    // pass it. These checks pin the defaults themselves: channel 1 drives, the start button is
    // armed and the walk begins at 0.
    QVERIFY(result.state.Ch1Output && result.state.StartArmed);
    QCOMPARE(result.state.WalkPos, int16_t{0});
    QCOMPARE(*log, AccessLog{});  // start-up touches no port
}

void TestEngineTest::startUpNamesTheSimulation_data() {
    QTest::addColumn<QString>("card");
    QTest::addColumn<bool>("simulated");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("reason");
    // The refusal is expected to read as an address error, the same status as a card that was not
    // found; only the reason text tells the two apart.
    QTest::newRow("simulated card") << "sim:open=5" << true << "Get card address OK !!"
                                    << "simulated card at 0x300 with cable faults open=5";
    // A refused setting leaves no card at all: nothing may claim a simulated one.
    QTest::newRow("refused simulation") << "sim:open=99" << false << "Get card address Error"
                                        << "KIVLIB_CARD=sim:open=99: cable fault \"open=99\"";
}

void TestEngineTest::startUpNamesTheSimulation() {
    QFETCH(QString, card);
    QFETCH(bool, simulated);
    QFETCH(QString, status);
    QFETCH(QString, reason);
    StderrCapture err;
    // This takes the place of InstallPortLibrary() here: the StartUp() that follows must see the
    // card described by the setting, or the refusal.
    OpenSimulatedPortLibrary({card.toStdString(), std::nullopt, std::nullopt});
    const StartUpResult result = StartUp();
    QCOMPARE(result.card.facts.simulated(), simulated);
    QCOMPARE(QString::fromStdString(result.statusText), status);
    // Only the beginning of the message is compared, so wording after the reason may change
    // without failing this test.
    QVERIFY2(QString::fromStdString(result.card.message).startsWith(reason),
             result.card.message.c_str());
}

void TestEngineTest::startOrStopTogglesOnly() {
    TestState state = Fresh(kBase);
    // Position 7 and channel 2 differ from the defaults, so a start or stop that reset either of
    // them would show up below.
    state.WalkPos = 7;
    state.Ch1Output = false;
    QVERIFY(StartOrStop(state));  // armed: starts
    QVERIFY(!state.StartArmed);
    QVERIFY(!StartOrStop(state));  // running: stops
    QVERIFY(state.StartArmed);
    QCOMPARE(state.WalkPos, int16_t{7});
    QVERIFY(!state.Ch1Output);
}

void TestEngineTest::automaticStep_data() {
    QTest::addColumn<AutomaticStepCase>("row");

    // The order is part of the contract: the control write of the driving channel (base + 3 for
    // channel 1, base + 7 for channel 2), then that of the other channel, then three data writes,
    // then three reads from the other channel.
    QTest::newRow("first step: channel 1 drives bit 0") << AutomaticStepCase{
        .ch1Output = true,
        .walkPos = 0,
        .reads = AccessMap{{0x304, 0x01}},
        .expected =
            AccessLog{Out(0x303, 0x80), Out(0x307, 0x9B), Out(0x300, 0x01), Out(0x301, 0x00),
                      Out(0x302, 0x00), In(0x304, 0x01), In(0x305, 0x00), In(0x306, 0x00)},
        .written = 1,
        .read = 1,
        .ch1OutputAfter = true,
        .walkPosAfter = 1};
    // Bit 10 is 0x400. Split into bytes from the lowest port up this gives 0x00, 0x04, 0x00, so
    // the 0x04 lands on 0x301.
    QTest::newRow("bit 10 on channel 1, open line reads 0") << AutomaticStepCase{
        .ch1Output = true,
        .walkPos = 10,
        .expected =
            AccessLog{Out(0x303, 0x80), Out(0x307, 0x9B), Out(0x300, 0x00), Out(0x301, 0x04),
                      Out(0x302, 0x00), In(0x304, 0x00), In(0x305, 0x00), In(0x306, 0x00)},
        .written = 0x400,
        .read = 0,
        .ch1OutputAfter = true,
        .walkPosAfter = 11};
    // The swap belongs to the end of the step: bit 23 still goes out on channel 1, and only the
    // state left for the next step names channel 2 and position 0.
    QTest::newRow("WalkPos 23 on channel 1 swaps to channel 2") << AutomaticStepCase{
        .ch1Output = true,
        .walkPos = 23,
        .reads = AccessMap{{0x306, 0x80}},
        .expected =
            AccessLog{Out(0x303, 0x80), Out(0x307, 0x9B), Out(0x300, 0x00), Out(0x301, 0x00),
                      Out(0x302, 0x80), In(0x304, 0x00), In(0x305, 0x00), In(0x306, 0x80)},
        .written = 0x800000,
        .read = 0x800000,
        .ch1OutputAfter = false,
        .walkPosAfter = 0};
    // The lowest port supplies the lowest byte: 0x01, 0x00 and 0xFF from 0x300 to 0x302 combine to
    // 0xFF0001. The word is returned as read, even though it differs from the one written.
    QTest::newRow("channel 2 drives, channel 1 read") << AutomaticStepCase{
        .ch1Output = false,
        .walkPos = 0,
        .reads = AccessMap{{0x300, 0x01}, {0x302, 0xFF}},
        .expected =
            AccessLog{Out(0x307, 0x80), Out(0x303, 0x9B), Out(0x304, 0x01), Out(0x305, 0x00),
                      Out(0x306, 0x00), In(0x300, 0x01), In(0x301, 0x00), In(0x302, 0xFF)},
        .written = 1,
        .read = 0xFF0001,
        .ch1OutputAfter = false,
        .walkPosAfter = 1};
    // Nothing comes back on this step, yet the walk still wraps and the channel still swaps: a
    // mismatch does not hold the walk up.
    QTest::newRow("WalkPos 23 on channel 2 swaps back") << AutomaticStepCase{
        .ch1Output = false,
        .walkPos = 23,
        .expected =
            AccessLog{Out(0x307, 0x80), Out(0x303, 0x9B), Out(0x304, 0x00), Out(0x305, 0x00),
                      Out(0x306, 0x80), In(0x300, 0x00), In(0x301, 0x00), In(0x302, 0x00)},
        .written = 0x800000,
        .read = 0,
        .ch1OutputAfter = true,
        .walkPosAfter = 0};
}

void TestEngineTest::automaticStep() {
    QFETCH(AutomaticStepCase, row);
    const auto& [ch1Output, walkPos, reads, expected, written, read, ch1OutputAfter, walkPosAfter] =
        row;
    auto log = std::make_shared<AccessLog>();
    TestState state = StartedOn(log, reads);
    state.Ch1Output = ch1Output;
    state.WalkPos = static_cast<int16_t>(walkPos);
    // False means a run is in progress. The last check of this test makes sure that a step does
    // not end the run by itself.
    state.StartArmed = false;
    // The interval is an arbitrary value that must come back unchanged in the result.
    const AutomaticStepResult step = AutomaticStep(state, 321);
    QCOMPARE(*log, expected);
    // The result names the channel that drove this step, while state.Ch1Output below already names
    // the one for the next step. In the rows at position 23 the two differ.
    QCOMPARE(step.ch1Output, ch1Output);
    QCOMPARE(step.written, written);
    QCOMPARE(step.read, read);
    QCOMPARE(step.intervalMs, 321);
    QCOMPARE(state.Ch1Output, ch1OutputAfter);
    QCOMPARE(state.WalkPos, int16_t(walkPosAfter));
    QVERIFY(!state.StartArmed);
}

void TestEngineTest::fullCycleSwapsEvery24Steps() {
    auto log = std::make_shared<AccessLog>();
    TestState state = StartedOn(log);
    // 96 steps are four runs of 24, two per channel, so the state must end where it began. Step
    // 30, for example, has 30 / 24 = 1 and 30 % 24 = 6: channel 2 drives and 0x40 is written.
    for (int step = 0; step < 96; ++step) {
        const bool ch1Drives = (step / 24) % 2 == 0;
        const AutomaticStepResult result = AutomaticStep(state, 1);
        QCOMPARE(result.ch1Output, ch1Drives);
        QCOMPARE(result.written, uint32_t{1} << (step % 24));
    }
    QVERIFY(state.Ch1Output);
    QCOMPARE(state.WalkPos, int16_t{0});
    // Eight accesses per step: two control writes, three data writes and three reads. Both control
    // writes are thus repeated on every step, not just when the channel swaps.
    QCOMPARE(log->size(), size_t{96 * 8});
}

void TestEngineTest::manualClick_data() {
    QTest::addColumn<ManualClickCase>("row");

    // A click makes six accesses and no control write; the directions are programmed beforehand by
    // EnterManualMode() or ChooseDrivingChannel().
    QTest::newRow("channel 1 bit 0") << ManualClickCase{
        .ch1Output = true,
        .channel = 1,
        .index = 0,
        .reads = AccessMap{{0x304, 0x01}},
        .acts = true,
        .expected = AccessLog{Out(0x300, 0x01), Out(0x301, 0x00), Out(0x302, 0x00), In(0x304, 0x01),
                              In(0x305, 0x00), In(0x306, 0x00)},
        .written = 1,
        .read = 1};
    QTest::newRow("channel 1 bit 8 goes to port B") << ManualClickCase{
        .ch1Output = true,
        .channel = 1,
        .index = 8,
        .reads = AccessMap{{0x305, 0x01}},
        .acts = true,
        .expected = AccessLog{Out(0x300, 0x00), Out(0x301, 0x01), Out(0x302, 0x00), In(0x304, 0x00),
                              In(0x305, 0x01), In(0x306, 0x00)},
        .written = 0x100,
        .read = 0x100};
    // With channel 2 driving, the writes move to 0x304 to 0x306 and the reads to 0x300 to 0x302.
    // The bytes read, 0x10, 0x00 and 0x80, make 0x800010.
    QTest::newRow("channel 2 bit 23") << ManualClickCase{
        .ch1Output = false,
        .channel = 2,
        .index = 23,
        .reads = AccessMap{{0x302, 0x80}, {0x300, 0x10}},
        .acts = true,
        .expected = AccessLog{Out(0x304, 0x00), Out(0x305, 0x00), Out(0x306, 0x80), In(0x300, 0x10),
                              In(0x301, 0x00), In(0x302, 0x80)},
        .written = 0x800000,
        .read = 0x800010};
    // `expected` stays empty, so an ignored click must not even read a port.
    QTest::newRow("reading channel 2 label does nothing")
        << ManualClickCase{.ch1Output = true, .channel = 2, .index = 3, .acts = false};
    QTest::newRow("reading channel 1 label does nothing")
        << ManualClickCase{.ch1Output = false, .channel = 1, .index = 0, .acts = false};
}

void TestEngineTest::manualClick() {
    QFETCH(ManualClickCase, row);
    const auto& [ch1Output, channel, index, reads, acts, expected, written, read] = row;
    auto log = std::make_shared<AccessLog>();
    TestState state = StartedOn(log, reads);
    state.Ch1Output = ch1Output;
    // A copy of the whole state, so that an ignored click is caught changing any compared field
    // and not just the bits.
    const TestState before = state;
    const Channel which = channel == 1 ? Channel::One : Channel::Two;
    const std::optional<ManualClickResult> click = ManualClick(state, which, index);
    QCOMPARE(*log, expected);
    QCOMPARE(click.has_value(), acts);
    if (!acts) {
        QCOMPARE(state, before);
        // An ignored click returns an empty optional, so the checks that dereference it must not
        // be reached.
        return;
    }
    // Start-up leaves all bits clear, so the first click on a label always sets its bit.
    QVERIFY(click->bitSet);
    QCOMPARE(click->written, written);
    QCOMPARE(click->read, read);
    const auto& bits = which == Channel::One ? state.Ch1Bit : state.Ch2Bit;
    const auto& others = which == Channel::One ? state.Ch2Bit : state.Ch1Bit;
    QCOMPARE(ManualWord(bits), written);
    // Each channel keeps its own bits, and a click must leave those of the other channel alone.
    QCOMPARE(ManualWord(others), 0u);
}

void TestEngineTest::manualClickTwiceRestores() {
    auto log = std::make_shared<AccessLog>();
    TestState state = StartedOn(log);
    ManualClick(state, Channel::One, 3);
    // Taken with bit 3 already set, so the test shows that clicking bit 5 twice undoes only bit 5:
    // 0x08, then 0x08 | 0x20 = 0x28, then 0x08 again.
    const TestState once = state;
    const std::optional<ManualClickResult> second = ManualClick(state, Channel::One, 5);
    QCOMPARE(second->written, 0x28u);
    const std::optional<ManualClickResult> third = ManualClick(state, Channel::One, 5);
    QVERIFY(!third->bitSet);
    QCOMPARE(third->written, 0x08u);
    QCOMPARE(state, once);
}

void TestEngineTest::clearingTheLastBitWritesZeros() {
    auto log = std::make_shared<AccessLog>();
    TestState state = StartedOn(log);
    state.Ch1Output = false;
    // Bit 17 is bit 1 of the third byte, so this click puts 0x02 on 0x306. If the next click
    // skipped the write because no bits are left, that line would stay set on the card.
    ManualClick(state, Channel::Two, 17);
    log->clear();
    const std::optional<ManualClickResult> click = ManualClick(state, Channel::Two, 17);
    QVERIFY(!click->bitSet);
    QCOMPARE(click->written, 0u);
    // The extra parentheses keep the commas of the braced list from being taken as separate macro
    // arguments.
    QCOMPARE(*log, (AccessLog{Out(0x304, 0), Out(0x305, 0), Out(0x306, 0), In(0x300, 0),
                              In(0x301, 0), In(0x302, 0)}));
}

void TestEngineTest::enterManualMode_data() {
    QTest::addColumn<bool>("ch1Output");
    QTest::addColumn<AccessLog>("expected");
    // Only the two control writes are expected, the driving channel first; entering manual mode
    // writes no data and reads nothing.
    QTest::newRow("channel 1 driving") << true << AccessLog{Out(0x303, 0x80), Out(0x307, 0x9B)};
    QTest::newRow("channel 2 driving") << false << AccessLog{Out(0x307, 0x80), Out(0x303, 0x9B)};
}

void TestEngineTest::enterManualMode() {
    QFETCH(bool, ch1Output);
    QFETCH(AccessLog, expected);
    auto log = std::make_shared<AccessLog>();
    TestState state = StartedOn(log);
    state.Ch1Output = ch1Output;
    state.StartArmed = false;  // running
    state.WalkPos = 17;
    // One bit is set on each channel, so clearing just the driving one would be noticed.
    state.Ch1Bit[4] = true;
    state.Ch2Bit[20] = true;
    EnterManualMode(state);
    QCOMPARE(*log, expected);
    // Entering manual mode keeps only the base address and the driving channel. A run is stopped
    // (StartArmed is true again), the walk returns to 0 and the bits of both channels are cleared.
    TestState want = Fresh(kBase);
    want.Ch1Output = ch1Output;
    QCOMPARE(state, want);
}

void TestEngineTest::chooseDrivingChannel_data() {
    QTest::addColumn<bool>("from");
    QTest::addColumn<bool>("to");
    QTest::addColumn<AccessLog>("expected");
    QTest::newRow("to channel 2") << true << false << AccessLog{Out(0x307, 0x80), Out(0x303, 0x9B)};
    QTest::newRow("back to channel 1")
        << false << true << AccessLog{Out(0x303, 0x80), Out(0x307, 0x9B)};
    // Choosing the channel that already drives is not a shortcut: the control writes are repeated,
    // and the bits are cleared as in the other rows.
    QTest::newRow("same channel still programs both chips")
        << true << true << AccessLog{Out(0x303, 0x80), Out(0x307, 0x9B)};
}

void TestEngineTest::chooseDrivingChannel() {
    QFETCH(bool, from);
    QFETCH(bool, to);
    QFETCH(AccessLog, expected);
    auto log = std::make_shared<AccessLog>();
    TestState state = StartedOn(log);
    state.Ch1Output = from;
    state.Ch1Bit[0] = state.Ch2Bit[0] = true;
    state.WalkPos = 5;
    ChooseDrivingChannel(state, to);
    QCOMPARE(*log, expected);
    QCOMPARE(state.Ch1Output, to);
    // The OR is zero only if both words are, so one comparison covers both channels.
    QCOMPARE(ManualWord(state.Ch1Bit) | ManualWord(state.Ch2Bit), 0u);
    // Unlike EnterManualMode(), choosing a channel leaves the walk position as it was.
    QCOMPARE(state.WalkPos, int16_t{5});
}

// This main creates a QCoreApplication and no GUI application, so the tests run without a display;
// code that needs widgets cannot be tested here.
QTEST_GUILESS_MAIN(TestEngineTest)
#include "tst_test_engine.moc"
