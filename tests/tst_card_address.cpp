// KIVLIB_CARD naming real hardware, and KIVLIB_PORTS: what is understood, what is refused.
#include <QTest>

#include "card/card_address.h"
#include "card/linux/ports/port_permission.h"
#include "card/messages.h"

// Feeds tables of text to ParseCardAddress, ParsePortMethod and ShownSetting and compares what
// comes back. Qt Test pairs a slot with the one named after it plus _data: the _data slot fills
// the table, then the other runs once per row and fetches the columns by name. Accepted and
// refused addresses have separate tables, because an accepted one is checked by its value and a
// refused one by words in its error text. The rows share no state, so they can be added or
// reordered freely.
class CardAddressTest : public QObject {
    Q_OBJECT
  private slots:
    void ioBases_data();
    void ioBases();
    void pciSlots_data();
    void pciSlots();
    void refused_data();
    void refused();
    void portMethods_data();
    void portMethods();
    void shownSettings_data();
    void shownSettings();
};

void CardAddressTest::ioBases_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<uint>("base");
    // A warning does not make the parse fail: rows with true here must still give a usable base.
    QTest::addColumn<bool>("warned");
    // The u suffix matters: Qt Test checks the type of streamed data against the column, and a
    // plain int does not match uint.
    QTest::newRow("hex") << "0x300" << 0x300u << false;
    QTest::newRow("hex, capital X and digits") << "0X2A0" << 0x2A0u << false;
    QTest::newRow("hex, lower-case digits") << "0xe000" << 0xE000u << false;
    // 768 is 3 * 256, so it must give the same base as 0x300.
    QTest::newRow("decimal") << "768" << 0x300u << false;
    QTest::newRow("hex with leading zeros") << "0x0300" << 0x300u << false;
    // The lower limit: 0x100 is accepted here, while 0xff, one less, stands in the refused table.
    QTest::newRow("lowest base") << "0x100" << 0x100u << false;
    QTest::newRow("lowest base, decimal") << "256" << 0x100u << false;
    // A card takes eight ports, so base 0xfff8 ends at 0xfff8 + 7 = 0xffff, the last 16-bit port.
    QTest::newRow("highest base") << "0xfff8" << 0xFFF8u << false;
    // 0x301 leaves 1 when divided by 8, so it is accepted with a warning.
    QTest::newRow("off an 8-port boundary") << "0x301" << 0x301u << true;
    QTest::newRow("four ports off a boundary") << "0x304" << 0x304u << true;
    QTest::newRow("highest base off a boundary") << "0xfff7" << 0xFFF7u << true;
}

void CardAddressTest::ioBases() {
    QFETCH(QString, text);
    QFETCH(uint, base);
    QFETCH(bool, warned);
    Result<CardAddress> parse = ParseCardAddress(text.toStdString());
    // Must come before the value is read: QVERIFY2 leaves the function on failure, so the lines
    // below can rely on a value being there.
    QVERIFY2(parse.ok(), parse.failure.error.c_str());
    QCOMPARE(parse.value->kind, CardAddress::Kind::IoBase);
    QCOMPARE(parse.value->base, base);
    // Compared both ways, so a needless warning on an aligned base fails as well as a missing one.
    QCOMPARE(!parse.warnings.empty(), warned);
    if (warned) {
        QVERIFY(QString::fromStdString(parse.warnings.front()).contains("8-port boundary"));
    }
}

void CardAddressTest::pciSlots_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("slot");
    QTest::newRow("usual") << "pci:0000:03:00.0"
                           << "0000:03:00.0";
    // Linux names PCI device folders in lower case, so the slot has to be lowered before it can
    // match one.
    QTest::newRow("upper case becomes sysfs's lower case") << "pci:000A:0B:1F.7"
                                                           << "000a:0b:1f.7";
    // The limits of the PCI fields: device is five bits, up to 1f, and function is three bits, up
    // to 7.
    QTest::newRow("highest device and function") << "pci:ffff:ff:1f.7"
                                                 << "ffff:ff:1f.7";
}

