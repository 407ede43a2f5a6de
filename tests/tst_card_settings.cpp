// KIVLIB_CARD as the port library reads it: the simulated card and its cable faults.
#include <QTemporaryDir>
#include <QTest>

#include "card/card_io.h"
#include "card/chooser/card_chooser.h"
#include "card/linux/start/real_card.h"
#include "card/port_library.h"
#include "card/sim/cable_faults.h"
#include "tests/stderr_capture.h"

// Turns card settings into card accesses and checks both the accepted and the refused ones.
// Accepted settings go through ChooseCardAccess and are judged by the returned CardAccess; refused
// ones go through the port library, where the test looks at the return values, the port trace,
// standard error and OpenCard. The three settings handed over in braces are the card, the port
// method and the trace path, in that order. A StderrCapture has to exist before the call whose
// output it reads.
class CardSettingsTest : public QObject {
    Q_OBJECT
  private slots:
    void validFaults_data();
    void validFaults();
    void refusedSettings_data();
    void refusedSettings();
    void noCardConfigured();
    void settingShownEscapedAndCut_data();
    void settingShownEscapedAndCut();
    void unknownPortMethodWarnedAbout_data();
    void unknownPortMethodWarnedAbout();
};

// understood is the fault list as the library repeats it, without the blanks around items; left
// empty, the row skips that comparison.
void CardSettingsTest::validFaults_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("understood");
    QTest::newRow("no faults") << "sim"
                               << "";
    QTest::newRow("open") << "sim:open=5"
                          << "open=5";
    QTest::newRow("open and short") << "sim:open=5,short=8+9"
                                    << "open=5,short=8+9";
    QTest::newRow("stuck at both ends") << "sim:stuck0=0,stuck1=23"
                                        << "stuck0=0,stuck1=23";
    QTest::newRow("swap") << "sim:swap=0+23"
                          << "swap=0+23";
    // Two shorts may share a line, here 2, whereas two swaps that share one are refused.
    QTest::newRow("chained shorts") << "sim:short=1+2,short=2+3"
                                    << "short=1+2,short=2+3";
    QTest::newRow("repeat is harmless") << "sim:open=5,open=5"
                                        << "open=5,open=5";
    QTest::newRow("line 0") << "sim:open=0"
                            << "open=0";
    // The zero in 10 and 20 is not a leading one, so the rule that refuses 07 must not catch it.
    QTest::newRow("line 10") << "sim:short=10+20"
                             << "short=10+20";
    // Blanks around an item, as after the commas of a list typed by hand.
    QTest::newRow("a space after the comma") << "sim:open=5, short=8+9"
                                             << "open=5,short=8+9";
    QTest::newRow("blanks around every item") << "sim: open=5 ,\tstuck1=7 "
                                              << "open=5,stuck1=7";
}

void CardSettingsTest::validFaults() {
    QFETCH(QString, setting);
    QFETCH(QString, understood);
    CardAccess access = ChooseCardAccess({setting.toStdString(), std::nullopt, std::nullopt});
    QVERIFY(access.portsOpen());
    QVERIFY2(access.cardFound(), access.message.c_str());
    QCOMPARE(access.facts.kind, CardKind::Simulated);
    QCOMPARE(access.facts.base, 0x300);
    QCOMPARE(QString::fromStdString(access.facts.setting), setting);
    if (!understood.isEmpty()) {
        QVERIFY(QString::fromStdString(access.message).contains(understood));
        QCOMPARE(QString::fromStdString(access.facts.cableFaults), understood);
    }
}

