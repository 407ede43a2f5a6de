// Thousands of seeded random user events (clicks on every control, slider keys, timer ticks
// delivered directly) against a small model of the window written from the behaviour alone. After
// every event the window's state, visibility, captions, colours, selections, timer and the port
// accesses of that event must match the model. The seed is printed with any failure; set
// DIO_SEQUENCE_SEED to replay one.
#include <QTest>
#include <array>
#include <cstdlib>
#include <ctime>
#include <random>

#include "tests/window_fixture.h"

namespace {

const QColor kBlack(0, 0, 0);
const QColor kWhite(255, 255, 255);
const QColor kGreen(0, 255, 0);
const QColor kYellow(255, 255, 0);

// Each channel is three 8-bit ports, so its lines are bits 0 to 23 of one word and fit in a
// uint32_t with room to spare.
constexpr int kLines = 24;
constexpr int kEventsPerRun = 1500;
constexpr int kRuns = 4;
// Events sent after the End click. They drive the window but not the model, so each must leave the
// window as it was and touch no port.
constexpr int kEventsAfterEnd = 40;

// What the window should be, driven by the same events.
struct Model {
    int32_t base = 0x300;
    std::array<uint8_t, 8> portValue{};  // what the card answers at each offset

    bool ch1Output = true;
    // True means that the next Strat_BT click starts the timer, false that it stops it. The
    // caption changes along with it, "TEST~" while armed and "STOP!" while running.
    bool startArmed = true;
    int walkPos = 0;
    std::array<std::array<bool, kLines>, 2> bits{};

    bool manual = false;
    bool ch1Selected = true;
    bool timerOn = false;
    // The timer's interval and the slider's value are kept apart because moving the slider alone
    // does not change the timer. The next tick copies slider into interval, so at the start they
    // differ, 250 against 750.
    int interval = 250;
    int slider = 750;
    bool ended = false;
    QString strat = QStringLiteral("TEST~");
    // The starting " Input" has one leading space, while setRoles() writes two. The captions are
    // compared exactly, so the difference matters until the first call of setRoles().
    std::array<QString, 2> role{QStringLiteral(" Output"), QStringLiteral(" Input")};
    QString outP, inP;
    // The colours start as invalid QColor values. The test must fill lamp, label and face from the
    // new window before the first comparison.
    std::array<std::array<QColor, kLines>, 2> lamp{};
    std::array<std::array<QColor, kLines>, 2> label{};
    QColor face;

    AccessLog accesses;  // of the latest event

    void out(int offset, int value) {
        accesses.push_back(Out(base + offset, static_cast<uint8_t>(value)));
    }
    // A read is logged as well as answered, so the order of reads and writes is part of what is
    // compared. The answer for an offset stays the same for the whole run.
    int in(int offset) {
        accesses.push_back(In(base + offset, portValue[offset]));
        return portValue[offset];
    }
    // The driving channel's register is written first. With channel 1 driving, that is 0x80 to
    // offset 3 and then 0x9B to offset 7; with channel 2 driving, the two offsets change places.
    // Swapping the order would fail the access comparison.
    void program(bool channel1Drives) {
        out(channel1Drives ? 3 : 7, 0x80);
        out(channel1Drives ? 7 : 3, 0x9B);
    }
    // Sends the low byte first, to offsets 0 to 2 for channel index 0 and 4 to 6 for index 1. For
    // example, word 0x000200 on index 1 writes 0x00 to offset 4, 0x02 to 5 and 0x00 to 6.
    void write(int channel, uint32_t word) {
        for (int port = 0; port < 3; ++port) {
            out(4 * channel + port, (word >> (8 * port)) & 0xFF);
        }
    }
    // The reverse of write(): the lowest offset gives the low byte. Answers 0x01, 0x00 and 0x80
    // make the word 0x800001.
    uint32_t read(int channel) {
        uint32_t word = 0;
        for (int port = 0; port < 3; ++port) {
            word |= static_cast<uint32_t>(in(4 * channel + port)) << (8 * port);
        }
        return word;
    }
    // There is no padding and no prefix, so zero shows as "0". That is distinct from the empty
    // readout left by a change of mode.
    static QString hex(uint32_t value) { return QString::number(value, 16).toUpper(); }
    void setRoles(bool channel1Drives) {
        role[0] = channel1Drives ? QStringLiteral(" Output") : QStringLiteral("  Input");
        role[1] = channel1Drives ? QStringLiteral("  Input") : QStringLiteral(" Output");
    }
    void paintLabels(bool channel1Drives) {
        label[channel1Drives ? 0 : 1].fill(kWhite);
        label[channel1Drives ? 1 : 0].fill(face);
    }
    void clearBits() {
        bits[0].fill(false);
        bits[1].fill(false);
    }

