// The simulated card's chips and cable, alone and through the channel operations.
#include <QTest>

#include "card/card_io.h"
#include "card/chooser/card_chooser.h"
#include "card/port_library.h"
#include "card/sim/simulated_card.h"
#include "tests/stderr_capture.h"

class SimulatedCardTest : public QObject {
    Q_OBJECT
  private slots:
    void powerOnEveryPortIsAnInputPulledHigh();
    void modeSetClearsLatches();
    void outputReadsItsLatchWhateverTheLine();
    void writeToInputPortChangesNoPin();
    void bitSetReset_data();
    void bitSetReset();
    void splitPortC();
    void otherModesAreRefused_data();
    void otherModesAreRefused();
    void contentionLowWins();
    void controlRegisterReadsFloatingBus();
    void accessOutsideCardIgnored();
    void loopBack_data();
    void loopBack();
};

void SimulatedCardTest::powerOnEveryPortIsAnInputPulledHigh() {
    SimulatedCard card;
    for (int port : {0, 1, 2, 4, 5, 6}) {
        QCOMPARE(card.In(port), uint8_t{0xFF});
    }
    QCOMPARE(card.chip(0).LatchWord(), 0u);
    QCOMPARE(card.chip(1).LatchWord(), 0u);
}

void SimulatedCardTest::modeSetClearsLatches() {
    SimulatedCard card;
    card.Out(3, 0x80);
    card.Out(0, 0x55);
    card.Out(1, 0x66);
    card.Out(2, 0x77);
    QCOMPARE(card.In(0), uint8_t{0x55});
    QCOMPARE(card.chip(0).LatchWord(), 0x776655u);
    card.Out(3, 0x80);
    QCOMPARE(card.chip(0).LatchWord(), 0u);
    QCOMPARE(card.In(0), uint8_t{0x00});
    // A mode set on one chip leaves the other's latches alone.
    card.Out(7, 0x80);
    card.Out(4, 0x12);
    card.Out(3, 0x9B);
    QCOMPARE(card.In(4), uint8_t{0x12});
}

void SimulatedCardTest::outputReadsItsLatchWhateverTheLine() {
    SimulatedCard card({{FaultKind::Stuck0, 3}});
    card.Out(3, 0x80);
    card.Out(0, 0xFF);
    QCOMPARE(card.In(0), uint8_t{0xFF});
    QCOMPARE(card.PinLevels()[0] & 0xFF, 0xF7u);
}

void SimulatedCardTest::writeToInputPortChangesNoPin() {
    SimulatedCard card;
    card.Out(0, 0x00);  // chip 1 is all inputs after power-on
    QCOMPARE(card.In(0), uint8_t{0xFF});
    QCOMPARE(card.In(4), uint8_t{0xFF});
    QCOMPARE(card.chip(0).latch[0], uint8_t{0x00});
}

void SimulatedCardTest::bitSetReset_data() {
    QTest::addColumn<int>("word");
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    QTest::newRow("set bit 0") << 0x01 << 0x00 << 0x01;
    QTest::newRow("set bit 7") << 0x0F << 0x00 << 0x80;
    QTest::newRow("clear bit 7") << 0x0E << 0xFF << 0x7F;
    QTest::newRow("clear bit 2") << 0x04 << 0xFF << 0xFB;
    QTest::newRow("set bit already set") << 0x07 << 0x08 << 0x08;
    QTest::newRow("stray bits 6-4 ignored") << 0x75 << 0x00 << 0x04;
}

void SimulatedCardTest::bitSetReset() {
    QFETCH(int, word);
    QFETCH(int, before);
    QFETCH(int, after);
    SimulatedCard card;
    card.Out(3, 0x80);
    card.Out(2, static_cast<uint8_t>(before));
    card.Out(3, static_cast<uint8_t>(word));
    QCOMPARE(card.In(2), static_cast<uint8_t>(after));
    QCOMPARE(card.chip(0).control, uint8_t{0x80});  // a set/reset word is no mode set
}

void SimulatedCardTest::splitPortC() {
    SimulatedCard card;
    card.Out(3, 0x80 | 0x08);  // port C upper half input, the rest outputs
    card.Out(7, 0x80);         // chip 2 drives every line low
    card.Out(2, 0xFF);
    // Lower half from the latch, upper half from the lines that chip 2 holds low.
    QCOMPARE(card.In(2), uint8_t{0x0F});
    card.Out(6, 0xA0);
    QCOMPARE(card.In(2), uint8_t{0xAF});
}

void SimulatedCardTest::otherModesAreRefused_data() {
    QTest::addColumn<int>("word");
    QTest::newRow("group A mode 1") << 0xA0;
    QTest::newRow("group A mode 2") << 0xC0;
    QTest::newRow("group B mode 1") << 0x84;
    QTest::newRow("both, every direction bit output") << 0xE4;
}

// Modes 1 and 2 are never used by this tool and not modelled: such a word is refused aloud
// rather than run as mode 0, and the chip keeps its mode and its latches.
void SimulatedCardTest::otherModesAreRefused() {
    QFETCH(int, word);
    SimulatedCard card;
    card.Out(3, 0x80);
    card.Out(0, 0x3C);
    StderrCapture err;
    card.Out(3, static_cast<uint8_t>(word));
    QCOMPARE(card.chip(0).control, uint8_t{0x80});
    QCOMPARE(card.In(0), uint8_t{0x3C});
    const QString text = QString::fromStdString(err.Text());
    QVERIFY2(text.contains("simulated chip 1") && text.contains("mode 1 or 2") &&
                 text.contains("refused"),
             qPrintable(text));
}