// offending is text the message must contain. In many rows it is the bad item; a bare pair of
// quotes is how an item with nothing in it is shown.
void CardSettingsTest::refusedSettings_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("offending");
    // A colon promises a list, so nothing after it is an empty item, whereas plain sim is a card
    // with a good cable.
    QTest::newRow("empty list") << "sim:"
                                << "\"\"";
    QTest::newRow("unknown fault") << "sim:bogus=1"
                                   << "bogus=1";
    QTest::newRow("a kind in capitals") << "sim:OPEN=5"
                                        << "OPEN=5\": unknown fault kind (the kinds are written "
                                           "in lower case: open); valid forms: open=N";
    QTest::newRow("line too high") << "sim:open=24"
                                   << "open=24";
    QTest::newRow("negative line") << "sim:stuck0=-1"
                                   << "stuck0=-1";
    QTest::newRow("hex line") << "sim:open=0x5"
                              << "open=0x5";
    QTest::newRow("word for a line") << "sim:open=five"
                                     << "open=five";
    QTest::newRow("no line") << "sim:open"
                             << "open";
    QTest::newRow("no line after =") << "sim:stuck1="
                                     << "stuck1=";
    QTest::newRow("pair wants two lines") << "sim:short=4"
                                          << "short=4";
    QTest::newRow("pair with itself") << "sim:swap=4+4"
                                      << "swap=4+4";
    QTest::newRow("three in a pair") << "sim:swap=1+2+3"
                                     << "swap=1+2+3";
    QTest::newRow("a space inside an item") << "sim:open= 5"
                                            << "open= 5";
    QTest::newRow("only blanks between commas") << "sim:open=5, ,open=6"
                                                << "\"\"";
    QTest::newRow("trailing comma") << "sim:open=5,"
                                    << "\"\"";
    QTest::newRow("stuck both ways") << "sim:stuck0=3,stuck1=3"
                                     << "stuck1=3";
    QTest::newRow("open and stuck") << "sim:open=5,stuck1=5"
                                    << "stuck1=5";
    QTest::newRow("line in two swaps") << "sim:swap=1+2,swap=2+3"
                                       << "swap=2+3";
    QTest::newRow("swap over a short") << "sim:short=1+2,swap=2+9"
                                       << "swap=2+9";
    // Twenty nines do not fit in 64 bits, so the conversion must not wrap round into 0 to 23. Just
    // the first digits are expected, which leaves room for a shortened item.
    QTest::newRow("huge number") << "sim:open=99999999999999999999"
                                 << "open=9999";
    QTest::newRow("control character") << QString("sim:open=5\x01") << "open=5\\x01";
    // Lines are named by plain decimals only: any other spelling is a typo, not a line.
    QTest::newRow("leading zero") << "sim:open=07"
                                  << "open=07";
    QTest::newRow("two zeros") << "sim:open=00"
                               << "open=00";
    // -0 has the value 0, which is a valid line, so a range check alone would let it through.
    QTest::newRow("minus zero") << "sim:open=-0"
                                << "open=-0";
    QTest::newRow("plus sign") << "sim:stuck1=+5"
                               << "stuck1=+5";
    QTest::newRow("leading zero in a pair") << "sim:short=05+6"
                                            << "short=05+6";
    QTest::newRow("sign in a pair") << "sim:swap=1+-2"
                                    << "swap=1+-2";
}

void CardSettingsTest::refusedSettings() {
    QFETCH(QString, setting);
    QFETCH(QString, offending);
    QTemporaryDir dir;
    QString trace = dir.filePath("trace");
    StderrCapture err;
    OpenPortLibraryFromSettings({setting.toStdString(), std::nullopt, trace.toStdString()},
                                RealCardHost());
    // -1 can be told from a base the library filled in, so the check below shows that a failed
    // lookup leaves the variable alone.
    int32_t base = -1;
    // Opening succeeds even though the setting was refused; the refusal shows up as a card that
    // cannot be found.
    QVERIFY(OpenKivPort() != 0);
    QCOMPARE(GetDevicePortAddress(kCardDeviceSelector, base), int16_t{0});
    QCOMPARE(base, -1);
    // Nothing reaches a port, not even at the simulated card's own address.
    SetDirection(0x300, true);
    WriteChannelWord(0x300, Channel::One, 0xFFFFFF);
    QCOMPARE(ReadChannelWord(0x300, Channel::Two), 0);
    // Whether the trace file is created before the first access is left open: absent and empty
    // both mean that no access was recorded.
    QFile file(trace);
    QVERIFY(!file.exists() || file.size() == 0);

    QString message = QString::fromStdString(err.Text());
    QVERIFY2(message.contains(offending), qPrintable(message));
    QVERIFY2(message.contains("valid forms: open=N, stuck0=N, stuck1=N, short=N+M, swap=N+M"),
             qPrintable(message));
    // The first line on standard error, less everything up to its first colon and space, has to be
    // the message OpenCard gives, so the two reports cannot drift apart.
    QCOMPARE(QString::fromStdString(OpenCard().message),
             message.section('\n', 0, 0).section(": ", 1));
}