void CardAddressTest::pciSlots() {
    QFETCH(QString, text);
    QFETCH(QString, slot);
    Result<CardAddress> parse = ParseCardAddress(text.toStdString());
    QVERIFY2(parse.ok(), parse.failure.error.c_str());
    QCOMPARE(parse.value->kind, CardAddress::Kind::Pci);
    QCOMPARE(QString::fromStdString(parse.value->pciSlot), slot);
}

void CardAddressTest::refused_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("reason");
    // The reason expected for a base under 0x100, whether written in hexadecimal or decimal.
    const QString pcOwn =
        "belong to the PC itself (DMA controller, interrupt controller, timer, "
        "keyboard controller)";
    // The limit applies to the card's last port, not its base: 0xfff9 + 7 is 0x10000, one too far.
    const QString pastEnd = "must end at or below 0xffff";
    const QString junk =
        "valid forms: sim, sim:FAULTS, an I/O base such as 0x300 or 768, or "
        "pci:DDDD:BB:DD.F";
    QTest::newRow("zero") << "0" << pcOwn;
    QTest::newRow("DMA controller") << "0x0" << pcOwn;
    QTest::newRow("keyboard controller") << "0x60" << pcOwn;
    QTest::newRow("just below the lowest") << "0xff" << pcOwn;
    QTest::newRow("just below, decimal") << "255" << pcOwn;
    QTest::newRow("just above the highest") << "0xfff9" << pastEnd;
    QTest::newRow("last port") << "0xffff" << pastEnd;
    // Cut to 16 bits this would be 0x300, a good base, so the range has to be checked before any
    // narrowing.
    QTest::newRow("beyond 16 bits") << "0x10300" << pastEnd;
    // The low 64 bits are 0x300 again: a parser that let the number wrap would take it for a valid
    // card.
    QTest::newRow("beyond 64 bits") << "0x1000000000000000300" << pastEnd;
    QTest::newRow("huge decimal") << "99999999999999999999999" << pastEnd;
    QTest::newRow("negative") << "-768" << junk;
    QTest::newRow("plus sign") << "+768" << junk;
    // Read as octal 0300 is 192, read as decimal it is 300. Leading zeros after 0x are fine, as
    // the accepted rows show.
    QTest::newRow("leading zero, octal or decimal?") << "0300"
                                                     << "leading 0 makes it ambiguous";
    QTest::newRow("bare 0x") << "0x" << junk;
    QTest::newRow("hex without 0x") << "300h" << junk;
    // The 0x prefix settles that a hexadecimal number was meant, so the reason is narrower than
    // the list of valid forms.
    QTest::newRow("bad hex digit") << "0x30g"
                                   << "not a hexadecimal number";
    // Spaces are not trimmed from the setting, neither before nor after the number.
    QTest::newRow("space before") << " 0x300" << junk;
    QTest::newRow("space after") << "0x300 " << junk;
    QTest::newRow("word") << "isa" << junk;
    // Beginning with the letters sim is not enough to select the simulated card.
    QTest::newRow("sim's cousin") << "simulated" << junk;
    QTest::newRow("pci, no slot") << "pci:"
                                  << "pci:DDDD:BB:DD.F in hexadecimal";
    QTest::newRow("pci, no domain") << "pci:03:00.0"
                                    << "pci:DDDD:BB:DD.F in hexadecimal";
    QTest::newRow("pci, function 8") << "pci:0000:03:00.8"
                                     << "pci:DDDD:BB:DD.F in hexadecimal";
    // The shape is right but 0x20 is one past the highest device number, 1f, so the reason names
    // the range instead of the form.
    QTest::newRow("pci, device 20") << "pci:0000:03:20.0"
                                    << "device number runs from 00 to 1f";
    QTest::newRow("pci, a path") << "pci:../../../etc"
                                 << "pci:DDDD:BB:DD.F in hexadecimal";
    QTest::newRow("pci, slash inside") << "pci:0000:03/0.0"
                                       << "pci:DDDD:BB:DD.F in hexadecimal";
    // The text starts with a complete slot, so this fails if parsing stops at the function digit
    // without checking for the end.
    QTest::newRow("pci, trailing text") << "pci:0000:03:00.0/x"
                                        << "pci:DDDD:BB:DD.F";
    QTest::newRow("PCI in capitals") << "PCI:0000:03:00.0" << junk;
    // A setting that is no number is not called "not a number" alone: which forms it is not.
    QTest::newRow("SIM in capitals") << "SIM"
                                     << "sim, comedi: and pci: are written in lower case";
    // Joining the two phrases also checks their order and the "; " between them.
    QTest::newRow("Sim with faults") << "Sim:open=3"
                                     << "sim, comedi: and pci: are written in lower case; " + junk;
    QTest::newRow("COMEDI in capitals") << "COMEDI:/dev/comedi0"
                                        << "sim, comedi: and pci: are written in lower case";
    QTest::newRow("a word")
        << "card"
        << "it is not a number, and does not begin with sim, comedi: or pci:; " + junk;
}