    void startStop() {
        if (ended) {
            return;
        }
        // Both the timer and the caption follow the old value of startArmed, so the flip has to
        // come last.
        timerOn = startArmed;
        strat = startArmed ? QStringLiteral("STOP!") : QStringLiteral("TEST~");
        startArmed = !startArmed;
    }
    void tick() {
        if (ended) {
            return;
        }
        // The direction is fixed for the whole tick. The end of the walk may change ch1Output
        // below, but this tick's captions, writes and lamps belong to the channel that was driving
        // when it began.
        const bool d = ch1Output;
        setRoles(d);
        program(d);
        interval = slider;
        // One line is driven per tick. At walkPos 9 the word is 0x200, so the three ports get
        // 0x00, 0x02 and 0x00 and OutP shows "200".
        const uint32_t v = uint32_t{1} << walkPos;
        const int driving = d ? 0 : 1;
        write(driving, v);
        for (int i = 0; i < kLines; ++i) {
            lamp[driving][i] = i == walkPos ? kGreen : kBlack;
        }
        outP = hex(v);
        const uint32_t r = read(1 - driving);
        for (int i = 0; i < kLines; ++i) {
            lamp[1 - driving][i] = (r >> i) & 1 ? kGreen : kBlack;
        }
        inP = hex(r);
        // After bit 23 the walk starts again at bit 0 with the other channel driving. Only
        // ch1Output changes here; the captions and the control registers follow on the next tick.
        if (++walkPos == kLines) {
            walkPos = 0;
            ch1Output = !d;
        }
    }
    // Going back to automatic clears the readouts and nothing else: the timer, the walk position,
    // the driving channel and the lamp colours stay. It does so even when automatic was already
    // selected.
    void automatic() {
        if (ended) {
            return;
        }
        manual = false;
        outP.clear();
        inP.clear();
    }
    // The whole sequence runs even if the channel is already the selected one, so a repeated click
    // programs the card again and clears the manual bits. The readouts keep their text.
    void chooseChannel(bool channel1) {
        if (ended) {
            return;
        }
        setRoles(channel1);
        ch1Output = channel1;
        ch1Selected = channel1;
        program(channel1);
        paintLabels(channel1);
        clearBits();
    }
    void manualMode() {
        if (ended) {
            return;
        }
        manual = true;
        outP.clear();
        inP.clear();
        strat = QStringLiteral("TEST~");
        startArmed = true;
        for (auto& row : lamp) {
            row.fill(kBlack);
        }
        timerOn = false;
        // The walk restarts at bit 0, but ch1Output is kept, so a later automatic test begins on
        // whichever channel drives at that time.
        walkPos = 0;
        program(ch1Output);
        // The two differ after a walk has swapped the channels, since tick() changes ch1Output and
        // leaves the option alone. The event then logs four control writes, two from the line
        // above and two more from chooseChannel().
        if (ch1Selected != ch1Output) {
            chooseChannel(ch1Output);  // selecting the other option from code is its click
        }
        setRoles(ch1Output);  // the role labels name the driving channel, changed or not
        paintLabels(ch1Output);
        clearBits();
    }
    void bitClick(int channel, int index) {
        // Only the driving channel's labels react. A click on the other row changes nothing and
        // reaches no port.
        if (ended || (channel == 0) != ch1Output) {
            return;
        }
        bool& bit = bits[channel][index];
        bit = !bit;
        label[channel][index] = bit ? kGreen : kWhite;
        // The word is rebuilt from all the bits of the row, so lines set by earlier clicks stay
        // driven. With bit 0 set, a click on bit 4 writes 0x11.
        uint32_t word = 0;
        for (int i = 0; i < kLines; ++i) {
            word |= bits[channel][i] ? uint32_t{1} << i : 0;
        }
        outP = hex(word);
        // The write must be logged before the read, as the window is expected to drive the lines
        // first and then sense them.
        write(channel, word);
        const uint32_t r = read(1 - channel);
        inP = hex(r);
        for (int i = 0; i < kLines; ++i) {
            label[1 - channel][i] = (r >> i) & 1 ? kYellow : face;
        }
    }
    void end() {
        ended = true;
        timerOn = false;
    }
};

// The first difference between the window and the model, or empty.
QString Difference(const Model& model, WindowOnLoggingCard& f) {
    auto differs = [](const QString& what, const auto& actual, const auto& expected) {
        QString text;
        // The temporary QDebug writes its text out when it is destroyed at the end of this
        // statement, so text is complete before it is returned.
        QDebug(&text) << what << "is" << actual << "expected" << expected;
        return text;
    };
    const TestState& state = f.window->state();
    if (state.CardBase != model.base)
        return differs("CardBase", state.CardBase, model.base);
    if (state.Ch1Output != model.ch1Output)
        return differs("Ch1Output", state.Ch1Output, model.ch1Output);
    if (state.StartArmed != model.startArmed)
        return differs("StartArmed", state.StartArmed, model.startArmed);
    if (state.WalkPos != model.walkPos)
        return differs("WalkPos", state.WalkPos, model.walkPos);
    for (int i = 0; i < kLines; ++i) {
        if (state.Ch1Bit[i] != model.bits[0][i] || state.Ch2Bit[i] != model.bits[1][i]) {
            return differs("manual bit", i, "");
        }
    }
    // The log is taken once per event, and the test clears the model's list before each event, so
    // both sides hold the accesses of a single event.
    const AccessLog accesses = f.takeLog();
    if (accesses != model.accesses) {
        return differs("accesses", Describe(accesses).c_str(), Describe(model.accesses).c_str());
    }
    struct Shown {
        const char* name;
        bool visible;
    };
    for (const Shown& shown : {Shown{"Frame10", !model.manual}, Shown{"Speed", !model.manual},
                               Shown{"Label4", !model.manual}, Shown{"Output", model.manual}}) {
        if (f.widget(shown.name)->isVisible() != shown.visible) {
            return differs(QString::fromLatin1(shown.name) + " visible",
                           f.widget(shown.name)->isVisible(), shown.visible);
        }
    }
    QPushButton* strat = f.button("Strat_BT");
    if (strat->isEnabled() != !model.manual)
        return differs("Strat_BT enabled", strat->isEnabled(), !model.manual);
    if (strat->text() != model.strat)
        return differs("Strat_BT", strat->text(), model.strat);
    if (f.label("Label7")->text() != model.role[0])
        return differs("Label7", f.label("Label7")->text(), model.role[0]);
    if (f.label("Label8")->text() != model.role[1])
        return differs("Label8", f.label("Label8")->text(), model.role[1]);
    if (f.readout("OutP")->text() != model.outP)
        return differs("OutP", f.readout("OutP")->text(), model.outP);
    if (f.readout("InP")->text() != model.inP)
        return differs("InP", f.readout("InP")->text(), model.inP);
    // Both options of the pair are checked, so having neither or both selected is also a
    // difference.
    if (f.option("Manual")->isChecked() != model.manual ||
        f.option("Auto")->isChecked() == model.manual)
        return differs("Manual selected", f.option("Manual")->isChecked(), model.manual);
    if (f.option("Ch1")->isChecked() != model.ch1Selected ||
        f.option("Ch2")->isChecked() == model.ch1Selected)
        return differs("Ch1 selected", f.option("Ch1")->isChecked(), model.ch1Selected);
    if (f.timer()->isActive() != model.timerOn)
        return differs("Timer1 enabled", f.timer()->isActive(), model.timerOn);
    if (f.timer()->interval() != model.interval)
        return differs("Timer1 interval", f.timer()->interval(), model.interval);
    for (int c = 0; c < 2; ++c) {
        const Channel channel = c == 0 ? Channel::One : Channel::Two;
        for (int i = 0; i < kLines; ++i) {
            Lamp* lamp = f.lamp(channel, i);
            BitLabel* label = f.bitLabel(channel, i);
            // Lamps show in automatic mode and bit labels in manual mode, so the two tests compare
            // with manual in opposite senses.
            if (lamp->isVisible() == model.manual)
                return differs(lamp->objectName() + " visible", lamp->isVisible(), !model.manual);
            if (label->isVisible() != model.manual)
                return differs(label->objectName() + " visible", label->isVisible(), model.manual);
            if (lamp->fill() != model.lamp[c][i])
                return differs(lamp->objectName(), lamp->fill(), model.lamp[c][i]);
            if (label->background() != model.label[c][i])
                return differs(label->objectName(), label->background(), model.label[c][i]);
        }
    }
    return {};
}

unsigned ChooseSeed() {
    bool ok = false;
    // The value is read as a decimal number, which is how the seed is printed. If the variable is
    // unset or does not parse, ok is false and the clock supplies the seed.
    const unsigned fromEnvironment = qEnvironmentVariable("DIO_SEQUENCE_SEED").toUInt(&ok);
    if (ok) {
        return fromEnvironment;
    }
    return 0x5EEDu ^ static_cast<unsigned>(std::time(nullptr));
}

}  // namespace