void SimulatedCardTest::contentionLowWins() {
    SimulatedCard card;
    card.Out(3, 0x80);
    card.Out(7, 0x80);
    card.Out(0, 0xF0);
    card.Out(4, 0x3C);
    QCOMPARE(card.PinLevels()[0] & 0xFF, 0x30u);
    QCOMPARE(card.PinLevels()[1] & 0xFF, 0x30u);
    // Each chip still reads its own latch back.
    QCOMPARE(card.In(0), uint8_t{0xF0});
    QCOMPARE(card.In(4), uint8_t{0x3C});
}

void SimulatedCardTest::controlRegisterReadsFloatingBus() {
    SimulatedCard card;
    card.Out(3, 0x80);
    QCOMPARE(card.In(3), uint8_t{0xFF});
    QCOMPARE(card.In(7), uint8_t{0xFF});
}

// The port library keeps every other port away from the card: nothing lands in a chip.
void SimulatedCardTest::accessOutsideCardIgnored() {
    OpenSimulatedPortLibrary({"sim", std::nullopt, std::nullopt});
    int32_t base = 0;
    QVERIFY(OpenKivPort() != 0);
    QVERIFY(GetDevicePortAddress(kCardDeviceSelector, base) != 0);
    StderrCapture err;
    outportb(0x308, 0x80);
    outportb(0x2FF, 0x80);
    QCOMPARE(inportb(0x2FF), uint8_t{0});
    QCOMPARE(inportb(0x308), uint8_t{0});
    // Chip 1 is still all inputs from power-on: a write to port A changes no pin.
    outportb(0x300, 0x00);
    QCOMPARE(inportb(0x300), uint8_t{0xFF});
    QCOMPARE(inportb(0x304), uint8_t{0xFF});
}

// Write a word on the driving channel, read the other one back, through the port library.
void SimulatedCardTest::loopBack_data() {
    QTest::addColumn<QString>("card");
    QTest::addColumn<bool>("ch1Output");
    QTest::addColumn<int>("written");
    QTest::addColumn<int>("read");

    const struct {
        const char* name;
        const char* card;
        int written;
        int read;
    } cases[] = {
        {"good cable, walking bit", "sim", 0x000020, 0x000020},
        {"good cable, pattern", "sim", 0xA5C33C, 0xA5C33C},
        {"good cable, zero", "sim", 0, 0},
        {"open line reads its pull-up", "sim:open=5", 0x000000, 0x000020},
        {"open line, others pass", "sim:open=5", 0xFFFFDF, 0xFFFFFF},
        {"stuck0 holds low", "sim:stuck0=7", 0xFFFFFF, 0xFFFF7F},
        {"stuck1 holds high", "sim:stuck1=16", 0x000000, 0x010000},
        {"stuck1 on line 23", "sim:stuck1=23", 0x000001, 0x800001},
        {"short: one high reads low", "sim:short=8+9", 0x000100, 0x000000},
        {"short: both high", "sim:short=8+9", 0x000300, 0x000300},
        {"short: one low pulls partner", "sim:short=8+9", 0xFFFEFF, 0xFFFCFF},
        {"short across ports", "sim:short=7+8", 0x000080, 0x000000},
        {"three-way short", "sim:short=1+2,short=2+3", 0x00000E, 0x00000E},
        {"three-way short, one low", "sim:short=1+2,short=2+3", 0x00000C, 0x000000},
        {"swap ends", "sim:swap=0+23", 0x000001, 0x800000},
        {"swap both", "sim:swap=0+23", 0x800001, 0x800001},
        {"swap inside a port", "sim:swap=4+5", 0x000010, 0x000020},
        {"faults on disjoint lines", "sim:open=0,stuck0=1,short=2+3,swap=4+5", 0x000016, 0x000021},
    };
    for (const auto& c : cases) {
        for (bool ch1Output : {true, false}) {
            QTest::addRow("%s, ch%d drives", c.name, ch1Output ? 1 : 2)
                << QString(c.card) << ch1Output << c.written << c.read;
        }
    }
}

void SimulatedCardTest::loopBack() {
    QFETCH(QString, card);
    QFETCH(bool, ch1Output);
    QFETCH(int, written);
    QFETCH(int, read);
    OpenSimulatedPortLibrary({card.toStdString(), std::nullopt, std::nullopt});
    int32_t base = 0;
    QVERIFY(OpenKivPort() != 0);
    QVERIFY(GetDevicePortAddress(kCardDeviceSelector, base) != 0);
    QCOMPARE(base, 0x300);
    SetDirection(base, ch1Output);
    Channel driving = DrivingChannel(ch1Output);
    WriteChannelWord(base, driving, static_cast<uint32_t>(written));
    QCOMPARE(ReadChannelWord(base, driving), written);
    QCOMPARE(ReadChannelWord(base, OtherChannel(driving)), read);
}

QTEST_GUILESS_MAIN(SimulatedCardTest)
#include "tst_simulated_card.moc"