void CardSettingsTest::noCardConfigured() {
    // Two settings go through the same checks, one without a value and one that has a value, so an
    // optional that merely holds something must not count as a named card.
    for (const auto& setting : {std::optional<std::string>(), std::optional<std::string>("")}) {
        CardAccess access = ChooseCardAccess({setting, std::nullopt, std::nullopt});
        QVERIFY(access.portsOpen());
        QVERIFY(!access.cardFound());
        QVERIFY(QString::fromStdString(access.message).contains("set KIVLIB_CARD"));
    }
}

void CardSettingsTest::settingShownEscapedAndCut_data() {
    QTest::addColumn<QString>("setting");
    // ESC [2J clears a terminal and ESC ]0; up to BEL sets its window title, so echoing this
    // setting raw would act on the user's screen.
    QTest::newRow("terminal escape in a fault") << QString("sim:open=\x1b[2J\x1b]0;owned\x07");
    QTest::newRow("terminal escape after a good fault") << QString("sim:open=5,\x1b[31m=1");
    QTest::newRow("100 kB fault") << "sim:open=" + QString(100000, '7');
    // 15000 good items, 105000 characters, come before a mere x. Shortening the bad item alone
    // would therefore not keep the output short if the whole setting is shown.
    QTest::newRow("100 kB of faults") << "sim:" + QString("open=5,").repeated(15000) + "x";
}

// What the user sees of a setting on standard error and in the tool tip: no control character
// reaches the terminal, and a huge setting is cut to a readable length.
void CardSettingsTest::settingShownEscapedAndCut() {
    QFETCH(QString, setting);
    StderrCapture err;
    OpenSimulatedPortLibrary({setting.toStdString(), std::nullopt, std::nullopt});
    const CardOpening opened = OpenCard();
    QVERIFY(opened.portsOpen);
    QVERIFY(!opened.cardFound);
    const std::string text = err.Text();
    const std::string& message = opened.message;
    QVERIFY2(!text.empty(), "the refusal was reported");
    for (const std::string& shown : {text, message}) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first comparison;
        // where it is unsigned they fail the second.
        for (char c : shown) {
            QVERIFY2(c == '\n' || (c >= 0x20 && c < 0x7F), shown.c_str());
        }
    }
    QVERIFY2(message.size() < 1000, message.c_str());
    QVERIFY(text.size() < 2000);
}

void CardSettingsTest::unknownPortMethodWarnedAbout_data() {
    QTest::addColumn<QString>("setting");  // "-": unset
    QTest::newRow("simulated card") << "sim";
    QTest::newRow("simulated card with faults") << "sim:open=1";
    QTest::newRow("no card") << "-";
}

// KIVLIB_PORTS matters only for a real card, but a typo in it should not wait for one.
void CardSettingsTest::unknownPortMethodWarnedAbout() {
    QFETCH(QString, setting);
    const auto card = setting == "-" ? std::nullopt : std::optional(setting.toStdString());
    StderrCapture err;
    CardAccess access = ChooseCardAccess({card, "dveport", std::nullopt});
    QCOMPARE(access.cardFound(), card.has_value());
    QVERIFY2(QString::fromStdString(err.Text())
                 .contains("warning: KIVLIB_PORTS=dveport is not understood; valid forms: ioperm"),
             err.Text().c_str());
    // A fresh capture keeps the first call's warning out of the text that has to be empty.
    StderrCapture quiet;
    ChooseCardAccess({card, "devport", std::nullopt});
    QCOMPARE(quiet.Text(), std::string());
}

QTEST_GUILESS_MAIN(CardSettingsTest)
#include "tst_card_settings.moc"