class WindowSequenceTest : public QObject {
    Q_OBJECT
  private slots:
    void randomEventsMatchTheModel();
};

void WindowSequenceTest::randomEventsMatchTheModel() {
    const unsigned seed = ChooseSeed();
    qInfo("seed %u (replay with DIO_SEQUENCE_SEED=%u)", seed, seed);
    std::mt19937 random(seed);
    // Gives 0 to n - 1, so n must be at least 1. Every choice draws from the one generator, so
    // adding, removing or reordering draws changes what an old seed replays.
    auto below = [&random](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };

    for (int run = 0; run < kRuns; ++run) {
        Model model;
        PortValues reads;
        // Offsets 3 and 7 get no value because the model only writes to them.
        for (int offset : {0, 1, 2, 4, 5, 6}) {
            // Mostly a quiet line or a single one, sometimes noise.
            const int kind = below(4);
            const int value = kind == 0 ? 0 : kind == 1 ? 1 << below(8) : below(256);
            model.portValue[offset] = static_cast<uint8_t>(value);
            reads[static_cast<uint16_t>(model.base + offset)] = static_cast<uint8_t>(value);
        }
        WindowOnLoggingCard f(reads);
        // Drops whatever was logged while the window was built, so that the first event is
        // compared on its own accesses.
        f.takeLog();
        model.face = f.buttonFace();
        for (auto& row : model.lamp) {
            row.fill(kBlack);
        }
        // Before any mode change the channel 1 labels have the palette's base colour, apart from
        // the first, which is white. paintLabels() later makes the whole driving row white.
        model.label[0].fill(f.window->palette().color(QPalette::Base));
        model.label[0][0] = kWhite;
        model.label[1].fill(model.face);

        // Events 0 to 1499 are random, event 1500 is the End click, and 1501 to 1540 come after
        // it.
        for (int event = 0; event < kEventsPerRun + 1 + kEventsAfterEnd; ++event) {
            QString what;
            model.accesses.clear();
            if (event == kEventsPerRun) {
                what = QStringLiteral("click End_BT");
                WindowOnLoggingCard::click(f.button("End_BT"));
                model.end();
            } else if (model.ended) {
                // Whatever still arrives after the end, as direct calls.
                switch (below(4)) {
                    case 0:
                        what = QStringLiteral("tick after end");
                        f.window->timerTicked();
                        break;
                    case 1:
                        what = QStringLiteral("manual after end");
                        f.window->manualClicked();
                        break;
                    case 2:
                        what = QStringLiteral("start after end");
                        f.window->startStopClicked();
                        break;
                    default:
                        what = QStringLiteral("bit after end");
                        f.window->bitLabelClicked(below(2) == 0 ? Channel::One : Channel::Two,
                                                  below(kLines));
                        break;
                }
            } else if (model.timerOn && below(100) < 85) {
                // While the test runs, ticks come far more often than clicks, so walks often
                // reach the swap after bit 23 before the user does anything else.
                what = QStringLiteral("tick");
                f.window->timerTicked();
                model.tick();
            } else {
                // Rolls 0 to 7 click Auto and 8 to 15 Manual in either mode. In manual mode, 16 to
                // 29 choose a channel and the rest click a bit; in automatic mode, 16 to 29 press
                // a key, 30 to 39 drag the slider and the rest click Strat_BT.
                const int roll = below(100);
                if (roll < 8) {
                    what = QStringLiteral("click Auto");
                    WindowOnLoggingCard::click(f.option("Auto"));
                    model.automatic();
                } else if (roll < 16) {
                    what = QStringLiteral("click Manual");
                    WindowOnLoggingCard::click(f.option("Manual"));
                    model.manualMode();
                } else if (model.manual && roll < 30) {
                    const bool channel1 = below(2) == 0;
                    what = channel1 ? QStringLiteral("click Ch1") : QStringLiteral("click Ch2");
                    WindowOnLoggingCard::click(f.option(channel1 ? "Ch1" : "Ch2"));
                    model.chooseChannel(channel1);
                } else if (model.manual) {
                    // The channel is drawn without regard to which one drives, so clicks that must
                    // be ignored are tried too.
                    const int channel = below(2);
                    const int index = below(kLines);
                    what = QStringLiteral("click Label%1(%2)").arg(channel + 1).arg(index);
                    WindowOnLoggingCard::click(
                        f.bitLabel(channel == 0 ? Channel::One : Channel::Two, index));
                    model.bitClick(channel, index);
                } else if (roll < 30) {
                    const bool left = below(2) == 0;
                    what = left ? QStringLiteral("Left key on Speed")
                                : QStringLiteral("Right key on Speed");
                    // Left raises the value and Right lowers it, by 100 and held within 1 to 1500:
                    // Left at 1450 gives 1500, Right at 50 gives 1.
                    QTest::keyClick(f.speed(), left ? Qt::Key_Left : Qt::Key_Right);
                    model.slider =
                        left ? std::min(1500, model.slider + 100) : std::max(1, model.slider - 100);
                } else if (roll < 40) {
                    const int value = 1 + below(1500);
                    what = QStringLiteral("drag Speed to %1").arg(value);
                    f.speed()->setValue(value);
                    model.slider = value;
                } else {
                    what = QStringLiteral("click Strat_BT");
                    WindowOnLoggingCard::click(f.button("Strat_BT"));
                    model.startStop();
                }
            }
            const QString difference = Difference(model, f);
            if (!difference.isEmpty()) {
                // QFAIL leaves the test function, so only the first mismatch is reported. The last
                // two texts go in through one arg() call, so a percent sign in one of them is not
                // taken for a place marker.
                QFAIL(qPrintable(QStringLiteral("seed %1 (DIO_SEQUENCE_SEED=%1), run %2, event %3 "
                                                "(%4): %5")
                                     .arg(seed)
                                     .arg(run)
                                     .arg(event)
                                     .arg(what, difference)));
            }
        }
    }
}

QTEST_MAIN(WindowSequenceTest)
#include "tst_window_sequence.moc"