void CardAddressTest::refused() {
    QFETCH(QString, text);
    QFETCH(QString, reason);
    Result<CardAddress> parse = ParseCardAddress(text.toStdString());
    QVERIFY(!parse.ok());
    // A substring is enough, so the message may say more than the table quotes; the full text is
    // printed on failure.
    QVERIFY2(QString::fromStdString(parse.failure.error).contains(reason),
             parse.failure.error.c_str());
}

void CardAddressTest::portMethods_data() {
    QTest::addColumn<QString>("setting");
    // Tells an unset variable from an empty one, since the text column is empty in both rows.
    QTest::addColumn<bool>("set");
    QTest::addColumn<int>("method");
    QTest::addColumn<bool>("understood");
    QTest::newRow("unset") << "" << false << int(PortMethod::Automatic) << true;
    QTest::newRow("empty") << "" << true << int(PortMethod::Automatic) << true;
    QTest::newRow("ioperm") << "ioperm" << true << int(PortMethod::Ioperm) << true;
    QTest::newRow("devport") << "devport" << true << int(PortMethod::DevPort) << true;
    // The 0 is a filler: method is not compared when understood is false.
    QTest::newRow("iopl is never used") << "iopl" << true << 0 << false;
    QTest::newRow("a path") << "/dev/port" << true << 0 << false;
    QTest::newRow("capitals") << "IOPERM" << true << 0 << false;
}

void CardAddressTest::portMethods() {
    QFETCH(QString, setting);
    QFETCH(bool, set);
    QFETCH(int, method);
    QFETCH(bool, understood);
    // An unset setting is passed as nullopt, an empty one as an optional holding an empty string;
    // both must mean Automatic.
    Result<PortMethod> parse =
        ParsePortMethod(set ? std::optional(setting.toStdString()) : std::nullopt);
    QCOMPARE(parse.ok(), understood);
    if (understood) {
        QCOMPARE(int(*parse.value), method);
    } else {
        QVERIFY(QString::fromStdString(parse.failure.error)
                    .contains("valid forms: ioperm, devport, or unset for ioperm falling back"));
        // The error must repeat the setting, so that the user sees which text was refused.
        QVERIFY(QString::fromStdString(parse.failure.error).contains(setting));
    }
}

void CardAddressTest::shownSettings_data() {
    // Bytes rather than QString, so that 0xff reaches ShownSetting as that single byte and not as
    // its UTF-8 encoding.
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << QByteArray("0x300") << "0x300";
    // The escape byte becomes the four visible characters \x1b, so printing the setting cannot
    // drive the terminal.
    QTest::newRow("terminal escape") << QByteArray("0x300\x1b[2J") << "0x300\\x1b[2J";
    QTest::newRow("newline and high bytes") << QByteArray("a\nb\xff") << "a\\x0ab\\xff";
    // 100 characters are cut to the first 80, and the three dots show that something was left out.
    QTest::newRow("long") << QByteArray(100, '7') << QString(80, '7') + "...";
}

void CardAddressTest::shownSettings() {
    QFETCH(QByteArray, setting);
    QFETCH(QString, shown);
    QCOMPARE(QString::fromStdString(ShownSetting(setting.toStdString())), shown);
}

// Runs on QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(CardAddressTest)
#include "tst_card_address.moc"
